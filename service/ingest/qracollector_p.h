#ifndef QRACOLLECTOR_P_H
#define QRACOLLECTOR_P_H

#include "qracollector.h"

#include "collectoriothread_p.h"
#include "collectorrecord.h"
#include "httprequest.h"
#include "qrahttpdaemon.h"
#include "qrapseudonymiser.h"
#include "qrastorewriter.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QVector>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class QraCollectorPrivate
{
public:
    // What a 503 of the store asks the client to wait.
    static constexpr int StoreRetryAfterSeconds = 5;

    QraCollectorPrivate(QraCollector *q, const QraCollector::Options &options);
    ~QraCollectorPrivate();

    bool loadTls();
    bool openStore();
    bool startIoThreads();
    void shutDown();
    // In the listener's thread. Says how to answer the request of `exchange`
    // and, unless the store has yet to take it, writes and signals its record.
    CollectorAnswer record(CollectorIoThread *io, const HttpRequest &request, quint64 exchange,
                           int number);
    // status 0: the connection was closed unanswered.
    void logBadRequest(int connection, const QByteArray &reason, int status = 400);
    void storeFinished(CollectorIoThread *io, const QVector<QraStoreWriter::Result> &results);

    QraCollector *const q;
    const QraCollector::Options options;
    std::unique_ptr<QFile> output; // written under outputMutex
    std::mutex outputMutex;
    QByteArray certificatePem; // both empty: plain HTTP
    QByteArray keyPem;
    bool https = false;
    std::atomic<quint16> port {0};
    QString errorString;
    std::atomic<qint64> sequence {0};
    QraHttpDaemon::Shared http; // the listeners' connection numbers and buffer bound

    // The first one runs in the collector's thread when there is one only.
    std::vector<std::unique_ptr<CollectorIoThread>> ioThreads;
    std::unique_ptr<QraStoreWriter> writer;
    QraPseudonymiser pseudonymiser; // read-only once loaded

private:
    void emitRecord(const HttpRequest &request, const CollectorRecord::Fields &fields);
    void writeRecords(const QByteArray &lines);
    // The readable line and the signal of a record already written.
    void announce(const HttpRequest &request, const CollectorRecord::Fields &fields,
                  const QByteArray &line);
};

#endif // QRACOLLECTOR_P_H
