// A loopback TCP forwarder, served from a thread of its own, that counts the
// connections it accepts. Put in front of a server it counts attempts that
// leave no request behind (a TLS handshake that fails), and it can be pointed
// at another server while it runs. Without a server behind it, it is a trap:
// it counts, keeps the first line each client sent, and hangs up.
#ifndef TCPFORWARDER_H
#define TCPFORWARDER_H

#include <QtCore/QByteArrayList>
#include <QtCore/QThread>
#include <mutex>

#include <atomic>

class QTcpServer;
class QTcpSocket;

class TcpForwarder
{
public:
    TcpForwarder();
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder &) = delete;
    TcpForwarder &operator=(const TcpForwarder &) = delete;

    bool listen(quint16 port = 0); // on 127.0.0.1; 0 picks a free port
    quint16 port() const { return mPort; }
    QByteArray url(const char *scheme, const char *path) const;

    // Where new connections go; 0 makes it a trap. Safe from any thread.
    void setBackend(quint16 port) { mBackend = port; }

    int connections() const { return mConnections; }
    QByteArrayList firstLines() const;

private:
    void accept();
    void forward(QTcpSocket *client, quint16 backendPort);
    void trap(QTcpSocket *client);

    QThread mThread;
    QTcpServer *mServer = nullptr; // lives in mThread, deleted when it ends
    std::atomic<quint16> mPort {0};
    std::atomic<quint16> mBackend {0};
    std::atomic<int> mConnections {0};
    mutable std::mutex mMutex; // ThreadSanitizer follows it, unlike QMutex
    QByteArrayList mFirstLines;
};

#endif // TCPFORWARDER_H
