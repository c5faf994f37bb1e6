#include "qrahttpdaemon.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cstring>

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

// One request between its first byte and its end: the target as sent, which
// the library otherwise gives only split and decoded.
struct QraHttpDaemonExchange
{
    QByteArray target;
    bool headSeen = false;
};

struct QraHttpDaemonCallbacks
{
    static void *uriLogged(void *, const char *uri, MHD_Connection *)
    {
        auto *exchange = new QraHttpDaemonExchange;
        exchange->target = QByteArray(uri);
        return exchange;
    }

    static MHD_Result collectHeader(void *cls, MHD_ValueKind, const char *key, size_t keySize,
                                    const char *value, size_t valueSize)
    {
        auto *request = static_cast<HttpRequest *>(cls);
        request->headers.append(
            qMakePair(QByteArray(key, int(keySize)),
                      value ? QByteArray(value, int(valueSize)) : QByteArray()));
        return MHD_YES;
    }

    static MHD_Result queue(MHD_Connection *connection, const QraHttpDaemon::Response &response)
    {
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
        MHD_destroy_response(answer);
        return queued;
    }

    // What the library lets through but a smuggler relies on: more than one
    // Host, chunked framing on HTTP/1.0, a length beside chunked, a coding
    // other than chunked. Empty when the head is sound.
    static QByteArray unsound(const HttpRequest &request)
    {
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
        if (hosts == 0 && request.minorVersion >= 1)
            return QByteArrayLiteral("no Host header");
        if (!codings.isEmpty()) {
            if (request.minorVersion == 0)
                return QByteArrayLiteral("Transfer-Encoding on HTTP/1.0");
            if (codings.trimmed().toLower() != "chunked")
                return QByteArrayLiteral("unsupported Transfer-Encoding");
            if (lengths > 0)
                return QByteArrayLiteral("both Content-Length and Transfer-Encoding");
        }
        if (lengths > 1)
            return QByteArrayLiteral("more than one Content-Length");
        return QByteArray();
    }

    static MHD_Result access(void *cls, MHD_Connection *connection, const char *,
                             const char *method, const char *version, const char *,
                             size_t *uploadDataSize, void **context)
    {
        auto *daemon = static_cast<QraHttpDaemon *>(cls);
        auto *exchange = static_cast<QraHttpDaemonExchange *>(*context);
        if (!exchange)
            return MHD_NO;
        // The first call has the head, the last one no data: answering
        // before the last call would make the library close the connection.
        if (exchange->headSeen && *uploadDataSize != 0) {
            *uploadDataSize = 0; // a body nobody reads
            return MHD_YES;
        }

        HttpRequest request;
        request.method = QByteArray(method);
        request.target = exchange->target;
        const int query = request.target.indexOf('?');
        request.path = query < 0 ? request.target : request.target.left(query);
        if (query >= 0) {
            request.query = request.target.mid(query + 1);
            const int fragment = request.query.indexOf('#');
            if (fragment >= 0)
                request.query.truncate(fragment);
        }
        request.minorVersion = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0 ? 0 : 1;
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collectHeader, &request);

        if (!exchange->headSeen) {
            exchange->headSeen = true;
            const QByteArray problem = unsound(request);
            if (problem.isEmpty())
                return MHD_YES;
            // Refused at once, the rest unread, the connection closed after.
            QraHttpDaemon::Response response;
            response.status = 400;
            response.contentType = "text/plain; charset=utf-8";
            response.body = "bad request: " + problem + '\n';
            response.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
            return queue(connection, response);
        }
        return queue(connection, daemon->m_handler(request));
    }

    static void completed(void *, MHD_Connection *, void **context, MHD_RequestTerminationCode)
    {
        delete static_cast<QraHttpDaemonExchange *>(*context);
        *context = nullptr;
    }
};

QraHttpDaemon::QraHttpDaemon(Handler handler, const Limits &limits, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_limits(limits)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QraHttpDaemon::run);
}

QraHttpDaemon::~QraHttpDaemon()
{
    stop();
}

bool QraHttpDaemon::supportsTls()
{
    return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
}

bool QraHttpDaemon::listen(const QHostAddress &address, quint16 port,
                           const QByteArray &certificatePem, const QByteArray &keyPem,
                           QString *error)
{
    const bool https = !certificatePem.isEmpty();
    if (https && !supportsTls()) {
        *error = QStringLiteral("this libmicrohttpd has no TLS support");
        return false;
    }
    if (MHD_is_feature_supported(MHD_FEATURE_EPOLL) != MHD_YES) {
        *error = QStringLiteral("this libmicrohttpd has no epoll support");
        return false;
    }
    sockaddr_storage storage = {};
    unsigned flags = MHD_USE_EPOLL;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        flags |= MHD_USE_IPv6;
    } else {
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
    MHD_OptionItem options[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(m_limits.connectionMemoryBytes), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(m_limits.connections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, intptr_t(m_limits.connectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(m_limits.idleTimeoutSeconds), nullptr},
        // Refuse what the standard forbids rather than guess at it.
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&QraHttpDaemonCallbacks::uriLogged), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&QraHttpDaemonCallbacks::completed), nullptr},
        {https ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0,
         const_cast<char *>(m_certificatePem.constData())},
        {https ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0,
         const_cast<char *>(m_keyPem.constData())},
        {MHD_OPTION_END, 0, nullptr},
    };
    m_daemon = MHD_start_daemon(flags, port, nullptr, nullptr, &QraHttpDaemonCallbacks::access,
                                this, MHD_OPTION_ARRAY, options, MHD_OPTION_END);
    if (!m_daemon) {
        *error = QStringLiteral("cannot listen on %1:%2%3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(https ? QStringLiteral(" (or the certificate and key are not usable)")
                                : QString());
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : port;
    const MHD_DaemonInfo *epoll = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    m_notifier = std::make_unique<QSocketNotifier>(epoll->epoll_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QraHttpDaemon::run);
    schedule();
    return true;
}

void QraHttpDaemon::run()
{
    if (!m_daemon)
        return;
    MHD_run(m_daemon);
    schedule();
}

void QraHttpDaemon::schedule()
{
    // The library says when it next has work without a socket waking it:
    // data already buffered, a connection's timeout.
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(m_daemon, &ms) == MHD_YES)
        m_timer->start(int(qMin<MHD_UNSIGNED_LONG_LONG>(ms, 60 * 1000)));
    else
        m_timer->stop();
}

void QraHttpDaemon::stop()
{
    m_timer->stop();
    m_notifier.reset();
    if (m_daemon) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
    m_port = 0;
}
