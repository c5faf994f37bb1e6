// 4. Memory of a backlog: records queued while the collector holds its
// answers; peak resident growth per queued record, beside the record's own
// text bytes. Each side runs in a fresh process of its own.
#include "benchhost.h"
#include "collectorprocess.h"
#include "faultproxy.h"
#include "figures.h"
#include "measure.h"
#include "qraplugin.h"

#include <QtCore/QProcess>

#include <cstdio>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

constexpr int kRecords = 100000;
constexpr int kRuns = 3;
constexpr int kChildTimeoutMs = 120000;
const char kResultTag[] = "backlog-result";

struct Growth
{
    double residentPerRecord = 0;
    double heapPerRecord = 0;
};

qint64 heapInUse()
{
    return qint64(mallinfo2().uordblks);
}

Growth runChild(const BenchContext &context, const QString &side)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(context.benchProgram, {QStringLiteral("--backlog-child"), side});
    if (!child.waitForFinished(kChildTimeoutMs)) {
        child.kill();
        child.waitForFinished();
        throw Measure::Failure(QStringLiteral("the backlog's %1 side did not finish").arg(side));
    }
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields.at(0) == kResultTag)
            return {fields.at(1).toDouble(), fields.at(2).toDouble()};
    }
    throw Measure::Failure(QStringLiteral("the backlog's %1 side measured nothing (exit %2)")
                               .arg(side)
                               .arg(child.exitCode()));
}

void printResult(qint64 residentBefore, qint64 heapBefore)
{
    const qint64 peak = Measure::peakResidentBytes();
    const qint64 heap = heapInUse();
    std::printf("%s %.1f %.1f\n", kResultTag, double(peak - residentBefore) / kRecords,
                double(heap - heapBefore) / kRecords);
    std::fflush(stdout);
}

// The texts alone: the records held by the host, in storage made beforehand.
int textsSide()
{
    std::vector<QraBag> records(kRecords);
    if (!Measure::resetPeakResident())
        return 1;
    const qint64 resident = Measure::residentBytes();
    const qint64 heap = heapInUse();
    for (int i = 0; i < kRecords; ++i)
        records[size_t(i)] = BenchHost::freshRecord(i);
    printResult(resident, heap);
    return 0;
}

int subjectSide(const BenchContext &context)
{
    CollectorProcess collector(context.collectorProgram,
                               context.workDir + QStringLiteral("/backlog.jsonl"),
                               context.keepRecords);
    collector.start();
    collector.pointTransportHere();
    // Every answer held back, in front of the real service.
    auto faults = std::make_unique<FaultProxy>();
    faults->setDelay(FaultProxy::Sink::Any, 600000);
    if (!faults->listen(collector.port()))
        return 1;
    qputenv("BREVANT_UA_URL", faults->url("/collect"));
    qputenv("BREVANT_GA4_URL", faults->url("/g/collect"));
    qputenv("BREVANT_BIGDATA_URL", faults->url("/bigdata"));
    // No transfer gives up while the backlog is measured.
    qputenv("BREVANT_TIMEOUT_MS", "600000");

    QraPlugin plugin;
    BenchHost::initPlugin(plugin);
    QraInterface *host = &plugin;
    // Both dealers are then stuck in their first request: the UA hit and the
    // document. Everything after it queues up.
    host->dataReport(BenchHost::freshRecord(-1), false);
    collector.waitForLines(2, 10000);

    if (!Measure::resetPeakResident())
        return 1;
    const qint64 resident = Measure::residentBytes();
    const qint64 heap = heapInUse();
    for (int i = 0; i < kRecords; ++i)
        host->dataReport(BenchHost::freshRecord(i), false);
    printResult(resident, heap);

    // Without the proxy the stuck requests fail at once, and the dealers
    // stop without waiting for the backlog.
    faults.reset();
    collector.kill();
    return 0;
}

} // namespace

int backlogChild(const BenchContext &context, const QString &side)
{
    try {
        if (side == QLatin1String("texts"))
            return textsSide();
        if (side == QLatin1String("subject"))
            return subjectSide(context);
    } catch (const Measure::Failure &failure) {
        std::fprintf(stderr, "backlog %s: %s\n", qPrintable(side), failure.what());
    }
    return 1;
}

QList<BenchRow> backlogFigure(const BenchContext &context)
{
    QVector<double> subject, texts, subjectHeap, textsHeap;
    for (int run = 0; run < kRuns; ++run) {
        const Growth s = runChild(context, QStringLiteral("subject"));
        const Growth t = runChild(context, QStringLiteral("texts"));
        subject.append(s.residentPerRecord);
        subjectHeap.append(s.heapPerRecord);
        texts.append(t.residentPerRecord);
        textsHeap.append(t.heapPerRecord);
    }

    BenchRow row;
    row.figure = QStringLiteral("4. backlog of %1, resident per record").arg(kRecords);
    row.unit = QStringLiteral("B");
    row.value = Measure::median(subject);
    row.baseline = Measure::median(texts);
    row.target = QStringLiteral("value - texts < 1024 B");
    row.met = row.value - row.baseline < 1024;
    std::printf("4. backlog: %.0f B resident per queued record, its texts %.0f B "
                "(heap: %.0f B and %.0f B; median of %d runs)\n",
                row.value, row.baseline, Measure::median(subjectHeap), Measure::median(textsHeap),
                kRuns);
    return {row};
}
