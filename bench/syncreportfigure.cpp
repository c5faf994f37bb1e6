// 2. Host cost of a synchronous report against the collector, against its
// floor: libcurl itself sending the same three requests on warm handles, after
// the cheapest network test that answers the same question (one netlink link
// dump and one route query), since every synchronous report tests the
// network afresh.
//
// Besides the two sides of the figure, the same rounds time the report with
// the network test replaced by a constant, and the plug-in's network test
// alone against Qt's enumeration of the interfaces, which it once was.
#include "benchhost.h"
#include "collectorprocess.h"
#include "figures.h"
#include "floornetworktest.h"
#include "measure.h"
#include "plaincurlclient.h"
#include "qraplugin.h"

#include <cstdio>
#include <functional>
#include <iterator>

namespace {

constexpr int kWarmUp = 20;
constexpr int kBatch = 100;
constexpr int kRounds = 9;
constexpr qint64 kBatchLimitNs = 60 * qint64(1000000000);

bool networkUp()
{
    return true;
}

// The last request of a sink among the collector's records.
QJsonObject lastOf(const QList<QJsonObject> &records, const char *sink)
{
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        if (it->value(QLatin1String("sink")).toString() == QLatin1String(sink))
            return *it;
    }
    throw Measure::Failure(
        QStringLiteral("the collector saw no %1 request").arg(QLatin1String(sink)));
}

// Wall and CPU time per call of one side, a sample per round.
struct Side
{
    std::function<void()> call;
    QVector<double> wallNs;
    QVector<double> cpuNs;

    void measure()
    {
        const qint64 wall = Measure::wallNs();
        const qint64 cpu = Measure::threadCpuNs();
        for (int i = 0; i < kBatch; ++i) {
            call();
            // A collector that stopped answering makes every call wait for the
            // transport's timeouts.
            if (Measure::wallNs() - wall > kBatchLimitNs)
                throw Measure::Failure(QStringLiteral("the synchronous reports stall"));
        }
        cpuNs.append(double(Measure::threadCpuNs() - cpu) / kBatch);
        wallNs.append(double(Measure::wallNs() - wall) / kBatch);
    }
    double wallUs() const { return Measure::median(wallNs) / 1000; }
    double cpuUs() const { return Measure::median(cpuNs) / 1000; }
};

} // namespace

QList<BenchRow> syncReportFigure(const BenchContext &context)
{
    CollectorProcess collector(context.collectorProgram,
                               context.workDir + QStringLiteral("/sync.jsonl"),
                               context.keepRecords);
    collector.start();
    collector.pointTransportHere();

    QraPlugin plugin;
    BenchHost::initPlugin(plugin);
    QraInterface *host = &plugin;
    const bool realProbe = plugin.networkAccessible();
    const QraPlugin::NetworkTest probe = realProbe ? nullptr : &networkUp;
    QraPlugin::setNetworkTestForTesting(probe);
    const QraBag record = BenchHost::typicalRecord();

    // A synchronous report returns after its answers came, and the collector
    // writes a line before it answers: so the lines are there on return.
    qint64 requests = 0;
    const auto report = [&] {
        host->dataReport(record, true);
        requests += 3;
    };
    for (int i = 0; i < kWarmUp; ++i) {
        report();
        if (collector.lineCount() != requests)
            throw Measure::Failure(QStringLiteral("a synchronous report was not sent in the "
                                                  "caller's thread"));
    }

    const QList<QJsonObject> records = collector.records();
    const PreparedRequest ua
        = PreparedRequest::fromRecord(lastOf(records, "ua"), collector.baseUrl());
    const PreparedRequest ga4
        = PreparedRequest::fromRecord(lastOf(records, "ga4"), collector.baseUrl());
    const PreparedRequest bigData
        = PreparedRequest::fromRecord(lastOf(records, "bigdata"), collector.baseUrl());
    // One handle per transport object: Google Analytics' two hits share one.
    PlainCurlClient googleClient;
    PlainCurlClient kelvaroClient;
    bool sent = true;
    bool floorVerdict = false;
    const auto plain = [&] {
        floorVerdict = floorNetworkTest();
        sent = googleClient.post(ua) && sent;
        sent = googleClient.post(ga4) && sent;
        sent = kelvaroClient.post(bigData) && sent;
        requests += 3;
    };
    for (int i = 0; i < kWarmUp; ++i)
        plain();
    if (!sent)
        throw Measure::Failure(QStringLiteral("the plain client's requests failed"));

    Side subject {report, {}, {}};
    Side baseline {plain, {}, {}};
    Side withoutProbe {[&] {
                           QraPlugin::setNetworkTestForTesting(&networkUp);
                           report();
                           QraPlugin::setNetworkTestForTesting(probe);
                       },
                       {},
                       {}};
    Side probeAlone {[&] { plugin.networkAccessible(); }, {}, {}};
    Side qtEnumeration {[] { qtEnumerationTest(); }, {}, {}};
    Side *const sides[] = {&subject, &baseline, &withoutProbe, &probeAlone, &qtEnumeration};
    const int count = int(std::size(sides));
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts with another side, so that a drift favours none.
        for (int i = 0; i < count; ++i)
            sides[(round + i) % count]->measure();
    }
    QraPlugin::setNetworkTestForTesting(nullptr);
    if (!sent || collector.lineCount() != requests)
        throw Measure::Failure(QStringLiteral("requests went missing during the measurement"));

    BenchRow wall;
    wall.figure = QStringLiteral("2. sync report, host blocked per call");
    wall.unit = QStringLiteral("us");
    wall.value = subject.wallUs();
    wall.baseline = baseline.wallUs();
    wall.target = QStringLiteral("ratio <= 1.15");
    wall.met = wall.ratio() <= 1.15;
    BenchRow cpu = wall;
    cpu.figure = QStringLiteral("2. sync report, host CPU per call");
    cpu.value = subject.cpuUs();
    cpu.baseline = baseline.cpuUs();
    cpu.target = QStringLiteral("ratio <= 1.25");
    cpu.met = cpu.ratio() <= 1.25;
    BenchRow test = wall;
    test.figure = QStringLiteral("2. network test alone vs Qt's enumeration");
    test.value = probeAlone.wallUs();
    test.baseline = qtEnumeration.wallUs();
    test.target = QStringLiteral("ratio <= 0.5");
    test.met = test.ratio() <= 0.5;
    std::printf("2. sync report: %.1f us blocked (%.1f us CPU) per call, plain libcurl after the "
                "floor's network test %.1f us (%.1f us CPU); network test: %s, the floor's "
                "answered %s (median of %d rounds of %d calls)\n",
                wall.value, cpu.value, wall.baseline, cpu.baseline,
                realProbe ? "the real one" : "a constant, the real one answered false",
                floorVerdict ? "true" : "false", kRounds, kBatch);
    std::printf("2. network test alone: the plug-in's %.1f us (%.1f us CPU), Qt's enumeration "
                "%.1f us (%.1f us CPU), ratio %.3f\n",
                probeAlone.wallUs(), probeAlone.cpuUs(), qtEnumeration.wallUs(),
                qtEnumeration.cpuUs(), probeAlone.wallUs() / qtEnumeration.wallUs());
    std::printf("2. where it goes: the report with the test replaced by a constant %.1f us "
                "(%.1f us CPU), ratios %.3f and %.3f to the floor\n",
                withoutProbe.wallUs(), withoutProbe.cpuUs(), withoutProbe.wallUs() / wall.baseline,
                withoutProbe.cpuUs() / cpu.baseline);
    return {wall, cpu, test};
}
