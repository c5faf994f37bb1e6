// The receiving service's dashboard: a page and a JSON API on an address of
// their own, never the ingest port. It runs in a thread of its own with its
// own read connection to the store, so a slow query never holds up ingest.
#ifndef QRADASHBOARD_H
#define QRADASHBOARD_H

#include "qraservicestatus.h"
#include "qrawarehouse.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <memory>

class QThread;

class QraDashboard : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QHostAddress address = QHostAddress(QHostAddress::LocalHost);
        quint16 port = 0; // 0: any free one
        // Required by start() for an address that is not loopback; when set,
        // every request must carry it.
        QByteArray token;
        // The store to read, as given to --store (sqlite:PATH or postgresql://...).
        QString store;
        // The folder holding index.html, dashboard.js, dashboard.css and vendor/.
        QString webRoot;
        // Both set: serve HTTPS with this PEM certificate (chain) and key.
        QString certificateFile;
        QString keyFile;
        // The warehouse's lag for /api/status; empty without a warehouse.
        QraServiceStatus::WarehouseSource warehouseStatus;
        // With shards: the API reads this warehouse, the store only for the tail.
        QraWarehouse warehouse;
    };

    explicit QraDashboard(const Options &options, QObject *parent = nullptr);
    ~QraDashboard() override;

    // Opens the store connection and the listener; false with errorString() set.
    bool start();
    quint16 port() const;
    QString errorString() const;
    // http(s)://ADDRESS:PORT/ of the running dashboard.
    QString url() const;

    // Where the page's files are: QRA_DASHBOARD_WEB, else share/qra/dashboard
    // beside the program's bin/, else the build tree's copy.
    static QString defaultWebRoot();
    // "ADDR:PORT", "[V6]:PORT" or "PORT" (then 127.0.0.1); "localhost" is 127.0.0.1.
    static bool parseAddress(const QString &text, QHostAddress *address, quint16 *port);

private:
    Options m_options;
    std::unique_ptr<QThread> m_thread;
    quint16 m_port = 0; // both written once by the thread, before start() returns
    QString m_error;
};

#endif // QRADASHBOARD_H
