// A loopback HTTP/1.1 proxy in front of the real service that misbehaves on
// demand, served from a thread of its own. A request it lets through goes to
// the service on a connection of its own (one for each client connection) and
// the answer comes back; a request it faults never reaches the service: it is
// answered with a status, closed unanswered, or answered with bytes that are
// not HTTP. Answers, its own or the service's, can be held back. It reads one
// request of a connection at a time, so pipelined answers keep their order.
// Bodies come with Content-Length (an Expect: 100-continue is answered here).
#ifndef FAULTPROXY_H
#define FAULTPROXY_H

#include <QtCore/QByteArray>
#include <QtCore/QPair>
#include <QtCore/QThread>
#include <QtCore/QVector>

#include <atomic>
#include <functional>
#include <mutex>

class QTcpServer;
class QTcpSocket;
class FaultLink;

class FaultProxy
{
public:
    enum class Sink { Any, Ua, Ga4, Bigdata };

    // A request the proxy answered itself.
    struct Faulted
    {
        Sink sink;
        QByteArray method;
        QByteArray target;
        QVector<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int status; // 0: closed unanswered or answered with garbage
    };

    FaultProxy();
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    // Called in the proxy's thread for every request it answers itself; set
    // it before listen().
    void setObserver(std::function<void(const Faulted &)> observer);
    // On 127.0.0.1, in front of the service on 127.0.0.1:upstream; 0 picks a
    // free port. Once only.
    bool listen(quint16 upstream, quint16 port = 0);
    quint16 port() const { return mPort; }
    QByteArray url(const char *path) const; // "http://127.0.0.1:PORT/path"

    // Callable from any thread; they apply to requests read from then on.
    // Sink::Any matches every sink. A request gets at most one fault: a
    // pending close first, then garbage, then a status, the sink's own before
    // Any's.
    // The next `count` requests get `status` (200..599) with a short body.
    bool failNext(Sink sink, int status, int count);
    // The next `count` requests are read and the connection closed unanswered.
    void closeNext(Sink sink, int count);
    // The next `count` requests get bytes that are not HTTP, then a close.
    void garbageNext(Sink sink, int count);
    // Answers go out `ms` after the request was read (a request let through
    // reaches the service at once); a sink's own delay overrides Any's; a
    // negative value removes it.
    void setDelay(Sink sink, int ms);
    void clearFaults();

    static Sink sinkOf(const QByteArray &path);

    struct Fault
    {
        enum Kind { Forward, Status, Close, Garbage };
        Kind kind = Forward;
        int status = 0;
        int delayMs = 0;
    };

private:
    friend class FaultLink;
    Fault takeFault(Sink sink);
    void accept();

    QThread mThread;
    QTcpServer *mServer = nullptr; // lives in mThread once listening, deleted when it ends
    std::atomic<quint16> mPort {0};
    quint16 mUpstream = 0; // set before listening
    std::function<void(const Faulted &)> mObserver;

    struct FailStep
    {
        int status;
        int count;
    };
    static constexpr int SinkCount = 4;
    std::mutex mMutex; // ThreadSanitizer follows it, unlike QMutex
    QVector<FailStep> mFails[SinkCount];
    int mCloses[SinkCount] = {};
    int mGarbage[SinkCount] = {};
    int mDelays[SinkCount] = {-1, -1, -1, -1};
};

#endif // FAULTPROXY_H
