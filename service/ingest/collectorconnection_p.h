#ifndef COLLECTORCONNECTION_P_H
#define COLLECTORCONNECTION_P_H

#include "httprequestparser.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>

class CollectorIoThread;
class QTcpSocket;
class QraCollectorPrivate;
struct CollectorAnswer;

// One accepted TCP connection: reads requests in order and answers each one
// before it looks at the next, so pipelined answers keep their order.
class CollectorConnection : public QObject
{
    Q_OBJECT
public:
    CollectorConnection(QraCollectorPrivate *collector, CollectorIoThread *io,
                        std::unique_ptr<QTcpSocket> socket, int number, QObject *parent);
    ~CollectorConnection() override;

    // The store has answered the request this connection waits for.
    void storeAnswered(const CollectorAnswer &answer);

private:
    void readAvailable();
    void processBuffer();
    void answer(const CollectorAnswer &answer);
    void deliver(const CollectorAnswer &answer, bool keepAlive, int minorVersion);
    void writeResponse(int status, const QByteArray &body, bool keepAlive, int minorVersion,
                       int retryAfterSeconds = 0, const QByteArray &allow = QByteArray());
    void refuse(int status, const QByteArray &body, int retryAfterSeconds = 0);
    void closeConnection();
    void finishClose();
    void accountBuffer();
    void timedOut(bool requestTimer);
    void restartTimers();

    QraCollectorPrivate *const m_collector;
    CollectorIoThread *const m_io; // the thread this connection lives in
    QTcpSocket *const m_socket; // child
    const int m_number;
    QByteArray m_buffer;
    qsizetype m_start = 0; // the unparsed bytes of m_buffer begin here
    HttpRequestParser m_parser;
    qsizetype m_accounted = 0; // of m_buffer, in the collector's total
    QTimer m_idleTimer;
    QTimer m_requestTimer; // runs from a request's first byte to its end
    bool m_keepAlive = true; // of the request being answered
    int m_minorVersion = 1;
    bool m_answerPending = false; // a delayed answer holds back later requests
    bool m_writeBlocked = false; // the client does not read its answers
    bool m_continueSent = false;
    bool m_closing = false;
    bool m_lingering = false;
};

#endif // COLLECTORCONNECTION_P_H
