// The dashboard's listener, files and API, living in the dashboard's thread.
#ifndef DASHBOARDSERVER_P_H
#define DASHBOARDSERVER_P_H

#include "qradashboard.h"
#include "qrahttpdaemon.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtSql/QSqlDatabase>

#include <memory>

struct HttpRequest;
class DashboardApi;

using DashboardResponse = QraHttpDaemon::Response;

class DashboardServer : public QObject
{
    Q_OBJECT
public:
    explicit DashboardServer(const QraDashboard::Options &options);
    ~DashboardServer() override;

    // Both in the dashboard's thread, which the server lives and dies in.
    bool start(QString *error, quint16 *port);
    void stop();

    DashboardResponse respond(const HttpRequest &request) const;
    static DashboardResponse withCommonHeaders(DashboardResponse response);

private:
    struct File
    {
        QByteArray contentType;
        QByteArray body;
    };

    bool loadFiles(QString *error);
    bool loadTls(QString *error);
    bool openStore(QString *error);
    bool authorised(const HttpRequest &request) const;

    QraDashboard::Options m_options;
    QString m_connectionName;
    QHash<QByteArray, File> m_files; // by request path
    std::unique_ptr<DashboardApi> m_api;
    QraHttpDaemon::Shared m_shared;
    std::unique_ptr<QraHttpDaemon> m_listener;
    QByteArray m_certificatePem; // empty: plain HTTP
    QByteArray m_keyPem;
};

#endif // DASHBOARDSERVER_P_H
