// The dashboard's listener, files and API, living in the dashboard's thread.
#ifndef DASHBOARDSERVER_P_H
#define DASHBOARDSERVER_P_H

#include "qradashboard.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtSql/QSqlDatabase>

#include <memory>

struct HttpRequest;
class DashboardApi;
class QTcpServer;

struct DashboardResponse
{
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QVector<QPair<QByteArray, QByteArray>> headers; // besides the common ones
};

class DashboardServer : public QObject
{
    friend class DashboardListener;
    Q_OBJECT
public:
    explicit DashboardServer(const QraDashboard::Options &options);
    ~DashboardServer() override;

    // Both in the dashboard's thread, which the server lives and dies in.
    bool start(QString *error, quint16 *port);
    void stop();

    DashboardResponse respond(const HttpRequest &request) const;

private:
    struct File
    {
        QByteArray contentType;
        QByteArray body;
    };

    bool loadFiles(QString *error);
    bool loadTls(QString *error);
    void accept(qintptr descriptor);
    bool openStore(QString *error);
    bool authorised(const HttpRequest &request) const;

    QraDashboard::Options m_options;
    QString m_connectionName;
    QHash<QByteArray, File> m_files; // by request path
    std::unique_ptr<DashboardApi> m_api;
    QTcpServer *m_listener = nullptr; // child
    QList<QSslCertificate> m_certificates; // empty: plain HTTP
    QSslKey m_key;
};

#endif // DASHBOARDSERVER_P_H
