// A loopback HTTP client for the collector's tests, reading answers without
// blocking the event loop the collector runs in: poll it with QTRY_*.
#ifndef TESTCLIENT_H
#define TESTCLIENT_H

#include <QtCore/QRegularExpression>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <memory>

// One final answer as Client::read() cuts it from the stream. The head keeps the line end of its
// last header, so a search for a header between two line ends also finds the last one.
struct Response
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

class Client
{
public:
    // Only starts connecting; what send() writes before the connection is up waits in the socket's
    // buffer. A non-empty list of authorities selects TLS.
    explicit Client(quint16 port, const QList<QSslCertificate> &authorities = {})
    {
        if (authorities.isEmpty()) {
            m_socket = std::make_unique<QTcpSocket>();
            m_socket->connectToHost(QHostAddress::LocalHost, port);
            return;
        }
        auto ssl = std::make_unique<QSslSocket>();
        QSslConfiguration configuration = ssl->sslConfiguration();
        configuration.setCaCertificates(authorities);
        ssl->setSslConfiguration(configuration);
        // Dials the address but checks the certificate against the name "localhost", so the
        // certificate must be valid for that name.
        ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
        m_socket = std::move(ssl);
    }

    void send(const QByteArray &bytes) { m_socket->write(bytes); }
    int responseCount()
    {
        read();
        return m_responses.size();
    }
    bool isClosed()
    {
        // Reading first means that an answer sent just before the close is parsed by the time this
        // returns true.
        read();
        return m_socket->state() == QAbstractSocket::UnconnectedState;
    }
    // Does not read by itself: it shows what the last responseCount(), isClosed() or interim()
    // found.
    const QList<Response> &responses() const { return m_responses; }
    const QByteArray &unparsed() const { return m_buffer; }
    QByteArray interim()
    {
        read();
        return m_interim;
    }

    // What became of a request on a connection: its status, 0 when the
    // connection closed unanswered, -1 when what came back was not HTTP.
    int outcome()
    {
        if (responseCount() > 0)
            return m_responses.first().status;
        return m_buffer.isEmpty() ? 0 : -1;
    }

private:
    void read()
    {
        m_buffer += m_socket->readAll();
        for (;;) {
            const int headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0 || !m_buffer.startsWith("HTTP/1.1 "))
                return;
            Response response;
            // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 204 ..." gives 204.
            response.status = m_buffer.mid(9, 3).toInt();
            response.head = m_buffer.left(headEnd + 2);
            if (response.status == 100) {
                m_interim += m_buffer.left(headEnd + 4);
                m_buffer.remove(0, headEnd + 4);
                continue;
            }
            const QRegularExpression lengthHeader(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"),
                                                  QRegularExpression::CaseInsensitiveOption);
            const QRegularExpressionMatch match
                = lengthHeader.match(QString::fromLatin1(response.head));
            const int length = match.hasMatch() ? match.captured(1).toInt() : 0;
            // Until the whole body is here the buffer stays untouched, and the next poll parses
            // the same head again. A head without Content-Length counts as having an empty body.
            if (m_buffer.size() < headEnd + 4 + length)
                return;
            response.body = m_buffer.mid(headEnd + 4, length);
            m_buffer.remove(0, headEnd + 4 + length);
            m_responses.append(response);
        }
    }

    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
    QByteArray m_interim;
    QList<Response> m_responses;
};

inline QByteArray post(const QByteArray &target, const QByteArray &contentType,
                       const QByteArray &body, const QByteArray &headers = {})
{
    // The extra headers go in as they are, so each of them has to end with its own CRLF.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType
        + "\r\n" + headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
        + body;
}

#endif // TESTCLIENT_H
