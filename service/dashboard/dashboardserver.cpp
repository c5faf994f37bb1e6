#include "dashboardserver_p.h"

#include "dashboardapi.h"
#include "dashboardreaders_p.h"
#include "dashboardtoken.h"
#include "httprequest.h"
#include "qraservicestatus.h"
#include "qrastore.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUrlQuery>
#include <QtSql/QSqlError>

namespace {

constexpr char TokenCookie[] = "qra_dashboard_token";

QAtomicInt connectionNumber;

// Readers, each with a connection of its own: one more than the connections
// a browser opens to one host (six), so that one of them can run the
// listener while six queries run; few enough for a PostgreSQL server's
// connection limit.
constexpr int Readers = 7;

DashboardResponse text(int status, const QByteArray &body)
{
    return {status, "text/plain; charset=utf-8", body + '\n', {}};
}

// The token of a request: "Authorization: Bearer T" for tools, the cookie
// for the page.
QByteArray presentedToken(const HttpRequest &request)
{
    // Authentication schemes are case-insensitive (RFC 7235).
    const QByteArray authorization = request.header("authorization");
    if (authorization.size() > 7 && authorization.left(7).toLower() == "bearer ")
        return authorization.mid(7).trimmed();
    for (const auto &header : request.headers) {
        if (header.first.compare("cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &cookie : header.second.split(';')) {
            const QByteArray trimmed = cookie.trimmed();
            const QByteArray prefix = QByteArray(TokenCookie) + '=';
            if (trimmed.startsWith(prefix))
                return trimmed.mid(prefix.size());
        }
    }
    return QByteArray();
}

// Without a token only the loopback address itself may be named: a page of
// another site whose name an attacker points at 127.0.0.1 (DNS rebinding)
// sends its own name and is refused.
bool loopbackHost(const QByteArray &host)
{
    QByteArray name = host;
    if (name.startsWith('[')) {
        const int end = name.indexOf(']');
        name = end > 0 ? name.mid(1, end - 1) : QByteArray();
    } else if (name.count(':') == 1) {
        name = name.left(name.indexOf(':'));
    }
    if (name.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(QString::fromLatin1(name));
    return !address.isNull() && address.isLoopback();
}

} // namespace

DashboardServer::DashboardServer(const QraDashboard::Options &options)
    : m_options(options)
    , m_connectionName(
          QStringLiteral("qra-dashboard-%1").arg(connectionNumber.fetchAndAddRelaxed(1)))
{ }

DashboardServer::~DashboardServer() = default;

bool DashboardServer::start(QString *error, quint16 *port)
{
    if (!m_options.address.isLoopback() && m_options.token.isEmpty()) {
        *error = QStringLiteral("a dashboard on an address that is not loopback needs a token");
        return false;
    }
    if (!loadFiles(error) || !loadTls(error) || !openStore(error))
        return false;
    // The page and the API take no uploads; a browser opens a few
    // connections, scripts and tools one each.
    QraHttpDaemon::Limits limits;
    limits.connectionMemoryBytes = 64 * 1024;
    limits.connections = 256;
    limits.connectionsPerAddress = 32;
    limits.idleTimeoutSeconds = 30;
    limits.maxBodyBytes = 64 * 1024;
    limits.maxBufferedBytes = 16 * 1024 * 1024;
    m_listener = std::make_unique<QraHttpDaemon>(
        [this](const HttpRequest &request, quint64 exchange, int, QraHttpDaemon::Reply *reply) {
            DashboardResponse response;
            if (respond(request, &response)) {
                reply->response = withCommonHeaders(response);
                return true;
            }
            answerLater(request, exchange);
            return false;
        },
        limits, &m_shared);
    m_listener->setRunByCaller(true);
    QString why;
    if (!m_listener->listen(m_options.address, m_options.port, m_certificatePem, m_keyPem, &why)) {
        *error = QStringLiteral("the dashboard: ") + why;
        return false;
    }
    *port = m_listener->port();
    // The readers run the listener between their queries: the one that
    // reads a request answers it.
    QraHttpDaemon *listener = m_listener.get();
    m_readers->watch(listener->descriptor(), [listener] { return listener->runOnce(); });
    return true;
}

void DashboardServer::stop()
{
    // The readers first: their answers go to the listener, and while they
    // run it they post to themselves.
    if (m_readers)
        m_readers->stop();
    m_readers.reset();
    m_listener.reset();
}

bool DashboardServer::loadFiles(QString *error)
{
    const struct
    {
        const char *path;
        const char *file;
        const char *contentType;
    } files[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
        {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
        {"/vendor/chart.umd.js", "vendor/chart.umd.js", "text/javascript; charset=utf-8"},
        {"/favicon.svg", "favicon.svg", "image/svg+xml"},
        // Asked for by browsers and tools whatever the page names: the same icon.
        {"/favicon.ico", "favicon.svg", "image/svg+xml"},
    };
    const QDir root(m_options.webRoot);
    for (const auto &entry : files) {
        QFile file(root.filePath(QLatin1String(entry.file)));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("the dashboard's page is missing %1 (%2)")
                         .arg(file.fileName(), file.errorString());
            return false;
        }
        m_files.insert(entry.path, {entry.contentType, file.readAll()});
    }
    return true;
}

bool DashboardServer::loadTls(QString *error)
{
    if (m_options.certificateFile.isEmpty() != m_options.keyFile.isEmpty()) {
        *error = QStringLiteral("HTTPS needs both a certificate and a key");
        return false;
    }
    if (m_options.certificateFile.isEmpty())
        return true;
    QFile certificateFile(m_options.certificateFile);
    if (certificateFile.open(QIODevice::ReadOnly))
        m_certificatePem = certificateFile.readAll();
    QFile keyFile(m_options.keyFile);
    if (keyFile.open(QIODevice::ReadOnly))
        m_keyPem = keyFile.readAll();
    if (!m_certificatePem.contains("-----BEGIN CERTIFICATE-----")
        || !m_keyPem.contains("PRIVATE KEY-----") || m_keyPem.contains("ENCRYPTED")) {
        *error = QStringLiteral("the dashboard's HTTPS needs a PEM certificate in %1 and an "
                                "unencrypted PEM key in %2")
                     .arg(m_options.certificateFile, m_options.keyFile);
        return false;
    }
    return true;
}

bool DashboardServer::openStore(QString *error)
{
    const QraStore store(m_options.store);
    if (!store.isValid()) {
        *error = QStringLiteral("the dashboard's store: %1").arg(store.errorString());
        return false;
    }
    // A store that is down now is no reason not to start: the API answers
    // 503 until it is back.
    const QString name = m_connectionName;
    m_readers = std::make_unique<DashboardReaders>(
        Readers,
        [store, name, warehouse = m_options.warehouse](int index) {
            auto api = std::make_unique<DashboardApi>(
                store.open(name + QLatin1Char('-') + QString::number(index)));
            if (!warehouse.shards.isEmpty())
                api->readWarehouse(warehouse);
            return api;
        },
        [name](int index) {
            const QString connection = name + QLatin1Char('-') + QString::number(index);
            if (QSqlDatabase::contains(connection)) {
                QSqlDatabase::database(connection, false).close();
                QSqlDatabase::removeDatabase(connection);
            }
        });
    return true;
}

void DashboardServer::answerLater(const HttpRequest &request, quint64 exchange)
{
    // Copies of what the reader needs; it writes the answer itself, without
    // a turn of this thread in between.
    m_readers->post([this, path = request.path, query = request.query,
                     exchange](const DashboardApi *api) {
        const DashboardApi::Answer answer = api->answer(path, query);
        QraHttpDaemon::Reply reply;
        reply.response = withCommonHeaders({answer.status, answer.contentType, answer.body, {}});
        m_listener->answer(exchange, reply);
    });
}

bool DashboardServer::authorised(const HttpRequest &request) const
{
    return m_options.token.isEmpty()
        || DashboardToken::matches(presentedToken(request), m_options.token);
}

DashboardResponse DashboardServer::withCommonHeaders(DashboardResponse response)
{
    // The page may load nothing but its own files and talk to nothing but its own API.
    response.headers.append(qMakePair(
        QByteArray("Content-Security-Policy"),
        QByteArray("default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri "
                   "'none'; form-action 'self'; frame-ancestors 'none'")));
    response.headers.append(qMakePair(QByteArray("X-Content-Type-Options"), QByteArray("nosniff")));
    response.headers.append(qMakePair(QByteArray("Referrer-Policy"), QByteArray("no-referrer")));
    response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    return response;
}

bool DashboardServer::respond(const HttpRequest &request, DashboardResponse *response) const
{
    *response = refusalOrFile(request);
    return response->status != 0;
}

DashboardResponse DashboardServer::refusalOrFile(const HttpRequest &request) const
{
    if (request.method != "GET" && request.method != "HEAD") {
        DashboardResponse response = text(405, "the dashboard answers GET and HEAD only");
        response.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
        return response;
    }
    if (m_options.token.isEmpty() && !loopbackHost(request.header("host"))) {
        return text(403,
                    "this dashboard answers to its loopback address only "
                    "(http://127.0.0.1:PORT/ or http://localhost:PORT/)");
    }
    if (!authorised(request)) {
        // The address printed at start carries the token once; the page then
        // keeps it in a cookie that scripts cannot read.
        const QUrlQuery query(QString::fromUtf8(request.query));
        const QByteArray given
            = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
        if (request.path == "/" && !given.isEmpty()
            && DashboardToken::matches(given, m_options.token)) {
            DashboardResponse response = text(303, "see /");
            response.headers.append(qMakePair(QByteArray("Location"), QByteArray("/")));
            response.headers.append(
                qMakePair(QByteArray("Set-Cookie"),
                          QByteArray(TokenCookie) + '=' + m_options.token
                              + "; Path=/; HttpOnly; SameSite=Strict"
                              + (m_certificatePem.isEmpty() ? "" : "; Secure")));
            return response;
        }
        DashboardResponse response = text(401,
                                          "this dashboard needs its token: open the address "
                                          "it printed at start, or send "
                                          "\"Authorization: Bearer TOKEN\"");
        response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Bearer")));
        return response;
    }
    // The service's own state, the store not asked.
    if (request.path == "/api/status")
        return {200,
                "application/json",
                QraServiceStatus::json(m_options.store, m_options.warehouseStatus, true),
                {}};
    if (request.path.startsWith("/api/"))
        return {0, {}, {}, {}}; // for a reader
    const auto file = m_files.constFind(request.path);
    if (file == m_files.constEnd())
        return text(404, "not found");
    return {200, file->contentType, file->body, {}};
}
