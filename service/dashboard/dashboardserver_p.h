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
class DashboardReaders;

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

    // What a request gets that no reader needs to answer: a refusal or one
    // of the page's files; false for an API request, which a reader answers.
    bool respond(const HttpRequest &request, DashboardResponse *response) const;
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
    // Status 0: an API request.
    DashboardResponse refusalOrFile(const HttpRequest &request) const;
    void answerLater(const HttpRequest &request, quint64 exchange);

    QraDashboard::Options m_options;
    QString m_connectionName; // the readers' connections add their number
    QHash<QByteArray, File> m_files; // by request path
    std::unique_ptr<DashboardReaders> m_readers;
    QraHttpDaemon::Shared m_shared;
    std::unique_ptr<QraHttpDaemon> m_listener;
    QByteArray m_certificatePem; // empty: plain HTTP
    QByteArray m_keyPem;
};

#endif // DASHBOARDSERVER_P_H
