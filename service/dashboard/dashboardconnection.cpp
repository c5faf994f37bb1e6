/*
 * Serves HTTP requests from one client socket, driven by the socket's signals. Incoming bytes
 * gather in a buffer, the parser takes complete requests off its front, the server answers them
 * and the answer is written back as HTTP/1.1 text. Once the closing flag is set, no further
 * request is answered: the object waits until the written bytes have left, disconnects and deletes
 * itself.
 */
#include "dashboardconnection_p.h"

#include "dashboardserver_p.h"

#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>

namespace {

// The page and the API take no uploads: a client that sends more than this
// without completing a request is cut off.
constexpr qsizetype MaxBuffered = 256 * 1024;
constexpr int IdleMs = 30000;

QByteArray serialise(const DashboardResponse &response, bool withBody, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + httpReasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        out += "Content-Type: " + response.contentType + "\r\n";
    // The full body's size even when the body is left out, so that HEAD reports the length GET
    // would send.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    // The page may load nothing but its own files and talk to nothing but its own API.
    out += "Content-Security-Policy: default-src 'self'; img-src 'self' data:; "
           "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Cache-Control: no-store\r\n";
    for (const auto &header : response.headers)
        out += header.first + ": " + header.second + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (withBody)
        out += response.body;
    return out;
}

} // namespace

DashboardConnection::DashboardConnection(const DashboardServer *server, QTcpSocket *socket,
                                         QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_socket(socket)
    , m_idle(new QTimer(this))
{
    // The socket now dies with this object, whoever owned it before.
    m_socket->setParent(this);
    // Answers go out whole at once; waiting to coalesce them only adds latency.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_idle->setSingleShot(true);
    m_idle->start(IdleMs);
    connect(m_idle, &QTimer::timeout, this, &DashboardConnection::finish);
    connect(m_socket, &QIODevice::readyRead, this, &DashboardConnection::readAvailable);
    connect(m_socket, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
    // An answer marked as the last may still be queued when readAvailable() returns; this closes
    // once the queue has drained.
    connect(m_socket, &QIODevice::bytesWritten, this, [this] {
        if (m_closing && m_socket->bytesToWrite() == 0)
            finish();
    });
}

void DashboardConnection::readAvailable()
{
    // Input behind the last request is read only to be dropped.
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    m_buffer += m_socket->readAll();
    m_idle->start(IdleMs);
    // One read can bring several requests or half of one, so parse until the buffer runs short.
    while (!m_closing) {
        const HttpParseResult result = m_parser.parse(m_buffer);
        if (result.status == HttpParseResult::Incomplete) {
            // Checked only while a request is incomplete: 262144 unfinished bytes still wait for
            // more, one byte further gets the 413.
            if (m_buffer.size() > MaxBuffered) {
                DashboardResponse tooLarge {
                    413, "text/plain; charset=utf-8", "request too large\n", {}};
                m_socket->write(serialise(tooLarge, true, true));
                m_closing = true;
            }
            break;
        }
        if (result.status == HttpParseResult::Bad) {
            DashboardResponse bad {result.errorStatus,
                                   "text/plain; charset=utf-8",
                                   "bad request: " + result.error + '\n',
                                   {}};
            m_socket->write(serialise(bad, true, true));
            m_closing = true;
            break;
        }
        const HttpRequest &request = result.request;
        m_buffer.remove(0, int(result.consumed));
        const DashboardResponse response = m_server->respond(request);
        // Set before the answer is written, as it decides both the Connection header and whether
        // the loop goes on.
        m_closing = !request.keepAlive;
        m_socket->write(serialise(response, request.method != "HEAD", m_closing));
    }
    m_socket->flush();
    if (m_closing && m_socket->bytesToWrite() == 0)
        finish();
}

void DashboardConnection::finish()
{
    m_closing = true;
    m_socket->disconnectFromHost();
    // A socket that is already unconnected will not emit disconnected again, so the deletion is
    // scheduled here.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}
