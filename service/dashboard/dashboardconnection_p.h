// One client connection of the dashboard: reads requests, writes answers,
// keeps the connection for the next request unless either side says close.
#ifndef DASHBOARDCONNECTION_P_H
#define DASHBOARDCONNECTION_P_H

#include "httprequestparser.h"

#include <QtCore/QObject>

class DashboardServer;
class QTcpSocket;
class QTimer;

class DashboardConnection : public QObject
{
    Q_OBJECT
public:
    DashboardConnection(const DashboardServer *server, QTcpSocket *socket, QObject *parent);

private:
    void readAvailable();
    void finish();

    const DashboardServer *m_server;
    QTcpSocket *m_socket; // child
    QTimer *m_idle; // child
    QByteArray m_buffer;
    HttpRequestParser m_parser;
    bool m_closing = false;
};

#endif // DASHBOARDCONNECTION_P_H
