#ifndef QRACOLLECTOR_P_H
#define QRACOLLECTOR_P_H

#include "qracollector.h"

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QVector>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <atomic>
#include <memory>
#include <mutex>

class QTcpServer;
struct HttpRequest;

// What a connection does with a request once it has been recorded.
struct CollectorAnswer
{
    enum Kind { Respond, Close, Garbage };

    Kind kind = Respond;
    int status = 204;
    QByteArray body; // for statuses that carry one
    int delayMs = 0;
};

class QraCollectorPrivate
{
public:
    QraCollectorPrivate(QraCollector *q, const QraCollector::Options &options);

    bool loadTls();
    void accept(qintptr descriptor);
    // Builds, writes and signals the record, and says how to answer.
    CollectorAnswer record(const HttpRequest &request, int connection);
    void logBadRequest(int connection, const QByteArray &reason);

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
};

#endif // QRACOLLECTOR_P_H
