#ifndef COLLECTORIOTHREAD_P_H
#define COLLECTORIOTHREAD_P_H

#include "collectorrecord.h"
#include "httprequest.h"
#include "qrahttpdaemon.h"
#include "qrastorewriter.h"

#include <QtCore/QHash>
#include <QtCore/QVector>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QEventLoop;
class QSocketNotifier;
class QraCollectorPrivate;

// What a connection does with a request once it has been recorded.
struct CollectorAnswer
{
    int status = 204;
    QByteArray body; // for statuses that carry one
    int retryAfterSeconds = 0; // a Retry-After header when positive
    quint64 storeTicket = 0; // non-zero: answered once the store has the request
};

// A request that waits for its commit.
struct CollectorPendingStore
{
    quint64 exchange = 0; // of the thread's listener
    HttpRequest request;
    CollectorRecord::Fields fields;
    CollectorAnswer answer;
};

// One thread's share of the connections: a listener of its own on the
// service's port (the kernel spreads the connections over the threads), the
// requests it waits on the store for, and a mailbox through which the store's
// writer hands over its answers. The mailbox is a lock and a pipe: the
// hand-overs are then ordered by what a thread checker sees, not by Qt's
// internal locks.
class CollectorIoThread
{
public:
    using Results = QVector<QraStoreWriter::Result>;
    // Tickets carry the index of the thread that issued them.
    static constexpr int IndexBits = 6;
    static constexpr int MaxThreads = 1 << IndexBits;

    CollectorIoThread(QraCollectorPrivate *collector, int index);
    ~CollectorIoThread();
    CollectorIoThread(const CollectorIoThread &) = delete;
    CollectorIoThread &operator=(const CollectorIoThread &) = delete;

    // ownThread false: the connections live in the calling thread.
    bool start(bool ownThread, QString *error);
    // Closes the listener and its connections (in their thread) and ends the thread.
    void stop();
    // Opens the thread's listener, in its thread; `port` 0 picks a free one.
    bool listen(const QHostAddress &address, quint16 port, bool sharePort, quint16 *bound,
                QString *error);

    // Any thread.
    void postResults(const Results &results);
    bool hasOwnThread() const { return m_thread.joinable(); }

    // The thread's own: answers the request of `exchange`.
    void deliver(quint64 exchange, const CollectorAnswer &answer);
    quint64 newTicket() { return (++m_nextTicket << IndexBits) | quint64(m_index); }
    QHash<quint64, CollectorPendingStore> pending;

    static int indexOf(quint64 ticket) { return int(ticket & (MaxThreads - 1)); }

private:
    void setUp();
    void tearDown();
    void takeMail();
    void wake();

    QraCollectorPrivate *const m_collector;
    const int m_index;
    std::thread m_thread;
    int m_wakePipe[2] = {-1, -1};
    std::unique_ptr<QraHttpDaemon> m_daemon;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QEventLoop *m_loop = nullptr; // while the own thread runs
    quint64 m_nextTicket = 0;

    // Guarded by m_mutex.
    std::mutex m_mutex;
    Results m_results;
    std::vector<std::function<void()>> m_tasks;
    bool m_stopping = false;
};

#endif // COLLECTORIOTHREAD_P_H
