// A plain GET for tests that look at a page served on this machine.
#ifndef LOOPBACKGET_H
#define LOOPBACKGET_H

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

// The body of a GET to a loopback URL; empty unless the status is 200.
inline QByteArray loopbackGet(const QUrl &url)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(url.port()));
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write("GET " + url.path(QUrl::FullyEncoded).toLatin1()
                 + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(5000) || socket.bytesAvailable())
        answer += socket.readAll();
    const int end = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 200") || end < 0)
        return QByteArray();
    return answer.mid(end + 4);
}

#endif // LOOPBACKGET_H
