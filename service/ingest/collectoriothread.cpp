/*
 * Gives one share of the collector's connections an HTTP daemon, a mailbox and a pipe that wakes
 * the mailbox's reader, in a thread of its own or in the caller's. A request passes the head
 * check, then goes to the collector's record(), which either answers at once or returns a store
 * ticket that leaves the exchange open. Store results come in through postResults(), and
 * takeMail() hands them to the collector in the connections' thread; deliver() answers an open
 * exchange. start() has to come before listen(), because the mailbox works only once the pipe and
 * its notifier exist.
 */
#include "collectoriothread_p.h"

#include "qracollector_p.h"

#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <future>

#include <fcntl.h>
#include <unistd.h>

CollectorIoThread::CollectorIoThread(QraCollectorPrivate *collector, int index)
    : m_collector(collector)
    , m_index(index)
{ }

CollectorIoThread::~CollectorIoThread()
{
    // The notifier and the thread still use the pipe, so both must be gone before its ends are
    // closed.
    stop();
    for (int fd : m_wakePipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool CollectorIoThread::start(bool ownThread, QString *error)
{
    if (::pipe(m_wakePipe) != 0) {
        *error = QStringLiteral("no pipe for a connection thread");
        return false;
    }
    // Both ends must not block: takeMail() reads until the pipe is empty, and wake() may find it
    // full.
    for (int fd : m_wakePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!ownThread) {
        setUp();
        return true;
    }
    // start() returns only once the notifier and m_loop are set, and the wait also keeps `running`
    // alive for the lambda that refers to it.
    std::promise<void> running;
    std::future<void> ready = running.get_future();
    m_thread = std::thread([this, &running] {
        // An event loop of its own: Qt adopts the thread and gives it a
        // dispatcher, in which its sockets and timers then run.
        QEventLoop loop;
        setUp();
        m_loop = &loop;
        running.set_value();
        loop.exec();
        m_loop = nullptr;
        // The notifier and the daemon live in this thread, so they are destroyed here and not by
        // the caller of stop().
        tearDown();
    });
    ready.wait();
    return true;
}

// A second call finds neither notifier nor thread and returns. With an own thread it must be
// called from another one, since it joins.
void CollectorIoThread::stop()
{
    if (!m_notifier && !m_thread.joinable())
        return;
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
    } else {
        tearDown();
    }
}

// Runs in the thread that will own the connections, because the notifier fires in the event loop
// of the thread that made it.
void CollectorIoThread::setUp()
{
    m_notifier = std::make_unique<QSocketNotifier>(m_wakePipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { takeMail(); });
}

void CollectorIoThread::tearDown()
{
    m_notifier.reset();
    // The connections reach into the collector and their pending requests
    // point at them: they go first.
    m_daemon.reset();
    pending.clear();
}

namespace {

constexpr char StatusPath[] = "/status";

// The status a request's method and path get before it reaches a sink: 0 for
// an upload or the status. UA and GA4 hits come by GET or POST; the status is
// read by GET or HEAD; any other path takes big-data documents by POST only,
// and has nothing to GET.
int routeStatus(const HttpRequest &request, QByteArray *allow)
{
    if (request.path == StatusPath) {
        if (request.method == "GET" || request.method == "HEAD")
            return 0;
        *allow = QByteArrayLiteral("GET, HEAD");
        return 405;
    }
    const bool hitPath = request.path == "/collect" || request.path == "/g/collect";
    if (hitPath) {
        if (request.method == "GET" || request.method == "POST")
            return 0;
        *allow = QByteArrayLiteral("GET, POST");
        return 405;
    }
    if (request.method == "POST")
        return 0;
    // Only a 405 fills `allow`: DELETE on an unknown path gives 405 with "POST", while HEAD on it
    // gives 404 and leaves `allow` empty.
    if (request.method == "GET" || request.method == "HEAD")
        return 404;
    *allow = QByteArrayLiteral("POST");
    return 405;
}

// Carries over only what can be sent at once; a store ticket has no place in a reply, so callers
// check for it first.
QraHttpDaemon::Reply replyOf(const CollectorAnswer &answer)
{
    QraHttpDaemon::Reply reply;
    reply.response.status = answer.status;
    if (answer.status != 204 && !answer.body.isEmpty()) {
        reply.response.contentType = "text/plain; charset=utf-8";
        reply.response.body = answer.body;
    }
    if (answer.retryAfterSeconds > 0)
        reply.response.headers.append(
            qMakePair(QByteArray("Retry-After"), QByteArray::number(answer.retryAfterSeconds)));
    return reply;
}

} // namespace

bool CollectorIoThread::listen(const QHostAddress &address, quint16 port, bool sharePort,
                               quint16 *bound, QString *error)
{
    bool ok = false;
    auto open = [&] {
        const QraCollector::Options &options = m_collector->options;
        QraHttpDaemon::Limits limits;
        limits.connectionMemoryBytes = 64 * 1024;
        limits.connections = 4096;
        limits.connectionsPerAddress = 1024;
        // Rounded up to whole seconds and at least one: 1500 ms gives 2499 / 1000 = 2, and 0 ms
        // gives 1.
        limits.idleTimeoutSeconds = unsigned(qMax(1, (options.idleTimeoutMs + 999) / 1000));
        // Above the largest document the plug-in sends (its spool keeps at
        // most 10 MiB in all).
        limits.maxBodyBytes = 16 * 1024 * 1024;
        limits.maxBufferedBytes = options.maxBufferedBytes;
        limits.requestTimeoutMs = options.requestTimeoutMs;
        limits.sharePort = sharePort;
        m_daemon = std::make_unique<QraHttpDaemon>(
            [this](const HttpRequest &request, quint64 exchange, int connection,
                   QraHttpDaemon::Reply *reply) {
                // For monitors and load balancers: not a hit, not recorded.
                if (request.path == StatusPath) {
                    const QraCollector::Options &options = m_collector->options;
                    reply->response.status = 200;
                    reply->response.contentType = "application/json";
                    reply->response.body
                        = QraServiceStatus::json(options.store, options.warehouseStatus, false)
                        + '\n';
                    reply->response.headers.append(
                        qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
                    return true;
                }
                const CollectorAnswer answer
                    = m_collector->record(this, request, exchange, connection);
                // False leaves the exchange open and `reply` untouched; the answer follows through
                // deliver() under the same exchange number.
                if (answer.storeTicket != 0)
                    return false;
                *reply = replyOf(answer);
                return true;
            },
            limits, &m_collector->http);
        // Judges by method and path alone; a request let through here reaches the handler above. A
        // refused HEAD keeps its status and Allow header but gets no body.
        m_daemon->setHeadCheck([](const HttpRequest &head, QraHttpDaemon::Response *refusal) {
            QByteArray allow;
            const int status = routeStatus(head, &allow);
            if (status == 0)
                return false;
            refusal->status = status;
            if (head.method != "HEAD") {
                refusal->contentType = "text/plain; charset=utf-8";
                refusal->body = status == 404 ? QByteArrayLiteral("no such resource\n")
                                              : QByteArrayLiteral("method not allowed\n");
            }
            if (!allow.isEmpty())
                refusal->headers.append(qMakePair(QByteArray("Allow"), allow));
            return true;
        });
        m_daemon->setRefused([this](int connection, const QByteArray &reason, int status) {
            m_collector->logBadRequest(connection, reason, status);
        });
        // `bound` is written even when listening fails, so it means something only if `ok` is
        // true.
        ok = m_daemon->listen(address, port, m_collector->certificatePem, m_collector->keyPem,
                              error);
        *bound = m_daemon->port();
    };
    // Without an own thread the caller is the one that would empty the mailbox, and waiting on it
    // here would never end.
    if (!hasOwnThread()) {
        open();
        return ok;
    }
    // The listener is made in its thread, handed over through the mailbox.
    std::promise<void> opened;
    std::future<void> done = opened.get_future();
    bool first = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        first = m_results.isEmpty() && m_tasks.empty();
        // The task refers to locals of this call, which therefore must not return before the task
        // has run.
        m_tasks.push_back([&] {
            open();
            opened.set_value();
        });
    }
    if (first)
        wake();
    done.wait();
    return ok;
}

// Does nothing when there is no daemon, as before listen() or after tearDown().
void CollectorIoThread::deliver(quint64 exchange, const CollectorAnswer &answer)
{
    if (m_daemon)
        m_daemon->answer(exchange, replyOf(answer));
}

void CollectorIoThread::wake()
{
    const char byte = 1;
    if (::write(m_wakePipe[1], &byte, 1) < 0) {
        // Full: a wake-up is pending anyway.
    }
}

void CollectorIoThread::postResults(const Results &results)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // Only the post that finds the mailbox empty writes a byte: three posts before the next
        // takeMail() cost one wake-up and arrive as one batch, in order.
        first = m_results.isEmpty() && m_tasks.empty();
        m_results += results;
    }
    if (first)
        wake();
}

void CollectorIoThread::takeMail()
{
    char bytes[64];
    // Drained before the mailbox is emptied: a post that comes after the swap writes a new byte,
    // which draining later could swallow, leaving its mail unread.
    while (::read(m_wakePipe[0], bytes, sizeof bytes) > 0) { }
    Results results;
    std::vector<std::function<void()>> tasks;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // Swapped out so that tasks and results run without the lock, and may post again without a
        // deadlock.
        results.swap(m_results);
        tasks.swap(m_tasks);
        stopping = m_stopping;
    }
    for (const auto &task : tasks)
        task();
    if (!results.isEmpty())
        m_collector->storeFinished(this, results);
    // Comes last, so that what was posted before stop() is still handled.
    if (stopping && m_loop)
        m_loop->quit();
}
