/*
 * A loopback HTTP proxy that passes requests on to a local service or spoils them with armed
 * faults: an error status, junk bytes, a dropped connection or a delay. The server and its
 * per-connection links run in the proxy's own thread, while faults are armed from other threads
 * through counters and queues under one mutex. A link reads one whole request, takes at most one
 * fault for it, and either forwards it and relays the answer or answers by itself. Both ways end
 * in the same delivery step, which waits out the delay and then turns to the next buffered
 * request.
 */
#include "faultproxy.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <memory>

namespace {

constexpr int MaxHeadBytes = 64 * 1024;

// Used for requests and answers alike; for an answer the first line's words shift, so target holds
// the status code.
struct Head
{
    QByteArray method;
    QByteArray target;
    QByteArray forwarded; // the head as it goes on, without Expect
    QVector<QPair<QByteArray, QByteArray>> headers;
    // Stays 0 when the header is absent, which makes the message end at its empty line.
    qint64 contentLength = 0;
    bool expectContinue = false;
    bool closes = false; // Connection: close
    // Set only at the end of parseHead, so each early return hands back a head that callers can
    // tell is unusable.
    bool valid = false;
};

// The head of `bytes` up to and including its empty line (headBytes long).
Head parseHead(const QByteArray &bytes, int headBytes, bool request)
{
    Head head;
    const QList<QByteArray> lines = bytes.left(headBytes - 4).split('\n');
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    if (first.size() < 2)
        return head;
    head.method = first.at(0);
    head.target = first.at(1);
    head.forwarded = lines.first() + '\n';
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return head;
        head.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        const QByteArray name = head.headers.last().first.toLower();
        const QByteArray value = head.headers.last().second.toLower();
        if (name == "content-length") {
            bool ok = false;
            head.contentLength = value.toLongLong(&ok);
            if (!ok || head.contentLength < 0)
                return head;
        } else if (name == "transfer-encoding" && request) {
            return head; // not read here
        } else if (name == "connection" && value == "close") {
            head.closes = true;
        } else if (name == "expect" && value == "100-continue") {
            // Left out of the forwarded head because the link answers the expectation itself and
            // sends head and body upstream together. The header list, which the observer gets,
            // still has it.
            head.expectContinue = true;
            continue;
        }
        head.forwarded += line + '\n';
    }
    head.forwarded += "\r\n";
    head.valid = true;
    return head;
}

QByteArray statusAnswer(int status)
{
    static const QByteArray body = QByteArrayLiteral("failure injected by the fault peer\n");
    return "HTTP/1.1 " + QByteArray::number(status)
        + " Injected\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// One client connection and, once a request goes through, its connection to
// the service. Lives in the proxy's thread.
class FaultLink : public QObject
{
public:
    FaultLink(FaultProxy *proxy, QTcpSocket *client, QObject *parent)
        : QObject(parent)
        , mProxy(proxy)
        , mClient(client)
    {
        // The link owns the socket from here, so deleting the link at disconnect takes the client
        // socket, the upstream socket and a waiting answer's timer with it.
        mClient->setParent(this);
        mClock.start();
        connect(mClient, &QTcpSocket::readyRead, this, [this] {
            mIn += mClient->readAll();
            next();
        });
        connect(mClient, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

private:
    void next()
    {
        // One request at a time: bytes that arrive while an answer is pending stay in mIn, and
        // deliver() calls back here once it is sent.
        if (mBusy || mClient->state() != QAbstractSocket::ConnectedState)
            return;
        const int headEnd = mIn.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            // Limits only a head that has not ended yet; a body is not measured against it.
            if (mIn.size() > MaxHeadBytes)
                mClient->abort();
            return;
        }
        const Head head = parseHead(mIn, headEnd + 4, true);
        if (!head.valid) {
            mClient->abort();
            return;
        }
        // With the empty line starting at byte 96 and a Content-Length of 20, the request is 96 +
        // 4 + 20 = 120 bytes long.
        const qint64 total = headEnd + 4 + head.contentLength;
        if (mIn.size() < total) {
            // The client may hold its body back until it sees this. The flag keeps the interim
            // answer to one per request, however many pieces the body comes in.
            if (head.expectContinue && !mContinued) {
                mContinued = true;
                mClient->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        const QByteArray body = mIn.mid(headEnd + 4, int(head.contentLength));
        // Removes just this request, so that a pipelined one behind it is still there for the next
        // call.
        mIn.remove(0, int(total));
        mContinued = false;
        mBusy = true;
        mRequestMethod = head.method;
        mClosesAfter = head.closes;

        const int query = head.target.indexOf('?');
        const FaultProxy::Sink sink
            = FaultProxy::sinkOf(query < 0 ? head.target : head.target.left(query));
        // Taken only once the request is complete, so a partial request uses up no armed fault.
        const FaultProxy::Fault fault = mProxy->takeFault(sink);
        // Counted from the complete request, not from the service's answer: with a delay of 200 ms
        // and an answer after 50 ms, deliver() waits the remaining 150 ms.
        mReleaseAtMs = mClock.elapsed() + fault.delayMs;
        if (fault.kind == FaultProxy::Fault::Forward) {
            upstream()->write(head.forwarded + body);
            return;
        }
        // Reports only requests that the service never gets to see. The call runs in the proxy's
        // thread, and the status is 0 for a fault that sends none.
        if (mProxy->mObserver)
            mProxy->mObserver({sink, head.method, head.target, head.headers, body,
                               fault.kind == FaultProxy::Fault::Status ? fault.status : 0});
        switch (fault.kind) {
        case FaultProxy::Fault::Status:
            deliver(statusAnswer(fault.status), false);
            break;
        case FaultProxy::Fault::Garbage:
            deliver(QByteArrayLiteral("\x01\x02 this is not HTTP \xff\xfe\r\n\r\n"), true);
            break;
        default:
            deliver(QByteArray(), true);
            break;
        }
    }

    QTcpSocket *upstream()
    {
        // One upstream connection serves successive requests of this client; a new one is made
        // only after the last has gone. The caller may write at once, as the socket buffers until
        // it is connected.
        if (!mUpstream) {
            mUpstream = new QTcpSocket(this);
            mAnswer.clear();
            connect(mUpstream, &QTcpSocket::readyRead, this, [this] {
                mAnswer += mUpstream->readAll();
                takeAnswer(false);
            });
            connect(mUpstream, &QTcpSocket::disconnected, this, [this] { upstreamGone(); });
            connect(mUpstream, &QTcpSocket::errorOccurred, this, [this] { upstreamGone(); });
            mUpstream->connectToHost(QHostAddress::LocalHost, mProxy->mUpstream);
        }
        return mUpstream;
    }

    // The service's answer, once complete, or everything at its end of file.
    void takeAnswer(bool ended)
    {
        // Without the second check, more bytes or an end of file during the delay would deliver
        // the same request's answer twice.
        if (!mBusy || mDelivering)
            return;
        const int headEnd = mAnswer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (ended)
                deliver(QByteArray(), true);
            return;
        }
        const Head head = parseHead(mAnswer, headEnd + 4, false);
        const int status = head.target.toInt(); // the status line's second word
        // Interim answers are dropped and the search goes on behind them, since the client has had
        // its 100 from the link already.
        if (status >= 100 && status < 200) {
            mAnswer.remove(0, headEnd + 4);
            takeAnswer(ended);
            return;
        }
        // These answers may carry a Content-Length but have no body; waiting for one would hang
        // the client.
        const bool bodiless = status == 204 || status == 304 || mRequestMethod == "HEAD";
        const qint64 total = headEnd + 4 + (bodiless ? 0 : head.contentLength);
        // At end of file a short answer goes on as it is and the client's connection is closed, so
        // the client sees the truncation too.
        if (mAnswer.size() < total && !ended)
            return;
        const QByteArray answer = mAnswer.left(int(total));
        mAnswer.remove(0, int(total));
        deliver(answer, head.closes || ended);
    }

    void upstreamGone()
    {
        // An error and a disconnect can both report the same end; the pointer, cleared below,
        // makes the second call a no-op.
        if (!mUpstream)
            return;
        QTcpSocket *gone = mUpstream;
        mAnswer += gone->readAll();
        mUpstream = nullptr;
        gone->disconnect(this);
        // Deferred because this runs inside one of the socket's own signals.
        gone->deleteLater();
        if (mBusy)
            takeAnswer(true);
    }

    // Writes `bytes` once the answer's moment has come, then reads on.
    void deliver(const QByteArray &bytes, bool close)
    {
        mDelivering = true;
        const qint64 waitMs = mReleaseAtMs - mClock.elapsed();
        // Holds a copy of the bytes, as it may run after the caller has returned. Busy must be
        // cleared before next(), which would otherwise return at once.
        auto send = [this, bytes, close] {
            mDelivering = false;
            mBusy = false;
            if (!bytes.isEmpty())
                mClient->write(bytes);
            if (close || mClosesAfter)
                mClient->disconnectFromHost();
            else
                next();
        };
        // With the link as context, the timer does not fire once the client has gone and the link
        // is deleted.
        if (waitMs > 0)
            QTimer::singleShot(int(waitMs), this, send);
        else
            send();
    }

    FaultProxy *const mProxy;
    QTcpSocket *const mClient;
    QTcpSocket *mUpstream = nullptr;
    QElapsedTimer mClock;
    QByteArray mIn;
    QByteArray mAnswer;
    QByteArray mRequestMethod;
    qint64 mReleaseAtMs = 0;
    bool mBusy = false; // a request is read and not yet answered
    bool mDelivering = false; // its answer waits for its moment
    bool mContinued = false;
    bool mClosesAfter = false;
};

FaultProxy::FaultProxy()
{
    mThread.setObjectName(QStringLiteral("faultproxy"));
    // QThread::wait() orders the thread's end inside QtCore, out of a thread
    // checker's sight; the lock, taken last in the thread and then by the
    // destructor, orders it in plain view.
    QObject::connect(&mThread, &QThread::finished,
                     [this] { std::lock_guard<std::mutex> locker(mMutex); });
}

FaultProxy::~FaultProxy()
{
    // Stops the event loop and waits, so no link can touch the proxy's members while they are
    // being destroyed.
    mThread.quit();
    mThread.wait();
    std::lock_guard<std::mutex> locker(mMutex);
}

void FaultProxy::setObserver(std::function<void(const Faulted &)> observer)
{
    // Written without the lock and read by the proxy's thread, so it has to be set before listen()
    // starts that thread.
    mObserver = std::move(observer);
}

bool FaultProxy::listen(quint16 upstream, quint16 port)
{
    // Succeeds once per proxy; a failed attempt leaves mServer null, so another port can be tried.
    if (mServer)
        return false;
    // Listening before the thread starts: what it reads of ours is written
    // before it exists.
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::LocalHost, port))
        return false;
    mUpstream = upstream;
    // Read back from the server because port 0 lets the system choose one.
    mPort = server->serverPort();
    mServer = server.release();
    // The server as context makes accept() run in the server's thread, even though the connection
    // is made before the move.
    QObject::connect(mServer, &QTcpServer::newConnection, mServer, [this] { accept(); });
    mServer->moveToThread(&mThread);
    QObject::connect(&mThread, &QThread::finished, mServer, &QObject::deleteLater);
    mThread.start();
    return true;
}

QByteArray FaultProxy::url(const char *path) const
{
    return "http://127.0.0.1:" + QByteArray::number(port()) + path;
}

void FaultProxy::accept()
{
    while (QTcpSocket *client = mServer->nextPendingConnection())
        new FaultLink(this, client, mServer); // owned by the server, gone at disconnect
}

FaultProxy::Sink FaultProxy::sinkOf(const QByteArray &path)
{
    if (path == "/collect")
        return Sink::Ua;
    if (path == "/g/collect")
        return Sink::Ga4;
    // Any other path lands here, not only the expected one.
    return Sink::Bigdata;
}

FaultProxy::Fault FaultProxy::takeFault(Sink sink)
{
    const int own = int(sink);
    const int any = int(Sink::Any);
    Fault fault;
    std::lock_guard<std::mutex> locker(mMutex);
    // A negative delay means unset: own -1 with any 200 gives 200, own 0 with any 200 gives 0, and
    // both -1 give 0.
    fault.delayMs = qMax(0, mDelays[own] >= 0 ? mDelays[own] : mDelays[any]);
    // Closes come before garbage and garbage before statuses; within a kind the sink's own count
    // goes before the shared one. So a close armed for any sink beats a status armed for this one,
    // which waits for the next request.
    for (int index : {own, any}) {
        if (mCloses[index] > 0) {
            --mCloses[index];
            fault.kind = Fault::Close;
            return fault;
        }
    }
    for (int index : {own, any}) {
        if (mGarbage[index] > 0) {
            --mGarbage[index];
            fault.kind = Fault::Garbage;
            return fault;
        }
    }
    for (int index : {own, any}) {
        QVector<FailStep> &steps = mFails[index];
        if (!steps.isEmpty()) {
            fault.kind = Fault::Status;
            fault.status = steps.first().status;
            // Steps are used up in order: 503 twice and then 500 once answers three requests with
            // 503, 503, 500.
            if (--steps.first().count <= 0)
                steps.removeFirst();
            return fault;
        }
    }
    return fault;
}

bool FaultProxy::failNext(Sink sink, int status, int count)
{
    // A 1xx status is refused, as a client would go on waiting for the final answer.
    if (status < 200 || status > 599 || count <= 0)
        return false;
    std::lock_guard<std::mutex> locker(mMutex);
    // Queues behind earlier steps, whereas closeNext() and garbageNext() replace their count, with
    // 0 disarming it.
    mFails[int(sink)].append({status, count});
    return true;
}

void FaultProxy::closeNext(Sink sink, int count)
{
    std::lock_guard<std::mutex> locker(mMutex);
    mCloses[int(sink)] = qMax(0, count);
}

void FaultProxy::garbageNext(Sink sink, int count)
{
    std::lock_guard<std::mutex> locker(mMutex);
    mGarbage[int(sink)] = qMax(0, count);
}

void FaultProxy::setDelay(Sink sink, int ms)
{
    std::lock_guard<std::mutex> locker(mMutex);
    // Any negative value becomes -1, which hands the sink back to the shared delay; 0 overrides
    // that delay with none.
    mDelays[int(sink)] = qMax(-1, ms);
}

void FaultProxy::clearFaults()
{
    // Affects requests whose fault is not yet taken; an answer already waiting keeps its release
    // time.
    std::lock_guard<std::mutex> locker(mMutex);
    for (int i = 0; i < SinkCount; ++i) {
        mFails[i].clear();
        mCloses[i] = 0;
        mGarbage[i] = 0;
        mDelays[i] = -1;
    }
}
