// The receiving service's ingest: an HTTP/1.1 listener that answers
// Universal Analytics, GA4 and big-data uploads, stores them when given a
// store and records every request as a JSON line.
#ifndef QRACOLLECTOR_H
#define QRACOLLECTOR_H

#include "qraservicestatus.h"

#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

class QraCollectorPrivate;

class QraCollector : public QObject
{
    Q_OBJECT
public:
    enum class Sink { Ua, Ga4, Bigdata };
    Q_ENUM(Sink)

    struct Options
    {
        // Both set: serve HTTPS with this PEM certificate (chain) and key.
        QString certificateFile;
        QString keyFile;
        // Where the JSON lines go: empty for nowhere, "-" for standard output.
        QString outputFile;
        // A readable line per request on standard error.
        bool logRequests = false;

        // A connection that neither sends nor takes a byte for idleTimeoutMs
        // (counted in whole seconds by the HTTP library) is closed; so is one
        // whose body is not complete requestTimeoutMs after its head. Neither
        // runs while the collector owes the answer.
        int idleTimeoutMs = 30 * 1000;
        int requestTimeoutMs = 60 * 1000;
        // What the bodies being read may hold together; a request that would
        // go past it gets 503 at its head (a chunked one loses its
        // connection), except small ones, which have a reserve of an eighth.
        qint64 maxBufferedBytes = qint64(256) * 1024 * 1024;
        // Threads that read and answer the connections (at most 64), each with
        // a listener of its own on the one port. With one, everything runs in
        // the collector's own thread; with more, requestRecorded is emitted
        // from theirs.
        int ioThreads = 1;

        // Where documents and hits are stored ("sqlite:PATH" or
        // "postgresql://..."), empty for nowhere. A stored request is
        // answered once its transaction has committed; 503 with Retry-After
        // while the database cannot take it.
        QString store;
        int retentionDays = 0; // 0: keep everything
        int retentionIntervalMs = 3600 * 1000;
        // What a document must also meet to be deleted by the retention.
        QString documentRetentionCondition;
        // Store and write (in the JSON lines too) e-mail and phone as keyed
        // hashes, the key read from (or made in) secretFile.
        bool pseudonymise = false;
        QString secretFile;
        // The warehouse's lag, for GET /status (and the dashboard's
        // /api/status); empty without a warehouse.
        QraServiceStatus::WarehouseSource warehouseStatus;
        // Where listen() binds: loopback unless a service is meant to be
        // reached from elsewhere (behind a load balancer, say).
        QString address = QStringLiteral("127.0.0.1");
    };

    explicit QraCollector(QObject *parent = nullptr);
    explicit QraCollector(const Options &options, QObject *parent = nullptr);
    ~QraCollector() override;

    // On Options::address (127.0.0.1 by default); 0 picks a free port. Call it in the thread the
    // collector lives in (from elsewhere: a blocking queued invocation).
    Q_INVOKABLE bool listen(quint16 port = 0);
    quint16 port() const; // any thread; 0 until listening
    QString errorString() const;

    static QString sinkName(Sink sink);

Q_SIGNALS:
    // Once per request, as soon as it has been read completely.
    void requestRecorded(const QJsonObject &record);

private:
    friend class QraCollectorPrivate;
    std::unique_ptr<QraCollectorPrivate> d;
};

#endif // QRACOLLECTOR_H
