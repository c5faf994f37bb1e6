// One HTTP/1.1 listener of the service on libmicrohttpd: the library reads,
// frames and answers the connections; the handlers say what each request
// gets, at once or later. It is run by the event loop of the thread it lives
// in, or by threads of the caller's (setRunByCaller()); the handlers are
// called in whichever thread runs it, and a later answer is written by the
// thread that gives it, with no other thread woken for it (run by the
// caller, any of its threads; else the listener's own). The library's
// bounds are set on every listener: what a connection may hold of a
// request's head, how many connections one address and all together may
// have open, how long a silent connection stays; bodies are bounded here,
// each and all together.
#ifndef QRAHTTPDAEMON_H
#define QRAHTTPDAEMON_H

#include "httprequest.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;
class QTimer;
struct MHD_Daemon;
struct QraHttpDaemonExchange;

class QraHttpDaemon : public QObject
{
    Q_OBJECT
public:
    // What all the listeners of one service share.
    struct Shared
    {
        std::atomic<qint64> bufferedBytes {0}; // of bodies being read
        std::atomic<int> connections {0}; // numbers given so far
    };

    struct Limits
    {
        // What a connection may hold of a request's head and the answer
        // being written; a longer head gets 431 from the library.
        size_t connectionMemoryBytes = 64 * 1024;
        unsigned connections = 512;
        unsigned connectionsPerAddress = 64;
        // A connection that sends and takes nothing this long is closed.
        unsigned idleTimeoutSeconds = 30;
        // A body announced larger gets 413 at its head.
        qint64 maxBodyBytes = 16 * 1024 * 1024;
        // What the bodies being read may hold together; past it a request
        // gets 503 at its head, or (chunked) its connection is closed. A body
        // of at most smallBodyBytes may still use a reserve of an eighth.
        qint64 maxBufferedBytes = qint64(256) * 1024 * 1024;
        qint64 smallBodyBytes = 64 * 1024;
        // A request not complete this long after its head is cut off.
        int requestTimeoutMs = 60 * 1000;
        // Several listeners on one port (one a thread): SO_REUSEPORT.
        bool sharePort = false;
    };

    struct Response
    {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QVector<QPair<QByteArray, QByteArray>> headers;
    };

    struct Reply
    {
        enum Kind { Respond, Close };
        Kind kind = Respond;
        Response response;
    };

    // After the head, before the body: a status to refuse the request with
    // (in *refusal), or false to read on.
    using HeadCheck = std::function<bool(const HttpRequest &head, Response *refusal)>;
    // The whole request, on connection number `connection`: true with
    // *reply to answer now, false to answer later through answer(exchange).
    using Handler = std::function<bool(const HttpRequest &request, quint64 exchange, int connection,
                                       Reply *reply)>;
    // A request refused by the library's bounds or ours, for the log.
    using Refused = std::function<void(int connection, const QByteArray &reason, int status)>;

    QraHttpDaemon(Handler handler, const Limits &limits, Shared *shared, QObject *parent = nullptr);
    ~QraHttpDaemon() override;

    void setHeadCheck(HeadCheck check) { m_headCheck = std::move(check); }
    // Before listen(): the library is run by the caller's threads through
    // runOnce() instead of this object's event loop.
    void setRunByCaller(bool byCaller) { m_runByCaller = byCaller; }
    void setRefused(Refused refused) { m_refused = std::move(refused); }

    // Both PEMs given: HTTPS (GnuTLS through the library). false with a reason.
    bool listen(const QHostAddress &address, quint16 port, const QByteArray &certificatePem,
                const QByteArray &keyPem, QString *error);
    quint16 port() const { return m_port; }
    // Answers a request the handler left for later; nothing when its
    // connection has gone meanwhile. The thread giving it (any, when run by
    // the caller) runs the library, and the handlers for what else has
    // arrived, until the answer is on its way.
    void answer(quint64 exchange, const Reply &reply);
    void stop();

    // Run by the caller: the descriptor that becomes readable when the
    // library has work, and one run of it, from any thread, saying in how
    // many milliseconds it next has work without the descriptor (-1: none).
    int descriptor() const { return m_descriptor; }
    int runOnce();

    // A handler that answers every request at once.
    static Handler answerAtOnce(std::function<Response(const HttpRequest &)> respond);
    // Whether the library was built with TLS.
    static bool supportsTls();

private:
    friend struct QraHttpDaemonCallbacks;
    void run();
    void schedule();
    void answerLocked(quint64 exchange, const Reply &reply);

    Handler m_handler;
    HeadCheck m_headCheck;
    Refused m_refused;
    Limits m_limits;
    Shared *m_shared;
    // The library's calls, its callbacks and what they touch, whichever
    // thread makes them.
    std::mutex m_running;
    MHD_Daemon *m_daemon = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer *m_timer; // child
    quint16 m_port = 0;
    bool m_runByCaller = false;
    int m_descriptor = -1;
    QByteArray m_certificatePem; // the library keeps pointers to them
    QByteArray m_keyPem;
    quint64 m_nextExchange = 0;
    QHash<quint64, QraHttpDaemonExchange *> m_suspended; // waiting for answer()
};

#endif // QRAHTTPDAEMON_H
