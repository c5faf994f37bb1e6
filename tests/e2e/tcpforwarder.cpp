/*
 * Accepts loopback connections on a thread of its own and either relays bytes both ways to a
 * backend port or notes the first line and hangs up. Server and sockets are used in that thread
 * alone; callers reach it through atomics, a mutex and one blocking call. The backend is read once
 * per connection, so a change touches later connections only.
 */
#include "tcpforwarder.h"

#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace {
// A trapped client that says nothing is hung up on after this long.
constexpr int TrapPatienceMs = 2000;
constexpr int MaxFirstLine = 512;
} // namespace

TcpForwarder::TcpForwarder()
    : mServer(new QTcpServer)
{
    QObject::connect(mServer, &QTcpServer::newConnection, mServer, [this] { accept(); });
    mServer->moveToThread(&mThread);
    // Deferred deletions still run after finished(), so the server goes in its own thread.
    QObject::connect(&mThread, &QThread::finished, mServer, &QObject::deleteLater);
    mThread.setObjectName(QStringLiteral("forwarder"));
    mThread.start();
}

TcpForwarder::~TcpForwarder()
{
    mThread.quit();
    mThread.wait();
}

bool TcpForwarder::listen(quint16 port)
{
    bool ok = false;
    // The server may only be used in its own thread, so the call is posted there and waited for.
    // Called from that thread it would deadlock.
    QMetaObject::invokeMethod(
        mServer, [this, port] { return mServer->listen(QHostAddress::LocalHost, port); },
        Qt::BlockingQueuedConnection, &ok);
    if (ok)
        mPort = mServer->serverPort();
    return ok;
}

QByteArray TcpForwarder::url(const char *scheme, const char *path) const
{
    return QByteArray(scheme) + "://127.0.0.1:" + QByteArray::number(port()) + path;
}

QByteArrayList TcpForwarder::firstLines() const
{
    std::lock_guard<std::mutex> locker(mMutex);
    QByteArrayList copy = mFirstLines;
    copy.detach(); // a list of its own: the forwarder's thread goes on appending
    return copy;
}

void TcpForwarder::accept()
{
    while (QTcpSocket *client = mServer->nextPendingConnection()) {
        ++mConnections;
        const quint16 backendPort = mBackend;
        if (backendPort == 0)
            trap(client);
        else
            forward(client, backendPort);
    }
}

void TcpForwarder::forward(QTcpSocket *client, quint16 backendPort)
{
    // The backend socket is the client's child: both go together.
    auto *backend = new QTcpSocket(client);
    QObject::connect(client, &QIODevice::readyRead, backend,
                     [client, backend] { backend->write(client->readAll()); });
    QObject::connect(backend, &QIODevice::readyRead, client,
                     [client, backend] { client->write(backend->readAll()); });
    // Sends on what the client wrote before its readyRead was connected above.
    QObject::connect(backend, &QAbstractSocket::connected, backend, [client, backend] {
        if (client->bytesAvailable() > 0)
            backend->write(client->readAll());
    });
    QObject::connect(backend, &QAbstractSocket::disconnected, client,
                     [client] { client->disconnectFromHost(); });
    // A refused connection never emits disconnected(), so the client is let go here.
    QObject::connect(backend, &QAbstractSocket::errorOccurred, client, [client, backend] {
        if (backend->state() == QAbstractSocket::UnconnectedState)
            client->disconnectFromHost();
    });
    QObject::connect(client, &QAbstractSocket::disconnected, client, [client, backend] {
        backend->disconnectFromHost();
        client->deleteLater();
    });
    backend->connectToHost(QHostAddress::LocalHost, backendPort);
}

void TcpForwarder::trap(QTcpSocket *client)
{
    auto hangUp = [client] {
        client->abort();
        client->deleteLater();
    };
    QObject::connect(client, &QIODevice::readyRead, client, [this, client, hangUp] {
        // Waits for a whole line, or for 512 bytes from a client that sends no newline.
        if (!client->canReadLine() && client->bytesAvailable() < MaxFirstLine)
            return;
        const QByteArray line = client->readLine(MaxFirstLine).trimmed();
        {
            std::lock_guard<std::mutex> locker(mMutex);
            mFirstLines.append(line);
        }
        hangUp();
    });
    QObject::connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
    // With the client as context, the timer lapses if the client is deleted first.
    QTimer::singleShot(TrapPatienceMs, client, hangUp);
}
