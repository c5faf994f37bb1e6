/*
 * Runs a libmicrohttpd listener and turns the library's callbacks into calls of one handler. A
 * request gets an exchange object when its target is read; access() then fills it from the head
 * and the body pieces, passes the finished request to the handler, and completed() frees it. A
 * handler that has no answer yet leaves the connection suspended under an id, until answer()
 * stores the reply and resumes it. The library is driven by a socket notifier and a timer, or by
 * the caller's threads through runOnce(). MHD_run() is called with m_running held, so the handlers
 * run under that lock and must not call answer() or stop() from inside their own call.
 */
#include "qrahttpdaemon.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtNetwork/QAbstractSocket>

#include <cerrno>
#include <cstring>

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

// One request between its first byte and its end.
struct QraHttpDaemonExchange
{
    // Kept so that answerLocked(), which is given no more than an id, can resume the right
    // connection.
    MHD_Connection *connection = nullptr;
    // Stays 0 until the whole request goes to the handler; the ids given out start at 1, so 0
    // matches nothing in m_suspended.
    quint64 id = 0;
    QByteArray target; // as sent: the library gives it otherwise split and decoded
    bool headSeen = false;
    HttpRequest request;
    // Exactly what reserve() has granted this request, since completed() gives this amount back:
    // the announced length from the head on, or for a chunked body the bytes held so far.
    qint64 accounted = 0; // of the shared buffer bound
    QElapsedTimer since; // the head's arrival
    bool replied = false; // reply holds the answer: given later, or a refusal at the head
    QraHttpDaemon::Reply reply;
};

namespace {

// Closes the connection after the answer, because a refused request may still have a body on its
// way that would otherwise have to be read first.
QraHttpDaemon::Response plain(int status, const QByteArray &text)
{
    QraHttpDaemon::Response response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = text + '\n';
    response.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    return response;
}

void splitTarget(HttpRequest &request)
{
    const QByteArray &target = request.target;
    int pathStart = 0;
    if (target.startsWith("http://") || target.startsWith("https://")) {
        pathStart = target.indexOf("://") + 3;
        while (pathStart < target.size() && target.at(pathStart) != '/'
               && target.at(pathStart) != '?' && target.at(pathStart) != '#')
            ++pathStart;
    }
    int fragment = target.indexOf('#', pathStart);
    if (fragment < 0)
        fragment = target.size();
    // A question mark behind the '#' belongs to the fragment: "/a#b?c" has the path "/a" and no
    // query.
    int question = target.indexOf('?', pathStart);
    if (question < 0 || question > fragment)
        question = fragment;
    request.path = target.mid(pathStart, question - pathStart);
    if (request.path.isEmpty())
        request.path = QByteArrayLiteral("/");
    if (question < fragment)
        request.query = target.mid(question + 1, fragment - question - 1);
}

} // namespace

struct QraHttpDaemonCallbacks
{
    // The earliest callback of a request. The library hands the returned pointer on as *context to
    // access() and completed(), and the latter deletes it.
    static void *uriLogged(void *, const char *uri, MHD_Connection *connection)
    {
        auto *exchange = new QraHttpDaemonExchange;
        exchange->connection = connection;
        exchange->target = QByteArray(uri);
        return exchange;
    }

    static void notified(void *cls, MHD_Connection *, void **socketContext,
                         MHD_ConnectionNotificationCode code)
    {
        auto *daemon = static_cast<QraHttpDaemon *>(cls);
        // The number itself is stored in the pointer-sized socket context, so there is nothing to
        // free when the connection closes. The counter is shared, so listeners with the same
        // Shared give out distinct numbers, from 1 up.
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            *socketContext = reinterpret_cast<void *>(intptr_t(++daemon->m_shared->connections));
    }

    static int connectionNumber(MHD_Connection *connection)
    {
        const MHD_ConnectionInfo *info
            = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        // 0 stands for a connection without a number, which cannot clash with a real one.
        return info ? int(reinterpret_cast<intptr_t>(info->socket_context)) : 0;
    }

    static MHD_Result collectHeader(void *cls, MHD_ValueKind, const char *key, size_t keySize,
                                    const char *value, size_t valueSize)
    {
        auto *request = static_cast<HttpRequest *>(cls);
        // The bytes are copied, as the library's own belong to the connection's memory. A field
        // sent without a value arrives as null and is kept as an empty one.
        request->headers.append(
            qMakePair(QByteArray(key, int(keySize)),
                      value ? QByteArray(value, int(valueSize)) : QByteArray()));
        return MHD_YES;
    }

    static MHD_Result queue(MHD_Connection *connection, const QraHttpDaemon::Response &response)
    {
        // The library copies the body here, because the response may be a local of the caller that
        // is gone before the socket has taken it all.
        MHD_Response *answer = MHD_create_response_from_buffer(
            size_t(response.body.size()), const_cast<char *>(response.body.constData()),
            MHD_RESPMEM_MUST_COPY);
        if (!answer)
            return MHD_NO;
        if (!response.contentType.isEmpty())
            MHD_add_response_header(answer, "Content-Type", response.contentType.constData());
        for (const auto &header : response.headers)
            MHD_add_response_header(answer, header.first.constData(), header.second.constData());
        const MHD_Result queued = MHD_queue_response(connection, unsigned(response.status), answer);
        // Drops our own reference; a queued answer is kept alive by the library's until it has
        // been sent. This is needed whether or not queueing worked.
        MHD_destroy_response(answer);
        return queued;
    }

    // Gives access() its return value: MHD_NO without a queued answer makes the library close the
    // connection, which is how Close is carried out.
    static MHD_Result act(MHD_Connection *connection, const QraHttpDaemon::Reply &reply)
    {
        switch (reply.kind) {
        case QraHttpDaemon::Reply::Respond:
            return queue(connection, reply.response);
        case QraHttpDaemon::Reply::Close:
            return MHD_NO;
        }
        return MHD_NO;
    }

    // What the library lets through but a smuggler relies on: more than one
    // Host, chunked framing on HTTP/1.0, a length beside chunked, a coding
    // other than chunked. Empty when the head is sound.
    static QByteArray unsound(const HttpRequest &request)
    {
        // Counted over the whole list, since HttpRequest::header() shows just the first of several
        // fields and would hide a duplicate.
        int hosts = 0;
        int lengths = 0;
        QByteArray codings;
        for (const auto &header : request.headers) {
            if (header.first.compare("Host", Qt::CaseInsensitive) == 0)
                ++hosts;
            else if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
                ++lengths;
            else if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                codings += (codings.isEmpty() ? "" : ",") + header.second;
        }
        if (hosts > 1)
            return QByteArrayLiteral("more than one Host header");
        // HTTP/1.1 demands a Host header, while HTTP/1.0 clients may leave it out.
        if (hosts == 0 && request.minorVersion >= 1)
            return QByteArrayLiteral("no Host header");
        if (!codings.isEmpty()) {
            if (request.minorVersion == 0)
                return QByteArrayLiteral("Transfer-Encoding on HTTP/1.0");
            // Several fields were joined with commas, so "chunked" sent twice becomes
            // "chunked,chunked" and is refused just like "gzip, chunked".
            if (codings.trimmed().toLower() != "chunked")
                return QByteArrayLiteral("unsupported Transfer-Encoding");
            if (lengths > 0)
                return QByteArrayLiteral("both Content-Length and Transfer-Encoding");
        }
        // Refused even when the values agree, so the length used in head() is the one value there
        // is.
        if (lengths > 1)
            return QByteArrayLiteral("more than one Content-Length");
        return QByteArray();
    }

    // Takes `delta` more bytes of the shared bound for a body that then
    // holds `held`; false when they are not there.
    static bool reserve(QraHttpDaemon *daemon, qint64 held, qint64 delta)
    {
        const QraHttpDaemon::Limits &limits = daemon->m_limits;
        const qint64 bound = limits.maxBufferedBytes;
        // Adds first and checks afterwards: listeners in other threads share the counter, and two
        // of them checking first could both take the same last free bytes. A refusal takes the
        // addition back.
        const qint64 total = daemon->m_shared->bufferedBytes.fetch_add(delta) + delta;
        // With the default limits the bound is 256 MiB and the reserve 32 MiB, so a body of up to
        // 64 KiB is still accepted until the total passes 288 MiB, while a larger one is refused
        // past 256 MiB. With a small bound the reserve is at least one small body.
        const qint64 spare = qMax(limits.smallBodyBytes, bound / 8);
        if (total > bound && (held > limits.smallBodyBytes || total > bound + spare)) {
            daemon->m_shared->bufferedBytes.fetch_sub(delta);
            return false;
        }
        return true;
    }

    // Reports the refusal and queues its answer. The return value is that of access(), so callers
    // return it directly.
    static MHD_Result refuse(QraHttpDaemon *daemon, QraHttpDaemonExchange *exchange, int status,
                             const QByteArray &reason, int retryAfter = 0)
    {
        if (daemon->m_refused)
            daemon->m_refused(connectionNumber(exchange->connection), reason, status);
        QraHttpDaemon::Response response = plain(status, reason);
        if (retryAfter > 0)
            response.headers.append(
                qMakePair(QByteArray("Retry-After"), QByteArray::number(retryAfter)));
        return queue(exchange->connection, response);
    }

    // Handles the first call for a request, before its body is read. Returning MHD_YES without a
    // queued answer tells the library to read on. The checks that cost nothing come first and the
    // buffer is reserved last, so a request refused earlier takes no share of it.
    static MHD_Result head(QraHttpDaemon *daemon, QraHttpDaemonExchange *exchange,
                           const char *method, const char *version)
    {
        exchange->headSeen = true;
        // requestTimeoutMs counts from here, and access() compares against it as body pieces come
        // in.
        exchange->since.start();
        HttpRequest &request = exchange->request;
        request.method = QByteArray(method);
        request.target = exchange->target;
        splitTarget(request);
        // A version other than HTTP/1.0 is treated as 1.1.
        request.minorVersion = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0 ? 0 : 1;
        MHD_get_connection_values_n(exchange->connection, MHD_HEADER_KIND, collectHeader, &request);
        const QByteArray expect = request.header("Expect");
        request.expectContinue = expect.compare("100-continue", Qt::CaseInsensitive) == 0;

        const QByteArray problem = unsound(request);
        if (!problem.isEmpty())
            return refuse(daemon, exchange, 400, "bad request: " + problem);
        const QByteArray lengthText = request.header("Content-Length");
        bool numeric = false;
        // A length that is no number, or is too large for 64 bits, leaves numeric false and gets
        // the same 413 as one past the limit. With the default limit 16777216 passes and 16777217
        // does not. Without the header the length is 0, which also covers chunked bodies.
        const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&numeric);
        if (!lengthText.isEmpty() && (!numeric || length > daemon->m_limits.maxBodyBytes)) {
            return refuse(daemon, exchange, 413,
                          "body too large: at most "
                              + QByteArray::number(daemon->m_limits.maxBodyBytes) + " bytes");
        }
        QraHttpDaemon::Response refusal;
        // Runs on a head that has passed the checks above and is fully filled in, but with an
        // empty body.
        if (daemon->m_headCheck && daemon->m_headCheck(request, &refusal)) {
            if (daemon->m_refused)
                daemon->m_refused(connectionNumber(exchange->connection),
                                  request.method + ' ' + request.path, refusal.status);
            // With a body nobody reads the connection ends; without one the
            // answer waits for the request's last call, which keeps it open.
            if (length > 0 || !request.header("Transfer-Encoding").isEmpty()) {
                refusal.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
                return queue(exchange->connection, refusal);
            }
            // Kept for the final call of access(), which finds replied set and sends this instead
            // of calling the handler.
            exchange->reply.response = refusal;
            exchange->replied = true;
            return MHD_YES;
        }
        // Past the bound this request is the one refused; the others, and
        // the memory of the machine, are not at its mercy.
        if (length > 0) {
            // Takes the whole announced length at once, so a body once accepted cannot run out of
            // room halfway. A chunked body has no length yet and is accounted piece by piece in
            // access().
            if (!reserve(daemon, length, length))
                return refuse(daemon, exchange, 503,
                              "the service holds too many unfinished requests", 1);
            // Set only after the reservation succeeded; otherwise completed() would give back
            // bytes that were not taken.
            exchange->accounted = length;
            request.body.reserve(int(length));
        }
        return MHD_YES;
    }

    // Called by the library several times for one request: first with the head, then for pieces of
    // the body, and at last with a size of 0 when the request is complete. A suspended request
    // gets one more such last call after it has been resumed.
    static MHD_Result access(void *cls, MHD_Connection *connection, const char *,
                             const char *method, const char *version, const char *uploadData,
                             size_t *uploadDataSize, void **context)
    {
        auto *daemon = static_cast<QraHttpDaemon *>(cls);
        auto *exchange = static_cast<QraHttpDaemonExchange *>(*context);
        if (!exchange)
            return MHD_NO;
        if (!exchange->headSeen)
            return head(daemon, exchange, method, version);
        const int number = connectionNumber(connection);
        if (*uploadDataSize != 0) {
            // The library cannot answer in the middle of a body: a request
            // past its bounds here loses its connection instead.
            if (exchange->since.elapsed() > daemon->m_limits.requestTimeoutMs) {
                // Status 0 tells the log that the connection was dropped without an HTTP answer.
                if (daemon->m_refused)
                    daemon->m_refused(number, "request not complete in time", 0);
                return MHD_NO;
            }
            HttpRequest &request = exchange->request;
            // The size the body would have with this piece, checked before anything is appended.
            // The limit matters here for chunked bodies, whose size was unknown at the head.
            const qint64 held = request.body.size() + qint64(*uploadDataSize);
            if (held > daemon->m_limits.maxBodyBytes) {
                if (daemon->m_refused)
                    daemon->m_refused(number, "body too large", 0);
                return MHD_NO;
            }
            // An announced body is already covered. A chunked one pays for its growth: with 1000
            // bytes accounted and a piece of 500, held is 1500 and another 500 are reserved.
            if (held > exchange->accounted) {
                if (!reserve(daemon, held, held - exchange->accounted)) {
                    if (daemon->m_refused)
                        daemon->m_refused(number, "service buffers full", 0);
                    return MHD_NO;
                }
                exchange->accounted = held;
            }
            // Setting the size to 0 afterwards tells the library that the whole piece was taken;
            // what is left in it would be offered again.
            request.body.append(uploadData, int(*uploadDataSize));
            *uploadDataSize = 0;
            return MHD_YES;
        }
        // Reached either for a refusal kept by head() or after answerLocked() has resumed the
        // connection. The handler must not see the request a second time.
        if (exchange->replied)
            return act(connection, exchange->reply);
        // Numbered before the handler runs, so that it can pass the id on to whoever will answer
        // later.
        exchange->id = ++daemon->m_nextExchange;
        QraHttpDaemon::Reply reply;
        if (daemon->m_handler(exchange->request, exchange->id, number, &reply))
            return act(connection, reply);
        // An answer from another thread may be ready already, but answer() needs m_running, which
        // is held here, so it cannot look for the id before the connection is both listed and
        // suspended.
        daemon->m_suspended.insert(exchange->id, exchange);
        MHD_suspend_connection(connection);
        return MHD_YES;
    }

    // The one place where an exchange ends, whether it was answered, refused or cut off. Removing
    // the id turns a late answer() into a no-op instead of a use of the deleted exchange.
    static void completed(void *cls, MHD_Connection *, void **context, MHD_RequestTerminationCode)
    {
        auto *daemon = static_cast<QraHttpDaemon *>(cls);
        auto *exchange = static_cast<QraHttpDaemonExchange *>(*context);
        if (!exchange)
            return;
        daemon->m_shared->bufferedBytes.fetch_sub(exchange->accounted);
        daemon->m_suspended.remove(exchange->id);
        delete exchange;
        *context = nullptr;
    }
};

// The Shared object is not owned and must outlive this one, since stopping the library still gives
// bytes back to it through completed().
QraHttpDaemon::QraHttpDaemon(Handler handler, const Limits &limits, Shared *shared, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_limits(limits)
    , m_shared(shared)
    , m_timer(new QTimer(this))
{
    // Single-shot because the wait differs from run to run; schedule() sets it anew after each
    // run.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QraHttpDaemon::run);
}

QraHttpDaemon::~QraHttpDaemon()
{
    // Must happen while the members still exist, as the library's callbacks use them during the
    // shutdown.
    stop();
}

QraHttpDaemon::Handler
QraHttpDaemon::answerAtOnce(std::function<Response(const HttpRequest &)> respond)
{
    // Returning true keeps such requests from being suspended, so the exchange id is not needed.
    return [respond](const HttpRequest &request, quint64, int, Reply *reply) {
        reply->response = respond(request);
        return true;
    };
}

bool QraHttpDaemon::supportsTls()
{
    return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
}

// Leaves the listener stopped and *error filled when it returns false. Handlers, the head check
// and setRunByCaller() belong before this call, since requests may be served as soon as the
// library runs.
bool QraHttpDaemon::listen(const QHostAddress &address, quint16 port,
                           const QByteArray &certificatePem, const QByteArray &keyPem,
                           QString *error)
{
    // The certificate alone decides between HTTPS and HTTP.
    const bool https = !certificatePem.isEmpty();
    if (https && !supportsTls()) {
        *error = QStringLiteral("this libmicrohttpd has no TLS support");
        return false;
    }
    if (MHD_is_feature_supported(MHD_FEATURE_EPOLL) != MHD_YES) {
        *error = QStringLiteral("this libmicrohttpd has no epoll support");
        return false;
    }
    // Large enough for either address family, and zeroed so that the fields not set below have a
    // defined value.
    sockaddr_storage storage = {};
    // Run from our event loop through the library's epoll descriptor.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        flags |= MHD_USE_IPv6;
    } else {
        // Every address that is not IPv6 is bound as IPv4. Port and address go in network byte
        // order.
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
    }
    if (https) {
        flags |= MHD_USE_TLS;
        // NUL-terminated, and kept for the daemon's life.
        m_certificatePem = certificatePem + '\0';
        m_keyPem = keyPem + '\0';
    }
    // The library reads this list up to the first MHD_OPTION_END. Without HTTPS the certificate
    // entry becomes that end, so the two TLS entries must stay last.
    MHD_OptionItem options[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(m_limits.connectionMemoryBytes), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(m_limits.connections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, intptr_t(m_limits.connectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(m_limits.idleTimeoutSeconds), nullptr},
        // Refuse what the standard forbids rather than guess at it.
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_LISTENING_ADDRESS_REUSE, m_limits.sharePort ? 1 : 0, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&QraHttpDaemonCallbacks::uriLogged), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&QraHttpDaemonCallbacks::completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&QraHttpDaemonCallbacks::notified), this},
        {https ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0,
         const_cast<char *>(m_certificatePem.constData())},
        {https ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
         const_cast<char *>(m_keyPem.constData())},
        {MHD_OPTION_END, 0, nullptr},
    };
    m_daemon = MHD_start_daemon(flags, port, nullptr, nullptr, &QraHttpDaemonCallbacks::access,
                                this, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
    // errno is saved before the message is put together, because the calls used for that may
    // change it.
    if (!m_daemon) {
        // Says which of the service's listeners it was, and why.
        const int cause = errno;
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
            ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
            : address.toString();
        *error = QStringLiteral("cannot listen on %1:%2: %3%4")
                     .arg(host)
                     .arg(port)
                     .arg(qt_error_string(cause))
                     .arg(https ? QStringLiteral(" (or the certificate and key are not usable)")
                                : QString());
        return false;
    }
    // With port 0 the system picks a free port, so the real one has to be asked for.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : port;
    const MHD_DaemonInfo *epoll = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    // This descriptor stands for the listening socket and all connections together: it becomes
    // readable when one of them has an event.
    m_descriptor = epoll->epoll_fd;
    // The caller then polls descriptor() and calls runOnce() itself; neither the notifier nor the
    // timer is started.
    if (m_runByCaller)
        return true;
    m_notifier = std::make_unique<QSocketNotifier>(epoll->epoll_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QraHttpDaemon::run);
    schedule();
    return true;
}

void QraHttpDaemon::answer(quint64 exchange, const Reply &reply)
{
    {
        const std::lock_guard<std::mutex> lock(m_running);
        answerLocked(exchange, reply);
    }
    // Done after the lock is released, because schedule() takes the same non-recursive mutex. Run
    // by the caller there is no timer to set, and this may be a thread the timer does not belong
    // to.
    if (!m_runByCaller)
        schedule();
}

// Expects m_running to be held, as answer() and stop() do.
void QraHttpDaemon::answerLocked(quint64 exchange, const Reply &reply)
{
    // Taking the entry out makes a second answer to the same id do nothing, just as for a
    // connection that has gone.
    QraHttpDaemonExchange *waiting = m_suspended.take(exchange);
    if (!waiting || !m_daemon)
        return;
    // Stored before resuming, since the run below calls access() again and that looks for the
    // reply here. The same run may complete the request and delete the exchange, so it is not
    // touched afterwards.
    waiting->reply = reply;
    waiting->replied = true;
    MHD_resume_connection(waiting->connection);
    // The resumed connection is taken up by one run and its answer written
    // by the same or the next; a bound in case the library always has more.
    MHD_UNSIGNED_LONG_LONG ms = 0;
    // Runs at least once and at most four times, going on while the library reports a wait of 0.
    // If the first run leaves 0 and the second 30000, it stops after two.
    int rounds = 0;
    do
        MHD_run(m_daemon);
    while (++rounds < 4 && MHD_get_timeout(m_daemon, &ms) == MHD_YES && ms == 0);
}

// Slot of both the notifier and the timer. The wait is worked out again after each run, since the
// run may have changed what is due next.
void QraHttpDaemon::run()
{
    {
        const std::lock_guard<std::mutex> lock(m_running);
        if (!m_daemon)
            return;
        MHD_run(m_daemon);
    }
    schedule();
}

int QraHttpDaemon::runOnce()
{
    const std::lock_guard<std::mutex> lock(m_running);
    if (!m_daemon)
        return -1;
    MHD_run(m_daemon);
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(m_daemon, &ms) != MHD_YES)
        return -1;
    // Capped at a minute, which also keeps the value within an int: 90000 becomes 60000. Waking
    // early does no harm, as the next run simply gives a new wait.
    return int(qMin<MHD_UNSIGNED_LONG_LONG>(ms, 60 * 1000));
}

void QraHttpDaemon::schedule()
{
    // The library says when it next has work without a socket waking it:
    // data already buffered, a resumed connection, a connection's timeout.
    MHD_UNSIGNED_LONG_LONG ms = 0;
    bool pending = false;
    {
        // Held for the library call alone and released before the timer is touched. After stop()
        // m_daemon is null, so nothing is pending and the timer stays off.
        const std::lock_guard<std::mutex> lock(m_running);
        pending = m_daemon && MHD_get_timeout(m_daemon, &ms) == MHD_YES;
    }
    if (pending)
        m_timer->start(int(qMin<MHD_UNSIGNED_LONG_LONG>(ms, 60 * 1000)));
    else
        m_timer->stop();
}

// To be called in the thread this object lives in, to which the timer and the notifier belong. A
// run in another thread is waited for through the lock, and a second call finds no daemon and does
// no harm.
void QraHttpDaemon::stop()
{
    m_timer->stop();
    // Goes before the library closes the epoll descriptor, so that it does not watch a closed one.
    m_notifier.reset();
    const std::lock_guard<std::mutex> lock(m_running);
    if (m_daemon) {
        // What still waits for an answer is closed unanswered.
        const QList<quint64> waiting = m_suspended.keys();
        // Works on a copy of the ids, because answerLocked() takes entries out of m_suspended. The
        // library requires suspended connections to be resumed before it is stopped.
        for (quint64 exchange : waiting)
            answerLocked(exchange, Reply {Reply::Close, Response()});
        // Ends the connections still open; completed() runs for their unfinished requests, frees
        // the exchanges and returns their share of the buffer.
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
    m_descriptor = -1;
    m_port = 0;
}
