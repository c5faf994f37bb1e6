// 3. Throughput end to end: asynchronous records through both dealers to the
// collector, against a plain libcurl client sending the same requests from
// two threads on reused handles. The two sides run in pairs, each side first
// in every other pair, and the table takes the median of the pairs' ratios.
// Beside it, the CPU the big-data worker spends per record against the plain
// client's big-data thread: the cost of the dealer, its document and the
// transport over libcurl's own.
#include "benchhost.h"
#include "collectorprocess.h"
#include "figures.h"
#include "measure.h"
#include "plaincurlclient.h"
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qraplugin.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

constexpr int kRecords = 20000;
constexpr int kWarmUpRecords = 2000;
// One pair's ratio ranges over about +-0.1 on a shared machine: the median
// of 21 pairs is steady to about 0.02, that of 11 was not.
constexpr int kRuns = 21;
constexpr int kRunTimeoutMs = 120000;
// A run takes seconds: a millisecond's polling is 0.02 % of it.
constexpr int kPollUs = 1000;
// A worker holds at most Qradealer::MaxHeldRecords records and hands the rest
// to the spool (or drops them): the host stays a window behind that bound, so
// that the figure measures delivery, not the overflow. A quarter of the bound
// is still a tenth of a second of work ahead of each worker.
constexpr int kWindow = Qradealer::MaxHeldRecords / 4;

struct Run
{
    double recordsPerSecond = 0;
    int connections = 0;
    double bigDataCpuNs = 0; // per record, in the thread that sends the documents
};

// The Linux thread id of the thread an object lives in.
qint64 tidOf(QObject *object)
{
    qint64 tid = -1;
    QMetaObject::invokeMethod(
        object, [&tid] { tid = Measure::currentTid(); }, Qt::BlockingQueuedConnection);
    if (tid < 0)
        throw Measure::Failure(QStringLiteral("the big-data worker's thread is not there"));
    return tid;
}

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
        const qint64 worker = tidOf(plugin.kelvaroDealer());

        const qint64 workerCpu = Measure::taskCpuNs(worker);
        const qint64 start = Measure::wallNs();
        const quint64 googleBefore = plugin.googleDealer()->queuedCount();
        const quint64 kelvaroBefore = plugin.kelvaroDealer()->queuedCount();
        const auto deadline = Qradealer::Clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
        for (int i = 0; i < records; ++i) {
            if (i >= kWindow && i % kWindow == 0) {
                const quint64 done = quint64(i - kWindow);
                if (!plugin.googleDealer()->waitForQueued(googleBefore + done, deadline)
                    || !plugin.kelvaroDealer()->waitForQueued(kelvaroBefore + done, deadline))
                    throw Measure::Failure(QStringLiteral("the workers fell behind for good"));
            }
            host->dataReport(record, false);
        }
        collector.waitForLines(3 * qint64(records), kRunTimeoutMs, kPollUs);
        const qint64 spent = Measure::wallNs() - start;
        const qint64 workerSpent = Measure::taskCpuNs(worker) - workerCpu;
        if (workerCpu < 0 || workerSpent < 0)
            throw Measure::Failure(QStringLiteral("no CPU time of the big-data worker"));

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
        return {records * 1e9 / double(spent), collector.connectionCount(),
                double(workerSpent) / records};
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
        qint64 kelvaroCpu = 0; // read after the join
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
            const qint64 cpu = Measure::threadCpuNs();
            for (int i = 0; i < records && !abandoned; ++i) {
                if (!client.post(bigData))
                    ++failures;
            }
            kelvaroCpu = Measure::threadCpuNs() - cpu;
        };
        std::thread googleThread(google);
        std::thread kelvaroThread(kelvaro);
        const qint64 start = Measure::wallNs();
        go.set_value();
        qint64 spent = 0;
        try {
            collector.waitForLines(3 * qint64(records), kRunTimeoutMs, kPollUs);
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
        return {records * 1e9 / double(spent), collector.connectionCount(),
                double(kelvaroCpu) / records};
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

    QVector<double> subject, plain, rateRatios;
    QVector<double> subjectCpu, plainCpu, cpuRatios;
    int mostConnections = 0;
    int plainConnections = 0;
    for (int run = 0; run < kRuns; ++run) {
        // By turns first: what one run leaves behind (the collector's record
        // file still being written out, a warm or cold cache) must not always
        // fall on the same side.
        Run s;
        Run p;
        if (run % 2 == 0) {
            s = runs.subject(kRecords);
            p = runs.plain(kRecords);
        } else {
            p = runs.plain(kRecords);
            s = runs.subject(kRecords);
        }
        subject.append(s.recordsPerSecond);
        plain.append(p.recordsPerSecond);
        rateRatios.append(s.recordsPerSecond / p.recordsPerSecond);
        subjectCpu.append(s.bigDataCpuNs);
        plainCpu.append(p.bigDataCpuNs);
        cpuRatios.append(p.bigDataCpuNs > 0 ? s.bigDataCpuNs / p.bigDataCpuNs : 0);
        mostConnections = std::max(mostConnections, s.connections);
        plainConnections = std::max(plainConnections, p.connections);
        std::printf("3. run %d: plug-in %.0f records/s over %d connections, plain libcurl "
                    "%.0f records/s over %d (ratio %.3f); big-data thread %.1f us CPU a record, "
                    "plain %.1f us\n",
                    run + 1, s.recordsPerSecond, s.connections, p.recordsPerSecond, p.connections,
                    rateRatios.last(), s.bigDataCpuNs / 1000, p.bigDataCpuNs / 1000);
    }

    BenchRow rate;
    rate.figure = QStringLiteral("3. throughput, %1 records").arg(kRecords);
    rate.unit = QStringLiteral("rec/s");
    rate.value = Measure::median(subject);
    rate.baseline = Measure::median(plain);
    rate.runRatio = Measure::median(rateRatios);
    rate.target = QStringLiteral("median run ratio >= 0.97");
    rate.met = rate.ratio() >= 0.97;
    BenchRow cpu;
    cpu.figure = QStringLiteral("3. big-data worker CPU per record");
    cpu.unit = QStringLiteral("us");
    cpu.value = Measure::median(subjectCpu) / 1000;
    cpu.baseline = Measure::median(plainCpu) / 1000;
    cpu.runRatio = Measure::median(cpuRatios);
    cpu.target = QStringLiteral("median run ratio <= 1.10");
    cpu.met = cpu.ratio() <= 1.10;
    BenchRow connections;
    connections.figure = QStringLiteral("3. connections the collector saw");
    connections.value = mostConnections;
    connections.baseline = plainConnections;
    connections.target = QStringLiteral("2, one per dealer thread");
    connections.met = mostConnections == 2;
    return {rate, cpu, connections};
}
