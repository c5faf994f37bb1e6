// 8. Delivery and the user's say, each against the same work without it:
// - a failing big-data call with the spool on against off: the spool may add
//   a fifth and one durable write (the document's file and its folder synced);
// - the replay of a spool of 200 documents against sending them directly:
//   one at a time, at the service's pace, with no pause between them;
// - flush() of 1,000 queued records against the time their sends take;
// - the host's CPU per asynchronous report with the audit log on against off.
#include "benchhost.h"
#include "collectorprocess.h"
#include "exportcontrol.h"
#include "exportobj.h"
#include "figures.h"
#include "measure.h"
#include "qraplugin.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kSpoolRounds = 9;
constexpr int kSpoolCalls = 20;
constexpr int kReplayEntries = 200;
constexpr int kReplayRounds = 5;
constexpr int kFlushRecords = 1000;
constexpr int kFlushRuns = 5;
constexpr int kFlushTimeoutMs = 120000;
constexpr int kAuditBurst = 500;
constexpr int kAuditRounds = 15;
constexpr int kWaitTimeoutMs = 60000;

// A loopback port bound but not listening: a connection to it is refused
// at once, the cheapest failure a spool keeps.
class RefusingPort
{
public:
    RefusingPort()
        : mFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(mFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw Measure::Failure(QStringLiteral("no loopback port to refuse on"));
        mPort = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(mFd); }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    quint16 port() const { return mPort; }

private:
    int mFd = -1;
    quint16 mPort = 0;
};

struct ExportObjDeleter
{
    void operator()(ExportObj *object) const { DestroyExportObj(object); }
};
using Transport = std::unique_ptr<ExportObj, ExportObjDeleter>;

// A transport object made with the spool set as given (the object reads the
// setting when it is made).
Transport transportWithSpool(const QString &spoolDir)
{
    if (spoolDir.isEmpty()) {
        qputenv("BREVANT_SPOOL", "off");
        qunsetenv("BREVANT_SPOOL_DIR");
    } else {
        qunsetenv("BREVANT_SPOOL");
        qputenv("BREVANT_SPOOL_DIR", QFile::encodeName(spoolDir));
    }
    Transport transport(CreateExportObj());
    qunsetenv("BREVANT_SPOOL");
    qunsetenv("BREVANT_SPOOL_DIR");
    if (!transport)
        throw Measure::Failure(QStringLiteral("no transport object"));
    return transport;
}

// One file of `bytes` made durable: written, fsync'ed, renamed into place and
// its folder fsync'ed, as a spool entry is; then removed, outside the timing.
double oneFsyncNs(const QString &dir, int bytes)
{
    const QByteArray temp = QFile::encodeName(dir + QStringLiteral("/fsync-floor.tmp"));
    const QByteArray final = QFile::encodeName(dir + QStringLiteral("/fsync-floor"));
    const std::string content(size_t(bytes), 'x');
    const qint64 start = Measure::wallNs();
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == bytes && ::fsync(fd) == 0;
    ok = fd >= 0 && ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), final.constData()) == 0;
    const int folder
        = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0)
        ::close(folder);
    const qint64 spent = Measure::wallNs() - start;
    ::unlink(temp.constData());
    ::unlink(final.constData());
    if (!ok)
        throw Measure::Failure(QStringLiteral("cannot write a file in %1").arg(dir));
    return double(spent);
}

// Each call a document of its own: the transport keeps one entry for the
// attempts of one document, and the figure is about a document's first.
double failingCallNs(ExportObj *transport, int &serial)
{
    const QByteArray document
        = QByteArrayLiteral("{\"actions\":{\"core_func_name\":null,\"event_action\":\"Save\","
                            "\"event_category\":\"Export\",\"event_label1\":\"")
        + QByteArray::number(++serial)
        + QByteArrayLiteral("\",\"event_type\":\"event\",\"func_step\":null,"
                            "\"key_point\":null},\"brand\":\"PC\"}");
    const qint64 start = Measure::wallNs();
    if (transport->sendBigData(document.constData()) == 0)
        throw Measure::Failure(QStringLiteral("a refused big-data call succeeded"));
    return double(Measure::wallNs() - start);
}

QByteArray replayDocument(int round, int i)
{
    return QByteArrayLiteral(
               "{\"actions\":{\"event_action\":\"Save\",\"event_category\":\"Export\","
               "\"event_label1\":\"")
        + QByteArray::number(round) + '-' + QByteArray::number(i)
        + QByteArrayLiteral("\",\"event_type\":\"event\"},\"brand\":\"PC\"}");
}

// One round: documents spooled while the port refuses, then a collector on
// that port; answers the nanoseconds the replay takes to drain the spool and
// those the same documents take sent directly, one by one.
std::pair<double, double> replayRound(const BenchContext &context, int round)
{
    const QString spoolDir = context.workDir + QStringLiteral("/replay-%1").arg(round);
    QDir(spoolDir).removeRecursively();
    quint16 port = 0;
    {
        const RefusingPort refusing;
        port = refusing.port();
        qputenv("BREVANT_BIGDATA_URL",
                QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(port)
                    + QByteArrayLiteral("/bigdata"));
        // A thread of its own: its last document's entry is left to the
        // replay when the thread ends.
        std::thread writer([&] {
            const Transport spooling = transportWithSpool(spoolDir);
            for (int i = 0; i < kReplayEntries; ++i)
                spooling->sendBigData(replayDocument(round, i).constData());
        });
        writer.join();
    }
    if (QDir(spoolDir).entryList(QDir::Files).size() != kReplayEntries)
        throw Measure::Failure(QStringLiteral("the spool did not keep every document"));

    CollectorProcess collector(context.collectorProgram,
                               context.workDir + QStringLiteral("/replay-%1.jsonl").arg(round),
                               context.keepRecords);
    collector.start({QStringLiteral("--port"), QString::number(port)});
    if (collector.port() != port)
        throw Measure::Failure(QStringLiteral("the collector is not on the spooled port"));
    collector.pointTransportHere();
    qint64 lines = 0;
    const auto replay = [&] {
        const qint64 start = Measure::wallNs();
        const Transport replaying = transportWithSpool(spoolDir);
        lines += kReplayEntries;
        collector.waitForLines(lines, kWaitTimeoutMs, 1000);
        return double(Measure::wallNs() - start);
    };
    const auto direct = [&] {
        const Transport sending = transportWithSpool(QString());
        const qint64 start = Measure::wallNs();
        for (int i = 0; i < kReplayEntries; ++i) {
            if (sending->sendBigData(replayDocument(round, kReplayEntries + i).constData()) != 0)
                throw Measure::Failure(QStringLiteral("a direct send failed"));
        }
        const double spent = double(Measure::wallNs() - start);
        lines += kReplayEntries;
        collector.waitForLines(lines, kWaitTimeoutMs);
        return spent;
    };
    double replayNs = 0;
    double directNs = 0;
    if (round % 2 == 0) {
        replayNs = replay();
        directNs = direct();
    } else {
        directNs = direct();
        replayNs = replay();
    }
    QDir(spoolDir).removeRecursively();
    return {replayNs, directNs};
}

BenchRow replayRow(const BenchContext &context)
{
    const QByteArray savedUrl = qgetenv("BREVANT_BIGDATA_URL");
    QVector<double> replayNs, directNs, ratios;
    replayRound(context, 0);
    for (int round = 1; round <= kReplayRounds; ++round) {
        const auto [replay, direct] = replayRound(context, round);
        replayNs.append(replay);
        directNs.append(direct);
        ratios.append(replay / direct);
    }
    qputenv("BREVANT_BIGDATA_URL", savedUrl);

    BenchRow row;
    row.figure
        = QStringLiteral("8. replay of %1 spooled documents vs sent directly").arg(kReplayEntries);
    row.unit = QStringLiteral("ms");
    row.value = Measure::median(replayNs) / 1e6;
    row.baseline = Measure::median(directNs) / 1e6;
    row.runRatio = Measure::median(ratios);
    // Each replay lists the folder again and claims, reads and removes its
    // entry; before, a pause of 250 ms after each made this about 50 s.
    row.target = QStringLiteral("median run ratio <= 5");
    row.met = row.ratio() <= 5;
    std::printf("8. replay: %d spooled documents drained in %.1f ms, sent directly in %.1f ms "
                "(median of %d rounds)\n",
                kReplayEntries, row.value, row.baseline, kReplayRounds);
    return row;
}

BenchRow spoolRow(const BenchContext &context)
{
    const RefusingPort refusing;
    const QByteArray savedUrl = qgetenv("BREVANT_BIGDATA_URL");
    qputenv("BREVANT_BIGDATA_URL",
            QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(refusing.port())
                + QByteArrayLiteral("/bigdata"));
    const QString spoolDir = context.workDir + QStringLiteral("/spool");
    QDir().mkpath(spoolDir);
    const Transport off = transportWithSpool(QString());
    const Transport on = transportWithSpool(spoolDir);
    qputenv("BREVANT_BIGDATA_URL", savedUrl);

    int serial = 0;
    failingCallNs(off.get(), serial);
    failingCallNs(on.get(), serial);
    QVector<double> onNs, offNs, fsyncNs, ratios;
    for (int round = 0; round < kSpoolRounds; ++round) {
        // Consent off and on again empties the spool, so that every round
        // starts with the same one and none meets its bound.
        BrevantSetReportingEnabled(0);
        BrevantSetReportingEnabled(1);
        // The three side by side, call by call, so that a disk busy for a
        // moment weighs on the spool and on its fsync alike.
        QVector<double> withSpool, without, fsyncs;
        for (int i = 0; i < kSpoolCalls; ++i) {
            if ((round + i) % 2 == 0) {
                withSpool.append(failingCallNs(on.get(), serial));
                without.append(failingCallNs(off.get(), serial));
            } else {
                without.append(failingCallNs(off.get(), serial));
                withSpool.append(failingCallNs(on.get(), serial));
            }
            fsyncs.append(oneFsyncNs(spoolDir, 400));
        }
        onNs.append(Measure::median(withSpool));
        offNs.append(Measure::median(without));
        fsyncNs.append(Measure::median(fsyncs));
        ratios.append((onNs.last() - fsyncNs.last()) / offNs.last());
    }
    BrevantSetReportingEnabled(0);
    BrevantSetReportingEnabled(1);

    BenchRow row;
    row.figure = QStringLiteral("8. failing big-data call, spool on vs off");
    row.unit = QStringLiteral("us");
    row.value = Measure::median(onNs) / 1000;
    row.baseline = Measure::median(offNs) / 1000;
    row.runRatio = Measure::median(ratios);
    row.target = QStringLiteral("(on - one durable write) / off <= 1.2");
    row.met = row.ratio() <= 1.2;
    std::printf("8. failing call (connection refused): %.1f us with the spool, %.1f us without, "
                "one durable file of its size %.1f us (median of %d rounds of %d calls)\n",
                row.value, row.baseline, Measure::median(fsyncNs) / 1000, kSpoolRounds,
                kSpoolCalls);
    return row;
}

// Records reported at once; then either flush() or watching the collector
// until all their requests are there. Answers the nanoseconds from the first
// report to the end.
double queuedRecordsNs(const BenchContext &context, int run, bool withFlush)
{
    CollectorProcess collector(
        context.collectorProgram,
        context.workDir
            + QStringLiteral("/flush-%1-%2.jsonl")
                  .arg(run)
                  .arg(withFlush ? QLatin1String("flush") : QLatin1String("sends")),
        context.keepRecords);
    collector.start();
    collector.pointTransportHere();
    QraPlugin plugin;
    BenchHost::initPlugin(plugin);
    QraInterface *host = &plugin;
    QraControlInterface *control = &plugin;
    const QraBag record = BenchHost::typicalRecord();

    const qint64 start = Measure::wallNs();
    for (int i = 0; i < kFlushRecords; ++i)
        host->dataReport(record, false);
    if (withFlush) {
        if (!control->flush(kFlushTimeoutMs))
            throw Measure::Failure(QStringLiteral("flush() did not end in time"));
    } else {
        collector.waitForLines(3 * qint64(kFlushRecords), kFlushTimeoutMs);
    }
    const qint64 spent = Measure::wallNs() - start;
    // flush() said every record was sent: the collector must have them all.
    collector.waitForLines(3 * qint64(kFlushRecords), kWaitTimeoutMs);
    return double(spent);
}

BenchRow flushRow(const BenchContext &context)
{
    queuedRecordsNs(context, 0, true);
    queuedRecordsNs(context, 0, false);
    QVector<double> flushNs, sendsNs, ratios;
    for (int run = 1; run <= kFlushRuns; ++run) {
        const bool flushFirst = run % 2 == 1;
        const double first = queuedRecordsNs(context, run, flushFirst);
        const double second = queuedRecordsNs(context, run, !flushFirst);
        flushNs.append(flushFirst ? first : second);
        sendsNs.append(flushFirst ? second : first);
        ratios.append(flushNs.last() / sendsNs.last());
    }
    BenchRow row;
    row.figure = QStringLiteral("8. flush of %1 queued records").arg(kFlushRecords);
    row.unit = QStringLiteral("ms");
    row.value = Measure::median(flushNs) / 1e6;
    row.baseline = Measure::median(sendsNs) / 1e6;
    row.runRatio = Measure::median(ratios);
    row.target = QStringLiteral("median run ratio <= 1.1");
    row.met = row.ratio() <= 1.1;
    std::printf("8. flush: %d records queued and flushed in %.1f ms, their sends alone %.1f ms "
                "(median of %d runs)\n",
                kFlushRecords, row.value, row.baseline, kFlushRuns);
    return row;
}

BenchRow auditRow(const BenchContext &context)
{
    CollectorProcess collector(context.collectorProgram,
                               context.workDir + QStringLiteral("/audit.jsonl"),
                               context.keepRecords);
    collector.start();
    collector.pointTransportHere();
    QraPlugin plugin;
    BenchHost::initPlugin(plugin);
    QraInterface *host = &plugin;
    QraControlInterface *control = &plugin;
    const QraBag record = BenchHost::typicalRecord();
    const QString auditFile = context.workDir + QStringLiteral("/audit.log");

    qint64 requests = 0;
    const auto burst = [&](bool audit) {
        control->setAuditLog(audit ? auditFile : QString());
        const qint64 start = Measure::threadCpuNs();
        for (int i = 0; i < kAuditBurst; ++i)
            host->dataReport(record, false);
        const qint64 spent = Measure::threadCpuNs() - start;
        requests += 3 * kAuditBurst;
        collector.waitForLines(requests, kWaitTimeoutMs);
        QThread::usleep(1500);
        return double(spent) / kAuditBurst;
    };
    burst(true);
    burst(false);
    QVector<double> on, off, ratios;
    for (int round = 0; round < kAuditRounds; ++round) {
        const bool onFirst = round % 2 == 0;
        const double first = burst(onFirst);
        const double second = burst(!onFirst);
        on.append(onFirst ? first : second);
        off.append(onFirst ? second : first);
        ratios.append(on.last() / off.last());
    }
    control->setAuditLog(QString());
    if (!QFileInfo::exists(auditFile))
        throw Measure::Failure(QStringLiteral("the audit log was never written"));

    BenchRow row;
    row.figure = QStringLiteral("8. async report, host CPU, audit log on vs off");
    row.unit = QStringLiteral("us");
    row.value = Measure::median(on) / 1000;
    row.baseline = Measure::median(off) / 1000;
    row.runRatio = Measure::median(ratios);
    row.target = QStringLiteral("median run ratio <= 1.5");
    row.met = row.ratio() <= 1.5;
    std::printf("8. audit log: %.2f us of host CPU per asynchronous report with it, %.2f us "
                "without (median of %d rounds of %d)\n",
                row.value, row.baseline, kAuditRounds, kAuditBurst);
    return row;
}

} // namespace

QList<BenchRow> deliveryFigure(const BenchContext &context)
{
    return {spoolRow(context), replayRow(context), flushRow(context), auditRow(context)};
}
