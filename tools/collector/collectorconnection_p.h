#ifndef COLLECTORCONNECTION_P_H
#define COLLECTORCONNECTION_P_H

#include "httprequestparser.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>

#include <memory>

class QTcpSocket;
class QraCollectorPrivate;
struct CollectorAnswer;

// One accepted TCP connection: reads requests in order and answers each one
// before it looks at the next, so pipelined answers keep their order.
class CollectorConnection : public QObject
{
    Q_OBJECT
public:
    CollectorConnection(QraCollectorPrivate *collector, std::unique_ptr<QTcpSocket> socket,
                        int number, QObject *parent);
    ~CollectorConnection() override;

private:
    void readAvailable();
    void processBuffer();
    void deliver(const CollectorAnswer &answer, bool keepAlive, int minorVersion);
    void writeResponse(int status, const QByteArray &body, bool keepAlive, int minorVersion);
    void closeConnection();
    void finishClose();

    QraCollectorPrivate *const m_collector;
    QTcpSocket *const m_socket; // child
    const int m_number;
    QByteArray m_buffer;
    qsizetype m_start = 0; // the unparsed bytes of m_buffer begin here
    HttpRequestParser m_parser;
    bool m_answerPending = false; // a delayed answer holds back later requests
    bool m_writeBlocked = false; // the client does not read its answers
    bool m_continueSent = false;
    bool m_closing = false;
    bool m_lingering = false;
};

#endif // COLLECTORCONNECTION_P_H
