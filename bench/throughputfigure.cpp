// 3. Throughput end to end: asynchronous records through both dealers to the
// collector, against a plain libcurl client sending the same requests from
// two threads on reused handles.
#include "benchhost.h"
#include "collectorprocess.h"
#include "figures.h"
#include "measure.h"
#include "plaincurlclient.h"
#include "qraplugin.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

constexpr int kRecords = 20000;
constexpr int kWarmUpRecords = 2000;
constexpr int kRuns = 5;
constexpr int kRunTimeoutMs = 120000;

struct Run
{
    double recordsPerSecond = 0;
    int connections = 0;
};

struct Captured
{
    QJsonObject ua;
    QJsonObject ga4;
    QJsonObject bigData;
};

class ThroughputRuns
{
public:
    explicit ThroughputRuns(const BenchContext &context)
        : mContext(context)
    { }

    Run subject(int records)
    {
        CollectorProcess collector(mContext.collectorProgram, nextFile(), mContext.keepRecords);
        collector.start();
        collector.pointTransportHere();
        QraPlugin plugin;
        BenchHost::initPlugin(plugin);
        QraInterface *host = &plugin;
        const QraBag record = BenchHost::typicalRecord();

        const qint64 start = Measure::wallNs();
        for (int i = 0; i < records; ++i)
            host->dataReport(record, false);
        collector.waitForLines(3 * qint64(records), kRunTimeoutMs);
        const qint64 spent = Measure::wallNs() - start;

        if (mCaptured.ua.isEmpty()) {
            // The plain client repeats the plug-in's requests, as the collector saw them.
            for (const QJsonObject &r : collector.records()) {
                const QString sink = r.value(QLatin1String("sink")).toString();
                if (sink == QLatin1String("ua"))
                    mCaptured.ua = r;
                else if (sink == QLatin1String("ga4"))
                    mCaptured.ga4 = r;
                else
                    mCaptured.bigData = r;
            }
        }
        return {records * 1e9 / double(spent), collector.connectionCount()};
    }

    Run plain(int records)
    {
        if (mCaptured.ua.isEmpty() || mCaptured.ga4.isEmpty() || mCaptured.bigData.isEmpty())
            throw Measure::Failure(QStringLiteral("no requests of the plug-in to repeat"));
        CollectorProcess collector(mContext.collectorProgram, nextFile(), mContext.keepRecords);
        collector.start();
        const PreparedRequest ua = PreparedRequest::fromRecord(mCaptured.ua, collector.baseUrl());
        const PreparedRequest ga4 = PreparedRequest::fromRecord(mCaptured.ga4, collector.baseUrl());
        const PreparedRequest bigData
            = PreparedRequest::fromRecord(mCaptured.bigData, collector.baseUrl());

        // Both threads wait for the start, as the dealers' threads wait for work.
        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        std::atomic<int> failures {0};
        std::atomic<bool> abandoned {false};
        const auto google = [&] {
            PlainCurlClient client;
            started.wait();
            for (int i = 0; i < records && !abandoned; ++i) {
                if (!client.post(ua))
                    ++failures;
                if (!client.post(ga4))
                    ++failures;
            }
        };
        const auto kelvaro = [&] {
            PlainCurlClient client;
            started.wait();
            for (int i = 0; i < records && !abandoned; ++i) {
                if (!client.post(bigData))
                    ++failures;
            }
        };
        std::thread googleThread(google);
        std::thread kelvaroThread(kelvaro);
        const qint64 start = Measure::wallNs();
        go.set_value();
        qint64 spent = 0;
        try {
            collector.waitForLines(3 * qint64(records), kRunTimeoutMs);
            spent = Measure::wallNs() - start;
        } catch (...) {
            abandoned = true;
            collector.kill(); // ends the requests under way at once
            googleThread.join();
            kelvaroThread.join();
            throw;
        }
        googleThread.join();
        kelvaroThread.join();
        if (failures > 0)
            throw Measure::Failure(
                QStringLiteral("%1 requests of the plain client failed").arg(failures.load()));
        return {records * 1e9 / double(spent), collector.connectionCount()};
    }

private:
    QString nextFile()
    {
        return mContext.workDir + QStringLiteral("/throughput-%1.jsonl").arg(++mFiles);
    }

    const BenchContext &mContext;
    Captured mCaptured;
    int mFiles = 0;
};

} // namespace

QList<BenchRow> throughputFigure(const BenchContext &context)
{
    ThroughputRuns runs(context);
    runs.subject(kWarmUpRecords);
    runs.plain(kWarmUpRecords);

    QVector<double> subject, plain;
    int mostConnections = 0;
    int plainConnections = 0;
    for (int run = 0; run < kRuns; ++run) {
        const Run s = runs.subject(kRecords);
        const Run p = runs.plain(kRecords);
        subject.append(s.recordsPerSecond);
        plain.append(p.recordsPerSecond);
        mostConnections = std::max(mostConnections, s.connections);
        plainConnections = std::max(plainConnections, p.connections);
        std::printf("3. run %d: plug-in %.0f records/s over %d connections, plain libcurl "
                    "%.0f records/s over %d\n",
                    run + 1, s.recordsPerSecond, s.connections, p.recordsPerSecond, p.connections);
    }

    BenchRow rate;
    rate.figure = QStringLiteral("3. throughput, %1 records").arg(kRecords);
    rate.unit = QStringLiteral("rec/s");
    rate.value = Measure::median(subject);
    rate.baseline = Measure::median(plain);
    rate.target = QStringLiteral("ratio >= 0.85");
    rate.met = rate.ratio() >= 0.85;
    BenchRow connections;
    connections.figure = QStringLiteral("3. connections the collector saw");
    connections.value = mostConnections;
    connections.baseline = plainConnections;
    connections.target = QStringLiteral("2, one per dealer thread");
    connections.met = mostConnections == 2;
    return {rate, connections};
}
