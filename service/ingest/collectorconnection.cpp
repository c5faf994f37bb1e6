#include "collectorconnection_p.h"

#include "qracollector_p.h"

#include <QtCore/QTimer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// What the socket may hold for us; past it the kernel's buffers push back on
// the client instead of our memory growing.
constexpr qint64 ReadBufferSize = 256 * 1024;
// A client that pipelines without reading its answers is not read further
// until it has taken most of them.
constexpr qint64 MaxPendingWrite = 1024 * 1024;
// How long a closing connection keeps swallowing what the client still sends.
constexpr int LingerMs = 2000;
// A connection holding no more than this is a small client: past the shared
// bound it is still read, from a reserve of an eighth of the bound, so that
// unfinished big uploads cannot shut out the ordinary small documents.
constexpr qint64 SmallRequestBytes = 64 * 1024;

// The status a request's method and path get before it reaches a sink: 0 for
// an upload. UA and GA4 hits come by GET or POST; any other path takes
// big-data documents by POST only, and has nothing to GET.
int routeStatus(const HttpRequest &request, QByteArray *allow)
{
    const bool hitPath = request.path == "/collect" || request.path == "/g/collect";
    if (hitPath) {
        if (request.method == "GET" || request.method == "POST")
            return 0;
        *allow = QByteArrayLiteral("GET, POST");
        return 405;
    }
    if (request.method == "POST")
        return 0;
    if (request.method == "GET" || request.method == "HEAD")
        return 404;
    *allow = QByteArrayLiteral("POST");
    return 405;
}

QByteArray garbage()
{
    static const char bytes[] = "\x00\x01\x02QRA\xff\xfe not an HTTP answer \x7f\r\n\r\n";
    return QByteArray(bytes, int(sizeof bytes) - 1);
}

} // namespace

CollectorConnection::CollectorConnection(QraCollectorPrivate *collector, CollectorIoThread *io,
                                         std::unique_ptr<QTcpSocket> socket, int number,
                                         QObject *parent)
    : QObject(parent)
    , m_collector(collector)
    , m_io(io)
    , m_socket(socket.release())
    , m_number(number)
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(ReadBufferSize);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(qMax(1, m_collector->options.idleTimeoutMs));
    m_requestTimer.setSingleShot(true);
    m_requestTimer.setInterval(qMax(1, m_collector->options.requestTimeoutMs));
    connect(&m_idleTimer, &QTimer::timeout, this, [this] { timedOut(false); });
    connect(&m_requestTimer, &QTimer::timeout, this, [this] { timedOut(true); });
    m_idleTimer.start();
    connect(m_socket, &QIODevice::readyRead, this, &CollectorConnection::readAvailable);
    connect(m_socket, &QIODevice::bytesWritten, this, [this] {
        if (!m_answerPending && !m_closing)
            m_idleTimer.start();
        if (m_closing) {
            if (m_socket->bytesToWrite() == 0)
                finishClose();
        } else if (m_writeBlocked && m_socket->bytesToWrite() <= MaxPendingWrite / 2) {
            m_writeBlocked = false;
            readAvailable();
        }
    });
    connect(m_socket, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this] {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
}

CollectorConnection::~CollectorConnection()
{
    m_collector->bufferedBytes -= m_accounted;
}

void CollectorConnection::accountBuffer()
{
    m_collector->bufferedBytes += m_buffer.size() - m_accounted;
    m_accounted = m_buffer.size();
}

void CollectorConnection::restartTimers()
{
    m_idleTimer.start();
    // A request has begun when bytes wait unparsed.
    if (m_buffer.size() > m_start) {
        if (!m_requestTimer.isActive())
            m_requestTimer.start();
    } else {
        m_requestTimer.stop();
    }
}

void CollectorConnection::timedOut(bool requestTimer)
{
    if (m_closing || m_answerPending)
        return;
    if (m_buffer.size() > m_start || requestTimer) {
        m_collector->logBadRequest(m_number, "request not complete in time", 408);
        refuse(408, QByteArrayLiteral("request not complete in time\n"));
        return;
    }
    // Idle between requests, or a client that does not take its answers.
    if (m_writeBlocked)
        m_socket->abort();
    else
        closeConnection();
}

void CollectorConnection::refuse(int status, const QByteArray &body, int retryAfterSeconds)
{
    writeResponse(status, body, false, 1, retryAfterSeconds);
    closeConnection();
    m_socket->flush();
}

void CollectorConnection::readAvailable()
{
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    if (m_answerPending || m_writeBlocked)
        return;
    if (m_socket->bytesAvailable() > 0) {
        if (m_start > 0) {
            m_buffer.remove(0, int(m_start));
            m_start = 0;
        }
        const qint64 incoming = m_socket->bytesAvailable();
        // Past the bound this connection is the one refused; the others,
        // and the memory of the machine, are not at its mercy.
        const qint64 bound = m_collector->options.maxBufferedBytes;
        const qint64 held = m_buffer.size() + incoming;
        const qint64 total = m_collector->bufferedBytes - m_accounted + held;
        const qint64 reserve = qMax(SmallRequestBytes, bound / 8);
        if (total > bound && (held > SmallRequestBytes || total > bound + reserve)) {
            m_collector->logBadRequest(m_number, "collector buffers full", 503);
            refuse(503, QByteArrayLiteral("the collector holds too many unfinished requests\n"), 1);
            return;
        }
        m_buffer.append(m_socket->readAll());
        accountBuffer();
    }
    processBuffer();
    accountBuffer();
    if (!m_closing && !m_answerPending)
        restartTimers();
    // Writing now rather than on the next turn of the event loop saves a
    // poll per request; answers to pipelined requests still go out together.
    if (m_socket->bytesToWrite() > 0)
        m_socket->flush();
}

void CollectorConnection::processBuffer()
{
    while (!m_closing && !m_answerPending) {
        if (m_socket->bytesToWrite() > MaxPendingWrite) {
            m_writeBlocked = true;
            return;
        }
        const qsizetype size = m_buffer.size() - m_start;
        if (size == 0) {
            m_buffer.clear();
            m_start = 0;
            return;
        }
        const HttpParseResult result = m_parser.parse(m_buffer.constData() + m_start, size);
        if (result.status == HttpParseResult::Incomplete) {
            if (result.wantsContinue && !m_continueSent) {
                m_continueSent = true;
                m_socket->write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
            }
            return;
        }
        if (result.status == HttpParseResult::Bad) {
            m_collector->logBadRequest(m_number, result.error, result.errorStatus);
            QByteArray why = "bad request: " + result.error;
            if (result.errorStatus == 413)
                why = "body too large: at most "
                    + QByteArray::number(HttpRequestParser::MaxBodySize) + " bytes";
            refuse(result.errorStatus, why + '\n');
            return;
        }
        m_start += result.consumed;
        m_continueSent = false;
        m_requestTimer.stop();
        m_keepAlive = result.request.keepAlive;
        m_minorVersion = result.request.minorVersion;
        QByteArray allow;
        if (const int status = routeStatus(result.request, &allow)) {
            m_collector->logBadRequest(m_number, result.request.method + ' ' + result.request.path,
                                       status);
            // A HEAD answer has no body.
            const QByteArray body = result.request.method == "HEAD" ? QByteArray()
                : status == 404 ? QByteArrayLiteral("no such resource\n")
                                : QByteArrayLiteral("method not allowed\n");
            writeResponse(status, body, m_keepAlive, m_minorVersion, 0, allow);
            if (!m_keepAlive)
                closeConnection();
            continue;
        }
        answer(m_collector->record(m_io, result.request, this, m_number));
    }
}

void CollectorConnection::answer(const CollectorAnswer &answer)
{
    if (answer.storeTicket != 0 || answer.delayMs > 0) {
        // The client waits on us now, not we on it.
        m_answerPending = true;
        m_idleTimer.stop();
        m_requestTimer.stop();
    }
    if (answer.storeTicket != 0)
        return;
    if (answer.delayMs > 0) {
        QTimer::singleShot(answer.delayMs, this, [this, answer] {
            m_answerPending = false;
            deliver(answer, m_keepAlive, m_minorVersion);
            readAvailable();
        });
        return;
    }
    deliver(answer, m_keepAlive, m_minorVersion);
}

void CollectorConnection::storeAnswered(const CollectorAnswer &stored)
{
    m_answerPending = false;
    answer(stored);
    if (!m_answerPending)
        readAvailable();
}

void CollectorConnection::deliver(const CollectorAnswer &answer, bool keepAlive, int minorVersion)
{
    switch (answer.kind) {
    case CollectorAnswer::Respond:
        writeResponse(answer.status, answer.body, keepAlive, minorVersion,
                      answer.retryAfterSeconds);
        if (!keepAlive)
            closeConnection();
        break;
    case CollectorAnswer::Close:
        closeConnection();
        break;
    case CollectorAnswer::Garbage:
        m_socket->write(garbage());
        closeConnection();
        break;
    }
}

void CollectorConnection::writeResponse(int status, const QByteArray &body, bool keepAlive,
                                        int minorVersion, int retryAfterSeconds,
                                        const QByteArray &allow)
{
    const bool withBody = status != 204 && status != 304 && !body.isEmpty();
    QByteArray response;
    response.reserve(160 + body.size());
    response += "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + "\r\n";
    if (withBody)
        response += "Content-Type: text/plain; charset=utf-8\r\n";
    response += "Content-Length: " + QByteArray::number(withBody ? body.size() : 0) + "\r\n";
    if (retryAfterSeconds > 0)
        response += "Retry-After: " + QByteArray::number(retryAfterSeconds) + "\r\n";
    if (!allow.isEmpty())
        response += "Allow: " + allow + "\r\n";
    if (!keepAlive)
        response += "Connection: close\r\n";
    else if (minorVersion == 0)
        response += "Connection: keep-alive\r\n";
    response += "\r\n";
    if (withBody)
        response += body;
    m_socket->write(response);
}

void CollectorConnection::closeConnection()
{
    if (m_closing)
        return;
    m_closing = true;
    m_idleTimer.stop();
    m_requestTimer.stop();
    m_buffer.clear();
    m_start = 0;
    accountBuffer();
    if (m_socket->bytesToWrite() == 0)
        finishClose();
}

void CollectorConnection::finishClose()
{
    if (m_lingering)
        return;
    m_lingering = true;
#ifdef Q_OS_UNIX
    // Closing with the client's unread bytes in the kernel would reset the
    // connection and could destroy the answer just sent; end our direction
    // only and read on until the client closes, for a bounded time.
    const qintptr descriptor = m_socket->socketDescriptor();
    if (!qobject_cast<QSslSocket *>(m_socket) && descriptor != -1
        && ::shutdown(int(descriptor), SHUT_WR) == 0) {
        m_socket->readAll();
        QTimer::singleShot(LingerMs, this, [this] {
            m_socket->abort();
            deleteLater();
        });
        return;
    }
#endif
    m_socket->disconnectFromHost();
}
