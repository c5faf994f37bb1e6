// One HTTP/1.1 listener of the service on libmicrohttpd, run by the event
// loop of the thread it lives in: the library reads, frames and answers the
// connections; a handler called in that thread says what each request gets.
// The library's bounds are set on every listener: what a connection may hold
// of a request's head, how many connections one address and all together may
// have open, and how long a silent connection stays.
#ifndef QRAHTTPDAEMON_H
#define QRAHTTPDAEMON_H

#include "httprequestparser.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;
struct MHD_Daemon;

class QraHttpDaemon : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        // What a connection may hold of a request's head and the answer
        // being written; a longer head gets 431 from the library.
        size_t connectionMemoryBytes = 64 * 1024;
        unsigned connections = 512;
        unsigned connectionsPerAddress = 64;
        // A connection that sends and takes nothing this long is closed.
        unsigned idleTimeoutSeconds = 30;
    };

    struct Response
    {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QVector<QPair<QByteArray, QByteArray>> headers;
    };
    // Called in the daemon's thread once a request's head is complete; a
    // body is read and dropped.
    using Handler = std::function<Response(const HttpRequest &)>;

    QraHttpDaemon(Handler handler, const Limits &limits, QObject *parent = nullptr);
    ~QraHttpDaemon() override;

    // Both PEMs given: HTTPS (GnuTLS through the library). false with a reason.
    bool listen(const QHostAddress &address, quint16 port, const QByteArray &certificatePem,
                const QByteArray &keyPem, QString *error);
    quint16 port() const { return m_port; }
    void stop();

    // Whether the library was built with TLS.
    static bool supportsTls();

private:
    friend struct QraHttpDaemonCallbacks;
    void run();
    void schedule();

    Handler m_handler;
    Limits m_limits;
    MHD_Daemon *m_daemon = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer *m_timer; // child
    quint16 m_port = 0;
    QByteArray m_certificatePem; // the library keeps pointers to them
    QByteArray m_keyPem;
};

#endif // QRAHTTPDAEMON_H
