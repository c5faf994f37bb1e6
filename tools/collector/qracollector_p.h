#ifndef QRACOLLECTOR_P_H
#define QRACOLLECTOR_P_H

#include "qracollector.h"

#include "collectorrecord.h"
#include "httprequestparser.h"
#include "qrapseudonymiser.h"
#include "qrastorewriter.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QVector>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <atomic>
#include <memory>
#include <mutex>

class CollectorConnection;
class QSocketNotifier;
class QTcpServer;

// What a connection does with a request once it has been recorded.
struct CollectorAnswer
{
    enum Kind { Respond, Close, Garbage };

    Kind kind = Respond;
    int status = 204;
    QByteArray body; // for statuses that carry one
    int delayMs = 0;
    int retryAfterSeconds = 0; // a Retry-After header when positive
    quint64 storeTicket = 0; // non-zero: answered once the store has the request
};

class QraCollectorPrivate
{
public:
    // What a 503 of the store asks the client to wait.
    static constexpr int StoreRetryAfterSeconds = 5;

    QraCollectorPrivate(QraCollector *q, const QraCollector::Options &options);
    ~QraCollectorPrivate();

    bool loadTls();
    bool openStore();
    void accept(qintptr descriptor);
    // Says how to answer and, unless the store has yet to take the request,
    // writes and signals its record.
    CollectorAnswer record(const HttpRequest &request, CollectorConnection *connection, int number);
    void logBadRequest(int connection, const QByteArray &reason);
    void storeFinished(const QVector<QraStoreWriter::Result> &results);
    void takeStoreResults();

    QraCollector *const q;
    const QraCollector::Options options;
    QTcpServer *server = nullptr; // child of q, so it follows q into its thread
    std::unique_ptr<QFile> output;
    QList<QSslCertificate> certificates;
    QSslKey key;
    bool https = false;
    std::atomic<quint16> port {0};
    QString errorString;
    int connections = 0;
    qint64 sequence = 0;
    qint64 bufferedBytes = 0; // all connections' request bytes

    // Requests that wait for their commit, by ticket.
    struct PendingStore
    {
        QPointer<CollectorConnection> connection;
        HttpRequest request;
        CollectorRecord::Fields fields;
        CollectorAnswer answer;
    };
    std::unique_ptr<QraStoreWriter> writer;
    QraPseudonymiser pseudonymiser;
    QHash<quint64, PendingStore> pending;
    quint64 nextTicket = 0;
    // The writer's answers, handed over under our own lock; a byte in the
    // pipe wakes the collector's thread for them.
    std::mutex resultMutex;
    QVector<QraStoreWriter::Result> results;
    int wakePipe[2] = {-1, -1};
    QSocketNotifier *wakeNotifier = nullptr; // child of q, goes before the pipe

    struct FailStep
    {
        int status;
        int count;
    };
    static constexpr int SinkCount = 4;
    // Set from any thread, read by the collector's: guarded by faultMutex, a
    // pthread mutex so that ThreadSanitizer sees it (QMutex locks inside the
    // uninstrumented QtCore when contended).
    std::mutex faultMutex;
    QVector<FailStep> fails[SinkCount];
    int closes[SinkCount] = {};
    int garbage[SinkCount] = {};
    int delays[SinkCount] = {-1, -1, -1, -1};

private:
    CollectorAnswer takeFault(QraCollector::Sink sink);
    void emitRecord(const HttpRequest &request, const CollectorRecord::Fields &fields,
                    const CollectorAnswer &answer);
};

#endif // QRACOLLECTOR_P_H
