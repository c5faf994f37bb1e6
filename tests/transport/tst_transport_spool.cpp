// The spool's pure rules (entry format, names, bounds, expiry, backoff, what
// is kept), its folder on a real file system (claims, stale claims, broken
// and foreign files, bounds), the audit line and its file, and where the
// spool lives by default.
#include "auditlog.h"
#include "outcome.h"
#include "settings.h"
#include "spooldirectory.h"
#include "spoolentry.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <future>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace brevant;

Q_DECLARE_METATYPE(brevant::Sink)
Q_DECLARE_METATYPE(brevant::Failure)

namespace {

SpoolEntry bigDataEntry(const std::string &payload = "{\"a\":1}")
{
    SpoolEntry e;
    e.sink = Sink::BigData;
    e.endpoint = "https://collect.example/path";
    e.key = "0b8f6c2e-5d1a-4c3b-9e7f-1a2b3c4d5e6f";
    e.firstAttemptMs = QDateTime::currentMSecsSinceEpoch() - 1000;
    e.payload = payload;
    return e;
}

std::string fileText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

bool writeFile(const QString &path, const std::string &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly)
        && f.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
}

QStringList files(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Everything in the folder: FIFOs, folders and links too.
QStringList allNames(const QString &dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray inFolder(const QTemporaryDir &dir, const std::string &name)
{
    return QFile::encodeName(dir.filePath(QString::fromStdString(name)));
}

// What the folder's syncs saw: every path synced, in order, and the folder's
// own names whenever the folder itself was synced.
struct SyncLog
{
    std::string folder;
    std::vector<std::string> synced;
    QList<QStringList> folderAtSync;
};
SyncLog *gSyncLog = nullptr;

void recordSync(const std::string &path)
{
    if (!gSyncLog)
        return;
    gSyncLog->synced.push_back(path);
    if (path == gSyncLog->folder)
        gSyncLog->folderAtSync.append(files(QString::fromStdString(path)));
}

// A process id that no process has any more.
long deadPid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

class TestTransportSpool : public QObject
{
    Q_OBJECT

private slots:
    void entryRoundTrip_data();
    void entryRoundTrip();
    void brokenEntry_data();
    void brokenEntry();
    void names_data();
    void names();
    void nameRoundTrip();
    void runInName_data();
    void runInName();
    void folderKeepsRun();
    void overBounds_data();
    void overBounds();
    void expiry_data();
    void expiry();
    void backoff_data();
    void backoff();
    void retryAfter_data();
    void retryAfter();
    void kept_data();
    void kept();
    void curlErrors_data();
    void curlErrors();
    void utcTime_data();
    void utcTime();
    void auditEndpoint_data();
    void auditEndpoint();
    void auditLine_data();
    void auditLine();
    void debugLine();
    void auditFile();
    void auditFileRefused_data();
    void auditFileRefused();
    void spoolLocation_data();
    void spoolLocation();

    void folderWriteClaimRelease();
    void folderSync_data();
    void folderSync();
    void folderStaleClaims_data();
    void folderStaleClaims();
    void folderClaimEndsWithItsHolder();
    void folderRunTag();
    void folderForkedWriter();
    void folderNotRegular();
    void folderTornClaim();
    void folderBrokenAndForeign();
    void folderBounds();
    void folderExpiry();
    void folderNotOurs();
    void folderClear_data();
    void folderClear();
};

void TestTransportSpool::entryRoundTrip_data()
{
    QTest::addColumn<int>("sink");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("key");

    QTest::newRow("document") << int(Sink::BigData) << QByteArray("{\"a\":\"b\"}")
                              << QByteArray("0b8f6c2e-5d1a-4c3b-9e7f-1a2b3c4d5e6f");
    QTest::newRow("GA4 query") << int(Sink::Ga4) << QByteArray("v=2&cid=x&en=Save") << QByteArray();
    QTest::newRow("empty payload") << int(Sink::BigData) << QByteArray() << QByteArray("k");
    QTest::newRow("line breaks, NUL and high bytes")
        << int(Sink::BigData) << QByteArray("a\nb\r\n\0c\xff\n\n", 10) << QByteArray("k");
}

void TestTransportSpool::entryRoundTrip()
{
    QFETCH(int, sink);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, key);
    SpoolEntry e = bigDataEntry(payload.toStdString());
    e.sink = Sink(sink);
    e.key = key.toStdString();
    const auto decoded = decodeEntry(encodeEntry(e));
    QVERIFY(decoded);
    QCOMPARE(int(decoded->sink), sink);
    QCOMPARE(decoded->endpoint, e.endpoint);
    QCOMPARE(decoded->key, e.key);
    QCOMPARE(decoded->firstAttemptMs, e.firstAttemptMs);
    QCOMPARE(decoded->payload, e.payload);
}

void TestTransportSpool::brokenEntry_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = QByteArray::fromStdString(encodeEntry(bigDataEntry("{\"doc\":1}")));
    QVERIFY(decodeEntry(good.toStdString()));

    QByteArray flipped = good;
    flipped[flipped.size() - 2] = 'X';
    QByteArray ua = good;
    ua.replace("sink bigdata", "sink ua");
    QByteArray noSum = good;
    noSum.replace("\nsum ", "\nsu ");
    QByteArray controlInEndpoint = good;
    controlInEndpoint.replace("collect.example", "collect\x01.example");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("torn: last byte missing") << good.left(good.size() - 1);
    QTest::newRow("torn: header only") << good.left(good.indexOf("\n\n") + 2);
    QTest::newRow("a byte too many") << good + 'x';
    QTest::newRow("payload changed") << flipped;
    QTest::newRow("another format") << QByteArray("brevant-spool 2\n") + good.mid(16);
    QTest::newRow("UA hits are never kept") << ua;
    QTest::newRow("a header line missing") << noSum;
    QTest::newRow("control byte in the endpoint") << controlInEndpoint;
    QTest::newRow("foreign JSON") << QByteArray("{\"actions\":{}}");
}

void TestTransportSpool::brokenEntry()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!decodeEntry(bytes.toStdString()));
}

void TestTransportSpool::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("claimed");
    QTest::addColumn<bool>("locked");

    const QString ready = QStringLiteral("001766531400123-512-0a1b2c3d-00000000002a9f3e.bigdata");
    QTest::newRow("ready document") << ready << true << false << false;
    QTest::newRow("ready GA4 hit")
        << QStringLiteral("001766531400123-90-0a1b2c3d-00000000002a9f3e.ga4") << true << false
        << false;
    QTest::newRow("claimed without a lock (earlier versions)")
        << ready + QStringLiteral("~4242~1766531400999") << true << true << false;
    QTest::newRow("claimed under a lock")
        << ready + QStringLiteral("~4242~001766531400999") << true << true << true;
    QTest::newRow("claim time of 16 digits")
        << ready + QStringLiteral("~4242~0001766531400999") << false << false << false;
    QTest::newRow("ready, of a product")
        << QStringLiteral("001766531400123-512-0a1b2c3d-00000000002a9f3ep0badf00d.bigdata") << true
        << false << false;
    QTest::newRow("claimed, of a product")
        << QStringLiteral("001766531400123-512-0a1b2c3d-00000000002a9f3ep0badf00d.ga4~42~1") << true
        << true << false;
    QTest::newRow("UA sink") << QStringLiteral("001766531400123-90-0a1b2c3d-00000000002a9f3e.ua")
                             << false << false << false;
    QTest::newRow("short time") << QStringLiteral(
        "1766531400123-512-0a1b2c3d-00000000002a9f3e.bigdata")
                                << false << false << false;
    QTest::newRow("upper-case hash")
        << QStringLiteral("001766531400123-512-0A1B2C3D-00000000002a9f3e.bigdata") << false << false
        << false;
    QTest::newRow("field missing")
        << QStringLiteral("001766531400123-512-0a1b2c3d.bigdata") << false << false << false;
    QTest::newRow("size not a number")
        << QStringLiteral("001766531400123-5x2-0a1b2c3d-00000000002a9f3e.bigdata") << false << false
        << false;
    QTest::newRow("unique part with a dot")
        << QStringLiteral("001766531400123-512-0a1b2c3d-..bigdata") << false << false << false;
    QTest::newRow("claim without time")
        << ready + QStringLiteral("~4242") << false << false << false;
    QTest::newRow("claim of pid 0")
        << ready + QStringLiteral("~0~1766531400999") << false << false << false;
    QTest::newRow("temporary file")
        << QStringLiteral(".tmp-00000000002a9f3e") << false << false << false;
    QTest::newRow("someone's notes") << QStringLiteral("notes.txt") << false << false << false;
}

void TestTransportSpool::names()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QFETCH(bool, claimed);
    QFETCH(bool, locked);
    const auto parsed = parseEntryName(name.toStdString());
    QCOMPARE(bool(parsed), valid);
    if (parsed) {
        QCOMPARE(parsed->claimed, claimed);
        QCOMPARE(parsed->locked, locked);
    }
}

void TestTransportSpool::nameRoundTrip()
{
    const std::string ready = readyName(1766531400123, 512, 0xdeadbeef, "00ab", Sink::Ga4);
    QCOMPARE(ready, std::string("001766531400123-512-deadbeef-00ab.ga4"));
    const auto parsed = parseEntryName(claimName(ready, 77, 1766531400999));
    QVERIFY(parsed);
    QCOMPARE(parsed->firstAttemptMs, int64_t(1766531400123));
    QCOMPARE(parsed->size, uint64_t(512));
    QCOMPARE(parsed->endpointHash, 0xdeadbeefu);
    QCOMPARE(int(parsed->sink), int(Sink::Ga4));
    QCOMPARE(parsed->pid, 77L);
    QCOMPARE(parsed->claimMs, int64_t(1766531400999));
    QVERIFY(parsed->locked);
    QCOMPARE(parsed->ready, ready);
    QVERIFY(!parsed->product); // as every entry of a writer that named none
    const std::string unlocked = claimName(ready, 77, 1766531400999, false);
    QCOMPARE(unlocked, ready + "~77~1766531400999");
    const auto old = parseEntryName(unlocked);
    QVERIFY(old && old->claimed && !old->locked);
    QCOMPARE(old->claimMs, int64_t(1766531400999));
    QVERIFY(endpointHash("https://a.example/x") != endpointHash("https://b.example/x"));

    // A product's entry: its tag ends the unique part, which still orders.
    const std::string owned
        = readyName(1766531400123, 512, 0xdeadbeef, "00ab", Sink::BigData, 0x0badf00du);
    QCOMPARE(owned, std::string("001766531400123-512-deadbeef-00abp0badf00d.bigdata"));
    const auto ownedParsed = parseEntryName(claimName(owned, 77, 1766531400999));
    QVERIFY(ownedParsed);
    QCOMPARE(ownedParsed->product, std::optional<uint32_t>(0x0badf00du));
    QCOMPARE(ownedParsed->ready, owned);
    QVERIFY(productHash("Editor") != productHash("Viewer"));
    QVERIFY(productHash("Editor") != productHash(""));
}

void TestTransportSpool::runInName_data()
{
    QTest::addColumn<QByteArray>("unique"); // the writer's unique part
    QTest::addColumn<QByteArray>("run"); // the run id read back; empty: none

    const std::string tag = "02468ace13579bdf";
    for (const char *id :
         {"5f0c6a52-2d1b-4e8e-9c1a-6b1f4d0e7a33", "00000000-0000-4000-8000-000000000000",
          "ffffffff-ffff-4fff-bfff-ffffffffffff"})
        QTest::newRow(id) << QByteArray::fromStdString(writerUniquePart(42, id, tag))
                          << QByteArray(id);
    // What a writer would name wrongly is left out, not written half.
    for (const char *id : {"5F0C6A52-2D1B-4E8E-9C1A-6B1F4D0E7A33",
                           "5f0c6a52-2d1b-1e8e-9c1a-6b1f4d0e7a33", // version 1
                           "5f0c6a52-2d1b-4e8e-cc1a-6b1f4d0e7a33", // another variant
                           "5f0c6a522d1b4e8e9c1a6b1f4d0e7a33", ""})
        QTest::newRow(qPrintable(QStringLiteral("not kept: ") + QLatin1String(id)))
            << QByteArray::fromStdString(writerUniquePart(42, id, tag)) << QByteArray();
    QTest::newRow("an earlier writer's")
        << QByteArray("00000000002a02468ace13579bdf") << QByteArray();
    QTest::newRow("the first writers'") << QByteArray("02468ace13579bdf") << QByteArray();
    const QByteArray runMark = "00000000002ar";
    const QByteArray earlierTag = QByteArray::fromStdString(tag);
    QTest::newRow("digit beyond base 32")
        << runMark + QByteArray(24, '0') + 'w' + earlierTag << QByteArray();
    QTest::newRow("more than 122 bits")
        << runMark + '8' + QByteArray(24, '0') + earlierTag << QByteArray();
    QTest::newRow("run digits cut short") << runMark + QByteArray(20, '0') << QByteArray();
}

void TestTransportSpool::runInName()
{
    QFETCH(QByteArray, unique);
    QFETCH(QByteArray, run);
    // With a product's tag, as every entry of today's writer: within what
    // earlier readers take, the product still read from the end.
    const std::string ready = readyName(1766531400123, 512, 0xdeadbeef, unique.toStdString(),
                                        Sink::BigData, 0x0badf00du);
    for (const std::string &name : {ready, claimName(ready, 77, 1766531400999)}) {
        const auto parsed = parseEntryName(name);
        QVERIFY(parsed);
        QCOMPARE(QByteArray::fromStdString(parsed->runId), run);
        QCOMPARE(parsed->product, std::optional<uint32_t>(0x0badf00du));
        QVERIFY(parsed->unique.size() <= 64);
    }
}

void TestTransportSpool::folderKeepsRun()
{
    // The run goes into the name only: the content is what earlier readers read.
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("spool"));
    SpoolDirectory dir(path.toStdString());
    SpoolEntry entry = bigDataEntry();
    entry.product = productHash("Editor");
    entry.runId = "5f0c6a52-2d1b-4e8e-9c1a-6b1f4d0e7a33";
    std::string name;
    QCOMPARE(dir.write(entry, false, &name), SpoolDirectory::Kept::Spooled);
    SpoolEntry before = entry;
    before.runId.clear();
    QCOMPARE(fileText(path + QLatin1Char('/') + QString::fromStdString(name)), encodeEntry(before));
    const std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].runId, entry.runId);
    const std::string claimed = dir.claim(entries[0], nowMs());
    const auto read = dir.read(claimed);
    QVERIFY(read);
    QCOMPARE(read->runId, entry.runId);
    QCOMPARE(read->key, entry.key);
    QVERIFY(dir.writtenHere(entries[0]));
}

void TestTransportSpool::overBounds_data()
{
    QTest::addColumn<QList<int>>("sizes"); // oldest first
    QTest::addColumn<int>("maxEntries");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("incoming");
    QTest::addColumn<int>("dropped");

    QTest::newRow("within both") << QList<int> {10, 10, 10} << 3 << 30 << 0 << 0;
    QTest::newRow("one entry too many") << QList<int> {10, 10, 10, 10} << 3 << 1000 << 0 << 1;
    QTest::newRow("room for one more") << QList<int> {10, 10, 10} << 3 << 1000 << 5 << 1;
    QTest::newRow("bytes over") << QList<int> {50, 10, 10} << 10 << 40 << 0 << 1;
    QTest::newRow("bytes with the new one") << QList<int> {10, 10, 10} << 10 << 40 << 15 << 1;
    QTest::newRow("big oldest goes first") << QList<int> {100, 1, 1} << 10 << 50 << 0 << 1;
    QTest::newRow("everything goes for a huge one") << QList<int> {10, 10} << 10 << 40 << 39 << 2;
    QTest::newRow("empty") << QList<int> {} << 0 << 0 << 0 << 0;
}

void TestTransportSpool::overBounds()
{
    QFETCH(QList<int>, sizes);
    QFETCH(int, maxEntries);
    QFETCH(int, maxBytes);
    QFETCH(int, incoming);
    QFETCH(int, dropped);
    std::vector<EntryName> entries;
    for (int i = 0; i < sizes.size(); ++i) {
        EntryName e;
        e.firstAttemptMs = i;
        e.size = uint64_t(sizes.at(i));
        entries.push_back(e);
    }
    SpoolLimits limits;
    limits.maxEntries = size_t(maxEntries);
    limits.maxBytes = uint64_t(maxBytes);
    const std::vector<size_t> drop = entriesOverBounds(entries, uint64_t(incoming), limits);
    QCOMPARE(int(drop.size()), dropped);
    for (size_t i = 0; i < drop.size(); ++i)
        QCOMPARE(drop[i], i); // the oldest, in order
}

void TestTransportSpool::expiry_data()
{
    QTest::addColumn<int>("sink");
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("expired");
    const qint64 hour = 3600 * 1000;
    QTest::newRow("document, a day") << int(Sink::BigData) << 24 * hour << false;
    QTest::newRow("document, 7 days") << int(Sink::BigData) << 7 * 24 * hour << false;
    QTest::newRow("document, 7 days and 1 ms") << int(Sink::BigData) << 7 * 24 * hour + 1 << true;
    const qint64 halfHour = hour / 2;
    QTest::newRow("GA4 hit, 30 min") << int(Sink::Ga4) << halfHour << false;
    QTest::newRow("GA4 hit, 30 min and 1 ms") << int(Sink::Ga4) << halfHour + 1 << true;
    QTest::newRow("GA4 hit, 4 hours") << int(Sink::Ga4) << 4 * hour << true;
    QTest::newRow("GA4 hit, from the future") << int(Sink::Ga4) << -hour << false;
}

void TestTransportSpool::expiry()
{
    QFETCH(int, sink);
    QFETCH(qint64, ageMs);
    QFETCH(bool, expired);
    EntryName e;
    e.sink = Sink(sink);
    e.firstAttemptMs = 1766531400000;
    QCOMPARE(isExpired(e, e.firstAttemptMs + ageMs, SpoolLimits()), expired);
}

void TestTransportSpool::backoff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<double>("jitter");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("first, no jitter") << 1 << 0.0 << qint64(1000);
    QTest::newRow("first, full jitter") << 1 << 0.999 << qint64(1000);
    QTest::newRow("second, least") << 2 << 0.0 << qint64(1000);
    QTest::newRow("third, most") << 3 << 1.0 << qint64(4000);
    QTest::newRow("fourth, half way") << 4 << 0.5 << qint64(6000);
    QTest::newRow("tenth, capped at 5 min") << 10 << 1.0 << qint64(300000);
    QTest::newRow("a thousand, capped") << 1000 << 1.0 << qint64(300000);
    QTest::newRow("a thousand, least") << 1000 << 0.0 << qint64(150000);
    QTest::newRow("zero failures counts as one") << 0 << 1.0 << qint64(1000);
}

void TestTransportSpool::backoff()
{
    QFETCH(int, failures);
    QFETCH(double, jitter);
    QFETCH(qint64, ms);
    QCOMPARE(qint64(backoffMs(failures, jitter)), ms);
}

void TestTransportSpool::retryAfter_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("none") << qint64(0) << qint64(0);
    QTest::newRow("negative") << qint64(-5) << qint64(0);
    QTest::newRow("two minutes") << qint64(120) << qint64(120000);
    QTest::newRow("a day") << qint64(86400) << qint64(86400000);
    QTest::newRow("a year, capped at a day") << qint64(31536000) << qint64(86400000);
}

void TestTransportSpool::retryAfter()
{
    QFETCH(qint64, seconds);
    QFETCH(qint64, ms);
    QCOMPARE(qint64(retryAfterMs(seconds)), ms);
}

void TestTransportSpool::kept_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("passing");

    QTest::newRow("200") << Failure::None << 200 << false;
    QTest::newRow("204") << Failure::None << 204 << false;
    QTest::newRow("301 (redirects are not followed)") << Failure::None << 301 << false;
    QTest::newRow("400") << Failure::None << 400 << false;
    QTest::newRow("401") << Failure::None << 401 << false;
    QTest::newRow("404") << Failure::None << 404 << false;
    QTest::newRow("408") << Failure::None << 408 << true;
    QTest::newRow("413") << Failure::None << 413 << false;
    QTest::newRow("429") << Failure::None << 429 << true;
    QTest::newRow("500") << Failure::None << 500 << true;
    QTest::newRow("503") << Failure::None << 503 << true;
    QTest::newRow("599") << Failure::None << 599 << true;
    QTest::newRow("dns") << Failure::Dns << 0 << true;
    QTest::newRow("connect") << Failure::Connect << 0 << true;
    QTest::newRow("timeout") << Failure::Timeout << 0 << true;
    QTest::newRow("closed") << Failure::Closed << 0 << true;
    QTest::newRow("tls-untrusted") << Failure::TlsUntrusted << 0 << false;
    QTest::newRow("tls") << Failure::Tls << 0 << false;
    QTest::newRow("plain-http-refused") << Failure::PlainHttpRefused << 0 << false;
    QTest::newRow("endpoint-disabled") << Failure::EndpointDisabled << 0 << false;
    QTest::newRow("other") << Failure::Other << 0 << false;
}

void TestTransportSpool::kept()
{
    QFETCH(Failure, failure);
    QFETCH(int, status);
    QFETCH(bool, passing);
    Outcome o;
    o.failure = failure;
    o.status = status;
    QCOMPARE(isPassingFailure(o), passing);
    QCOMPARE(isSpooled(Sink::BigData, o), passing);
    QCOMPARE(isSpooled(Sink::Ga4, o), passing);
    QCOMPARE(isSpooled(Sink::Ua, o), false);
}

void TestTransportSpool::curlErrors_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("resolve") << int(CURLE_COULDNT_RESOLVE_HOST) << QStringLiteral("dns");
    QTest::newRow("resolve proxy") << int(CURLE_COULDNT_RESOLVE_PROXY) << QStringLiteral("dns");
    QTest::newRow("connect") << int(CURLE_COULDNT_CONNECT) << QStringLiteral("connect");
    QTest::newRow("timed out") << int(CURLE_OPERATION_TIMEDOUT) << QStringLiteral("timeout");
    QTest::newRow("nothing") << int(CURLE_GOT_NOTHING) << QStringLiteral("closed");
    QTest::newRow("recv") << int(CURLE_RECV_ERROR) << QStringLiteral("closed");
    QTest::newRow("send") << int(CURLE_SEND_ERROR) << QStringLiteral("closed");
    QTest::newRow("garbage answer") << int(CURLE_WEIRD_SERVER_REPLY) << QStringLiteral("closed");
    QTest::newRow("peer verification")
        << int(CURLE_PEER_FAILED_VERIFICATION) << QStringLiteral("tls-untrusted");
    QTest::newRow("handshake") << int(CURLE_SSL_CONNECT_ERROR) << QStringLiteral("tls");
    QTest::newRow("answer too large") << int(CURLE_WRITE_ERROR) << QStringLiteral("other");
    QTest::newRow("URL refused") << int(CURLE_URL_MALFORMAT) << QStringLiteral("other");
}

void TestTransportSpool::curlErrors()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    QCOMPARE(QString::fromLatin1(failureName(classifyCurlError(CURLcode(code)))), name);
}

void TestTransportSpool::utcTime_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("epoch") << qint64(0) << QStringLiteral("1970-01-01T00:00:00.000Z");
    QTest::newRow("worked example")
        << qint64(1798067400123) << QStringLiteral("2026-12-23T23:10:00.123Z");
    QTest::newRow("leap day") << qint64(1709164800999)
                              << QStringLiteral("2024-02-29T00:00:00.999Z");
    QTest::newRow("before the epoch") << qint64(-5) << QStringLiteral("1970-01-01T00:00:00.000Z");
}

void TestTransportSpool::utcTime()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(formatUtcMs(ms)), text);
}

void TestTransportSpool::auditEndpoint_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QStringLiteral("https://host:8443/path")
                           << QStringLiteral("https://host:8443/path");
    QTest::newRow("query dropped") << QStringLiteral("https://host/g/collect?v=2&cid=x")
                                   << QStringLiteral("https://host/g/collect");
    QTest::newRow("user-info dropped")
        << QStringLiteral("https://user:secret@host/p?q") << QStringLiteral("https://host/p");
    QTest::newRow("no path") << QStringLiteral("http://127.0.0.1:9")
                             << QStringLiteral("http://127.0.0.1:9/");
    QTest::newRow("query without path")
        << QStringLiteral("https://host?x=1") << QStringLiteral("https://host/");
    QTest::newRow("IPv6") << QStringLiteral("http://[::1]:80/b#frag")
                          << QStringLiteral("http://[::1]:80/b");
    QTest::newRow("not a URL") << QStringLiteral("collect") << QString();
}

void TestTransportSpool::auditEndpoint()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(brevant::auditEndpoint(url.toStdString())), shown);
}

void TestTransportSpool::auditLine_data()
{
    QTest::addColumn<int>("sink");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("replay");
    QTest::addColumn<int>("spool");
    QTest::addColumn<QByteArray>("line");

    const QByteArray head = "{\"time\":\"2026-12-23T23:10:00.123Z\",";
    QTest::newRow("big data, sent") << int(Sink::BigData) << QByteArray("{\"a\":1}")
                                    << int(Failure::None) << 200 << false << int(SpoolAction::None)
                                    << head
            + "\"sink\":\"bigdata\",\"endpoint\":\"https://host:8443/"
              "path\",\"request\":\"{\\\"a\\\":1}\","
              "\"outcome\":200,\"replay\":false,\"spool\":null}\n";
    QTest::newRow("GA4, spooled after a timeout")
        << int(Sink::Ga4) << QByteArray("v=2&en=x") << int(Failure::Timeout) << 0 << false
        << int(SpoolAction::Spooled)
        << head
            + "\"sink\":\"ga4\",\"endpoint\":\"https://host:8443/path\",\"request\":\"v=2&en=x\","
              "\"outcome\":\"timeout\",\"replay\":false,\"spool\":\"spooled\"}\n";
    QTest::newRow("replay, expired") << int(Sink::BigData) << QByteArray("{}") << int(Failure::None)
                                     << 503 << true << int(SpoolAction::Expired)
                                     << head
            + "\"sink\":\"bigdata\",\"endpoint\":\"https://host:8443/path\",\"request\":\"{}\","
              "\"outcome\":503,\"replay\":true,\"spool\":\"expired\"}\n";
    QTest::newRow("UA, control bytes and broken UTF-8")
        << int(Sink::Ua) << QByteArray("a\tb\n\x01\xc3\xa9\xff\\") << int(Failure::Dns) << 0
        << false << int(SpoolAction::DroppedFull)
        << head
            + "\"sink\":\"ua\",\"endpoint\":\"https://host:8443/"
              "path\",\"request\":\"a\\tb\\n\\u0001"
              "\xc3\xa9\xef\xbf\xbd\\\\\",\"outcome\":\"dns\",\"replay\":false,\"spool\":\"dropped-"
              "full\"}\n";
    QTest::newRow("refused endpoint")
        << int(Sink::BigData) << QByteArray() << int(Failure::PlainHttpRefused) << 0 << false
        << int(SpoolAction::None)
        << head
            + "\"sink\":\"bigdata\",\"endpoint\":\"https://host:8443/path\",\"request\":\"\","
              "\"outcome\":\"plain-http-refused\",\"replay\":false,\"spool\":null}\n";
}

void TestTransportSpool::auditLine()
{
    QFETCH(int, sink);
    QFETCH(QByteArray, request);
    QFETCH(int, failure);
    QFETCH(int, status);
    QFETCH(bool, replay);
    QFETCH(int, spool);
    QFETCH(QByteArray, line);
    AuditRecord r;
    r.timeMs = 1798067400123;
    r.sink = Sink(sink);
    const std::string endpoint = "https://host:8443/path?secret=1";
    r.endpoint = endpoint;
    const std::string body = request.toStdString();
    r.request = body;
    r.outcome.failure = Failure(failure);
    r.outcome.status = status;
    r.replay = replay;
    r.spool = SpoolAction(spool);
    const std::string written = brevant::auditLine(r);
    QCOMPARE(QByteArray::fromStdString(written), line);
    QJsonParseError error;
    QJsonDocument::fromJson(QByteArray::fromStdString(written), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestTransportSpool::debugLine()
{
    Outcome o;
    o.failure = Failure::Connect;
    QCOMPARE(brevant::debugLine(Sink::BigData, o, "https://user:pw@collect.example:8443/p?cid=42",
                                false),
             std::string("brevant: bigdata request failed: connect (host collect.example)\n"));
    o.failure = Failure::None;
    o.status = 503;
    QCOMPARE(brevant::debugLine(Sink::Ga4, o, "http://127.0.0.1:9/g/collect", true),
             std::string("brevant: ga4 replay failed: HTTP 503 (host 127.0.0.1)\n"));
}

void TestTransportSpool::auditFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    AuditLog::setPath(QFile::encodeName(path).constData());
    QVERIFY(AuditLog::enabled());
    const std::string request(1000, 'r');
    AuditRecord r;
    r.timeMs = 1798067400123;
    r.endpoint = "https://host/p";
    r.request = request;
    r.outcome.status = 200;
    const size_t lineSize = brevant::auditLine(r).size();
    const int lines = int(AuditLog::kRotateBytes / lineSize) + 10;
    for (int i = 0; i < lines; ++i)
        AuditLog::append(r);
    AuditLog::setPath("");
    QVERIFY(!AuditLog::enabled());
    AuditLog::append(r); // off: goes nowhere

    // One older file, and nothing lost across the rotation.
    const QFileInfo current(path);
    const QFileInfo older(path + QStringLiteral(".1"));
    QVERIFY(older.exists());
    QVERIFY(older.size() <= qint64(AuditLog::kRotateBytes));
    QVERIFY(current.size() <= qint64(AuditLog::kRotateBytes));
    QCOMPARE(qint64(older.size() + current.size()), qint64(lines * lineSize));
    for (const QFileInfo &f : {current, older}) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(f.filePath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }
    QCOMPARE(files(dir.path()).size(), 2);
}

void TestTransportSpool::auditFileRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO, nobody reading") << QStringLiteral("fifo");
    QTest::newRow("FIFO, someone reading") << QStringLiteral("fifo reader");
    QTest::newRow("another user's file") << QStringLiteral("other user");
    QTest::newRow("symbolic link to a file of ours") << QStringLiteral("link");
    QTest::newRow("folder") << QStringLiteral("folder");
}

void TestTransportSpool::auditFileRefused()
{
    // Refused without blocking the call, and nothing of the payload lands
    // where anyone else could read it.
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    const QByteArray encoded = QFile::encodeName(path);
    const QString target = dir.filePath(QStringLiteral("target"));
    int reader = -1;
    const auto closeReader = qScopeGuard([&reader] {
        if (reader >= 0)
            ::close(reader);
    });
    if (kind.startsWith(QLatin1String("fifo"))) {
        QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
        if (kind == QLatin1String("fifo reader"))
            reader = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK);
    } else if (kind == QLatin1String("other user")) {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        QVERIFY(writeFile(path, ""));
        QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(encoded.constData(), 0644), 0);
    } else if (kind == QLatin1String("link")) {
        QVERIFY(writeFile(target, ""));
        QVERIFY(QFile::link(target, path));
    } else {
        QVERIFY(QDir().mkdir(path));
    }

    AuditLog::setPath(encoded.constData());
    const auto off = qScopeGuard([] { AuditLog::setPath(""); });
    AuditRecord r;
    r.timeMs = 1798067400123;
    r.endpoint = "https://host/p";
    r.request = "secret-payload";
    r.outcome.status = 200;
    auto appended = std::async(std::launch::async, [&r] { AuditLog::append(r); });
    if (appended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked writer go, so that the test can end.
        reader = ::open(encoded.constData(), O_RDONLY | O_NONBLOCK);
        appended.wait();
        QFAIL("the audit line blocked its call");
    }

    if (reader >= 0) {
        char buffer[64];
        QCOMPARE(::read(reader, buffer, sizeof(buffer)), ssize_t(0)); // no writer ever came
    }
    struct stat st;
    QCOMPARE(::lstat(encoded.constData(), &st), 0);
    if (kind == QLatin1String("other user")) {
        QCOMPARE(st.st_size, off_t(0));
        QCOMPARE(st.st_uid, uid_t(65534));
    }
    if (kind == QLatin1String("link"))
        QCOMPARE(QFileInfo(target).size(), qint64(0));
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".1")));
}

void TestTransportSpool::spoolLocation_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QString>("dir");
    QTest::newRow("XDG state home")
        << QStringList {QStringLiteral("XDG_STATE_HOME=/x/state"), QStringLiteral("HOME=/home/u")}
        << QStringLiteral("/x/state/brevant/spool");
    QTest::newRow("home") << QStringList {QStringLiteral("HOME=/home/u")}
                          << QStringLiteral("/home/u/.local/state/brevant/spool");
    QTest::newRow("relative XDG state home is ignored")
        << QStringList {QStringLiteral("XDG_STATE_HOME=state"), QStringLiteral("HOME=/home/u")}
        << QStringLiteral("/home/u/.local/state/brevant/spool");
    QTest::newRow("moved") << QStringList {QStringLiteral("BREVANT_SPOOL_DIR=/var/tmp/s"),
                                           QStringLiteral("HOME=/home/u")}
                           << QStringLiteral("/var/tmp/s");
    QTest::newRow("relative move is ignored")
        << QStringList {QStringLiteral("BREVANT_SPOOL_DIR=s"), QStringLiteral("HOME=/home/u")}
        << QStringLiteral("/home/u/.local/state/brevant/spool");
    QTest::newRow("off") << QStringList {QStringLiteral("BREVANT_SPOOL=off"),
                                         QStringLiteral("BREVANT_SPOOL_DIR=/var/tmp/s")}
                         << QString();
    QTest::newRow("0 is off too") << QStringList {QStringLiteral("BREVANT_SPOOL=0"),
                                                  QStringLiteral("HOME=/home/u")}
                                  << QString();
    QTest::newRow("false is off too")
        << QStringList {QStringLiteral("BREVANT_SPOOL=false"), QStringLiteral("HOME=/home/u")}
        << QString();
    QTest::newRow("No, in any case, is off too")
        << QStringList {QStringLiteral("BREVANT_SPOOL= No "), QStringLiteral("HOME=/home/u")}
        << QString();
    QTest::newRow("OFF is off too")
        << QStringList {QStringLiteral("BREVANT_SPOOL=OFF"), QStringLiteral("HOME=/home/u")}
        << QString();
    QTest::newRow("an unknown word leaves it on")
        << QStringList {QStringLiteral("BREVANT_SPOOL=nope"), QStringLiteral("HOME=/home/u")}
        << QStringLiteral("/home/u/.local/state/brevant/spool");
    QTest::newRow("on is the default")
        << QStringList {QStringLiteral("BREVANT_SPOOL=on"), QStringLiteral("HOME=/home/u")}
        << QStringLiteral("/home/u/.local/state/brevant/spool");
}

void TestTransportSpool::spoolLocation()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, dir);
    std::map<std::string, std::string> env;
    for (const QString &pair : environment) {
        const int eq = pair.indexOf(QLatin1Char('='));
        env[pair.left(eq).toStdString()] = pair.mid(eq + 1).toStdString();
    }
    const auto lookup = [&env](const char *name) -> const char * {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    QCOMPARE(QString::fromStdString(spoolDirectoryFrom(lookup)), dir);
    QCOMPARE(QString::fromStdString(Settings::fromLookup(lookup, "").spoolDir), dir);
}

void TestTransportSpool::folderWriteClaimRelease()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("a/b/spool"));
    SpoolDirectory dir(path.toStdString());
    QVERIFY(dir.tidy(nowMs()).empty());
    QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("a")))); // looking makes no folder
    std::string name;
    QCOMPARE(dir.write(bigDataEntry(), false, &name), SpoolDirectory::Kept::Spooled);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(
        ::stat(
            QFile::encodeName(path + QLatin1Char('/') + QString::fromStdString(name)).constData(),
            &st),
        0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(files(path), QStringList {QString::fromStdString(name)});

    std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(1));
    QVERIFY(!entries[0].claimed);
    const std::string claimed = dir.claim(entries[0], nowMs());
    QVERIFY(!claimed.empty());
    QVERIFY(dir.claim(entries[0], nowMs()).empty()); // taken: a second claim fails
    const auto entry = dir.read(claimed);
    QVERIFY(entry);
    QCOMPARE(entry->payload, bigDataEntry().payload);
    QCOMPARE(entry->key, bigDataEntry().key);
    entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(1));
    QVERIFY(entries[0].claimed); // our own fresh claim stays
    QVERIFY(dir.release(claimed));
    QCOMPARE(files(path), QStringList {QString::fromStdString(name)});

    // A claimed write is held by this process from the start.
    std::string held;
    QCOMPARE(dir.write(bigDataEntry("{\"b\":2}"), true, &held), SpoolDirectory::Kept::Spooled);
    QVERIFY(parseEntryName(held)->claimed);
    QVERIFY(dir.remove(held));
    QVERIFY(dir.remove(name));
    QVERIFY(files(path).isEmpty());
}

void TestTransportSpool::folderSync_data()
{
    QTest::addColumn<bool>("claimed");
    QTest::newRow("entry ready for replay") << false;
    QTest::newRow("entry claimed by its writer") << true;
}

void TestTransportSpool::folderSync()
{
    // A name lasts a power loss once its folder is synced: the new folders
    // in their parents, then the entry's content, then its name.
    QFETCH(bool, claimed);
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("state/spool"));
    SpoolDirectory dir(path.toStdString());
    SyncLog log;
    log.folder = path.toStdString();
    gSyncLog = &log;
    SpoolDirectory::setSyncObserver(&recordSync);
    const auto stopWatching = qScopeGuard([] {
        SpoolDirectory::setSyncObserver(nullptr);
        gSyncLog = nullptr;
    });
    std::string first;
    QCOMPARE(dir.write(bigDataEntry(), claimed, &first), SpoolDirectory::Kept::Spooled);
    QCOMPARE(log.synced.size(), size_t(4));
    QCOMPARE(QString::fromStdString(log.synced[0]), tmp.path());
    QCOMPARE(QString::fromStdString(log.synced[1]), tmp.filePath(QStringLiteral("state")));
    QVERIFY(QString::fromStdString(log.synced[2]).startsWith(path + QStringLiteral("/.tmp-")));
    QCOMPARE(log.synced[3], log.folder);
    QCOMPARE(log.folderAtSync.last(), QStringList {QString::fromStdString(first)});

    std::string second;
    QCOMPARE(dir.write(bigDataEntry("{\"b\":2}"), claimed, &second), SpoolDirectory::Kept::Spooled);
    QCOMPARE(log.synced.size(), size_t(6));
    QVERIFY(QString::fromStdString(log.synced[4]).startsWith(path + QStringLiteral("/.tmp-")));
    QCOMPARE(log.synced[5], log.folder);
    QVERIFY(log.folderAtSync.last().contains(QString::fromStdString(second)));
    QCOMPARE(log.folderAtSync.last().size(), 2);
}

namespace {
enum class Owner { Gone, Running, Us };
}

void TestTransportSpool::folderStaleClaims_data()
{
    QTest::addColumn<int>("owner"); // the pid in the claim's name
    QTest::addColumn<bool>("locked"); // the claim's form
    QTest::addColumn<bool>("held"); // a live holder has its file locked
    QTest::addColumn<qint64>("claimAgeMs");
    QTest::addColumn<bool>("returned");
    const int gone = int(Owner::Gone), running = int(Owner::Running), us = int(Owner::Us);
    const qint64 minute = 60000;

    // Without a lock (earlier versions): told by its pid and its age.
    QTest::newRow("unlocked, process gone") << gone << false << false << qint64(10) << true;
    QTest::newRow("unlocked, process running") << running << false << false << qint64(10) << false;
    QTest::newRow("unlocked, process running, 14 min old")
        << running << false << false << 14 * minute << false;
    QTest::newRow("unlocked, process running, 16 min old")
        << running << false << false << 16 * minute << true;
    QTest::newRow("unlocked, under our own pid: an earlier run's (PID namespace)")
        << us << false << false << qint64(10) << true;
    // Under a lock: told by the lock alone.
    QTest::newRow("locked, its holder lives") << running << true << true << qint64(10) << false;
    QTest::newRow("locked, its holder lives, 16 min old")
        << running << true << true << 16 * minute << false;
    QTest::newRow("locked, holder gone, its pid running again")
        << running << true << false << qint64(10) << true;
    QTest::newRow("locked, holder gone, under our own pid")
        << us << true << false << qint64(10) << true;
    QTest::newRow("locked, holder gone, process gone")
        << gone << true << false << qint64(10) << true;
}

void TestTransportSpool::folderStaleClaims()
{
    QFETCH(int, owner);
    QFETCH(bool, locked);
    QFETCH(bool, held);
    QFETCH(qint64, claimAgeMs);
    QFETCH(bool, returned);
    QTemporaryDir tmp;
    SpoolDirectory dir(tmp.path().toStdString());
    std::string ready;
    QCOMPARE(dir.write(bigDataEntry(), false, &ready), SpoolDirectory::Kept::Spooled);
    const long pid = Owner(owner) == Owner::Gone ? deadPid()
        : Owner(owner) == Owner::Running         ? long(getppid())
                                                 : long(getpid());
    const std::string claim = claimName(ready, pid, nowMs() - claimAgeMs, locked);
    QVERIFY(::rename(inFolder(tmp, ready).constData(), inFolder(tmp, claim).constData()) == 0);
    // The holder's lock, on a file of its own (another process's, to the folder).
    const int holder = held ? ::open(inFolder(tmp, claim).constData(), O_RDWR | O_CLOEXEC) : -1;
    const auto closeHolder = qScopeGuard([holder] {
        if (holder >= 0)
            ::close(holder);
    });
    if (held)
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].claimed, !returned);
    QCOMPARE(files(tmp.path()), QStringList {QString::fromStdString(returned ? ready : claim)});
}

void TestTransportSpool::folderClaimEndsWithItsHolder()
{
    // Two instances on one folder stand for two processes: a claim is held
    // while its holder lives, and freed by the holder's end alone, though
    // its pid (ours) lives on.
    QTemporaryDir tmp;
    const std::string path = tmp.path().toStdString();
    auto holder = std::make_unique<SpoolDirectory>(path);
    SpoolDirectory other(path);
    std::string written, ready;
    QCOMPARE(holder->write(bigDataEntry(), true, &written), SpoolDirectory::Kept::Spooled);
    QCOMPARE(holder->write(bigDataEntry("{\"b\":2}"), false, &ready),
             SpoolDirectory::Kept::Spooled);
    const auto readyEntry = parseEntryName(ready);
    QVERIFY(readyEntry);
    const std::string taken = holder->claim(*readyEntry, nowMs());
    QVERIFY(!taken.empty());
    QVERIFY(parseEntryName(written)->locked);
    QVERIFY(parseEntryName(taken)->locked);

    std::vector<EntryName> seen = other.tidy(nowMs());
    QCOMPARE(seen.size(), size_t(2));
    QVERIFY(seen[0].claimed && seen[1].claimed);
    // Only the claimant gives a claim back or removes it.
    QVERIFY(!other.release(written));
    QVERIFY(!other.remove(taken));
    QCOMPARE(files(tmp.path()).size(), 2);

    holder.reset(); // its files closed, as at a process's end
    seen = other.tidy(nowMs());
    QCOMPARE(seen.size(), size_t(2));
    QVERIFY(!seen[0].claimed && !seen[1].claimed);
    const std::string again = other.claim(seen[0], nowMs());
    QVERIFY(!again.empty());
    QVERIFY(other.read(again));
    QVERIFY(other.remove(again));
}

void TestTransportSpool::folderRunTag()
{
    // Each process (here: each instance) knows the entries it wrote itself.
    QTemporaryDir tmp;
    SpoolDirectory a(tmp.path().toStdString());
    SpoolDirectory b(tmp.path().toStdString());
    SpoolEntry hit = bigDataEntry("v=2&en=Save");
    hit.sink = Sink::Ga4;
    hit.key.clear();
    std::string fromA, fromB;
    QCOMPARE(a.write(hit, false, &fromA), SpoolDirectory::Kept::Spooled);
    QCOMPARE(b.write(hit, false, &fromB), SpoolDirectory::Kept::Spooled);
    const std::vector<EntryName> entries = a.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(2));
    for (const EntryName &e : entries) {
        QCOMPARE(a.writtenHere(e), e.ready == fromA);
        QCOMPARE(b.writtenHere(e), e.ready == fromB);
    }
    // A name whose unique part is the tag alone, or is short, is no one's.
    EntryName bare = entries[0];
    bare.unique = bare.unique.substr(12);
    QVERIFY(!a.writtenHere(bare) && !b.writtenHere(bare));
    bare.unique = "00ab";
    QVERIFY(!a.writtenHere(bare) && !b.writtenHere(bare));
}

void TestTransportSpool::folderForkedWriter()
{
    // A forked child carries on with its parent's run and counter: the same
    // entry written by both, one after the other, is two entries, not one
    // renamed over the other.
    QTemporaryDir tmp;
    SpoolDirectory dir(tmp.path().toStdString());
    for (const bool claimed : {false, true}) {
        const SpoolEntry entry = bigDataEntry(claimed ? "{\"c\":1}" : "{\"u\":1}");
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::string name;
            ::_exit(dir.write(entry, claimed, &name) == SpoolDirectory::Kept::Spooled ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string name;
        QCOMPARE(dir.write(entry, claimed, &name), SpoolDirectory::Kept::Spooled);
    }
    const QStringList names = QDir(tmp.path()).entryList(QDir::Files);
    QCOMPARE(names.size(), 4);
    for (const QString &name : names)
        QVERIFY2(!name.startsWith(QString::fromLatin1(temporaryPrefix())), qPrintable(name));
}

void TestTransportSpool::folderNotRegular()
{
    // A FIFO, a folder and a link under entries' names are not ours: never
    // listed, never opened (a FIFO's open would block), left as they are.
    QTemporaryDir tmp;
    SpoolDirectory dir(tmp.path().toStdString());
    std::string good;
    QCOMPARE(dir.write(bigDataEntry(), false, &good), SpoolDirectory::Kept::Spooled);
    const std::string fifo = readyName(nowMs() - 4000, 100, 1, "fifo", Sink::BigData);
    const std::string claimedFifo
        = claimName(readyName(nowMs() - 3000, 100, 1, "fifoclaim", Sink::Ga4), deadPid(), nowMs());
    const std::string folder = readyName(nowMs() - 2000, 100, 1, "folder", Sink::Ga4);
    const std::string link = readyName(nowMs() - 1000, 100, 1, "link", Sink::BigData);
    QCOMPARE(::mkfifo(inFolder(tmp, fifo).constData(), 0600), 0);
    QCOMPARE(::mkfifo(inFolder(tmp, claimedFifo).constData(), 0600), 0);
    QCOMPARE(::mkdir(inFolder(tmp, folder).constData(), 0700), 0);
    QCOMPARE(::symlink(good.c_str(), inFolder(tmp, link).constData()), 0);
    const QStringList before = allNames(tmp.path());
    QCOMPARE(before.size(), 5);

    const std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].ready, good);
    for (const std::string &name : {fifo, folder, link})
        QVERIFY(dir.claim(*parseEntryName(name), nowMs()).empty());
    QCOMPARE(allNames(tmp.path()), before);
}

void TestTransportSpool::folderTornClaim()
{
    // A claim is written under its own name; a writer that dies in the
    // middle leaves it torn. Once its process is gone it comes back, fails
    // to decode and goes, and nothing torn is ever sent.
    QTemporaryDir tmp;
    SpoolDirectory dir(tmp.path().toStdString());
    std::string claim;
    QCOMPARE(dir.write(bigDataEntry(), true, &claim), SpoolDirectory::Kept::Spooled);
    QCOMPARE(files(tmp.path()), QStringList {QString::fromStdString(claim)});
    const auto parsed = parseEntryName(claim);
    QVERIFY(parsed && parsed->claimed);
    const std::string bytes = fileText(tmp.filePath(QString::fromStdString(claim)));
    const std::string gone = claimName(parsed->ready, deadPid(), nowMs());
    QVERIFY(
        writeFile(tmp.filePath(QString::fromStdString(gone)), bytes.substr(0, bytes.size() / 2)));
    QVERIFY(QFile::remove(tmp.filePath(QString::fromStdString(claim))));

    const std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(1));
    QVERIFY(!entries[0].claimed);
    const std::string again = dir.claim(entries[0], nowMs());
    QVERIFY(!again.empty());
    QVERIFY(!dir.read(again));
    QVERIFY(files(tmp.path()).isEmpty());
}

void TestTransportSpool::folderBrokenAndForeign()
{
    QTemporaryDir tmp;
    SpoolDirectory dir(tmp.path().toStdString());
    std::string good;
    QCOMPARE(dir.write(bigDataEntry(), false, &good), SpoolDirectory::Kept::Spooled);
    const std::string bytes = fileText(tmp.filePath(QString::fromStdString(good)));
    // A torn entry under a valid name, a name of ours that does not parse,
    // someone else's file, and temporary files of a writer that died and of
    // one still writing.
    const std::string torn = readyName(nowMs() - 5000, bytes.size(), 1, "00ff", Sink::BigData);
    QVERIFY(
        writeFile(tmp.filePath(QString::fromStdString(torn)), bytes.substr(0, bytes.size() / 2)));
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("garbage.bigdata")), "x"));
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("notes.txt")), "mine"));
    QVERIFY(writeFile(tmp.filePath(QStringLiteral(".tmp-old")), "half"));
    QVERIFY(writeFile(tmp.filePath(QStringLiteral(".tmp-new")), "half"));
    struct utimbuf old;
    old.actime = old.modtime = time(nullptr) - 3600;
    QCOMPARE(utime(QFile::encodeName(tmp.filePath(QStringLiteral(".tmp-old"))).constData(), &old),
             0);

    const std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(2)); // the torn one still has a good name
    QCOMPARE(entries[0].ready, torn); // older
    const std::string claimed = dir.claim(entries[0], nowMs());
    QVERIFY(!dir.read(claimed)); // does not decode: removed
    QCOMPARE(files(tmp.path()),
             (QStringList {QStringLiteral(".tmp-new"), QString::fromStdString(good),
                           QStringLiteral("notes.txt")}));
    QCOMPARE(dir.removedBroken(), uint64_t(2));
}

void TestTransportSpool::folderBounds()
{
    QTemporaryDir tmp;
    SpoolLimits limits;
    limits.maxEntries = 5;
    SpoolDirectory dir(tmp.path().toStdString(), limits);
    for (int i = 0; i < 8; ++i) {
        SpoolEntry e = bigDataEntry("{\"n\":" + std::to_string(i) + '}');
        e.firstAttemptMs = nowMs() - 1000 + i;
        QCOMPARE(dir.write(e, false, nullptr), SpoolDirectory::Kept::Spooled);
    }
    std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(5));
    QCOMPARE(dir.droppedFull(), uint64_t(3));
    const std::string oldest = entries[0].ready;
    const auto entry = dir.read(dir.claim(entries[0], nowMs()));
    QVERIFY(entry);
    QCOMPARE(entry->payload, std::string("{\"n\":3}")); // the oldest went first

    // A document larger than the whole spool is not kept, and nothing goes for it.
    SpoolLimits small;
    small.maxBytes = 4096;
    SpoolDirectory tiny(tmp.filePath(QStringLiteral("tiny")).toStdString(), small);
    QCOMPARE(tiny.write(bigDataEntry("{}"), false, nullptr), SpoolDirectory::Kept::Spooled);
    QCOMPARE(tiny.write(bigDataEntry(std::string(5000, 'x')), false, nullptr),
             SpoolDirectory::Kept::DroppedFull);
    QCOMPARE(tiny.tidy(nowMs()).size(), size_t(1));
    QCOMPARE(tiny.droppedFull(), uint64_t(1));
}

void TestTransportSpool::folderExpiry()
{
    QTemporaryDir tmp;
    SpoolDirectory dir(tmp.path().toStdString());
    const qint64 hour = 3600 * 1000;
    SpoolEntry oldDoc = bigDataEntry();
    oldDoc.firstAttemptMs = nowMs() - 8 * 24 * hour;
    SpoolEntry recentDoc = bigDataEntry();
    recentDoc.firstAttemptMs = nowMs() - 6 * 24 * hour;
    SpoolEntry oldHit = bigDataEntry("v=2");
    oldHit.sink = Sink::Ga4;
    oldHit.key.clear();
    oldHit.firstAttemptMs = nowMs() - 5 * hour;
    for (const SpoolEntry &e : {oldDoc, recentDoc, oldHit})
        QCOMPARE(dir.write(e, false, nullptr), SpoolDirectory::Kept::Spooled);
    const std::vector<EntryName> entries = dir.tidy(nowMs());
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].firstAttemptMs, recentDoc.firstAttemptMs);
    QCOMPARE(dir.expired(), uint64_t(2));
}

void TestTransportSpool::folderNotOurs()
{
    // A folder others may write to is not used: they could feed it entries.
    QTemporaryDir tmp;
    const QString open = tmp.filePath(QStringLiteral("open"));
    QVERIFY(QDir().mkpath(open));
    QVERIFY(::chmod(QFile::encodeName(open).constData(), 0777) == 0);
    SpoolDirectory dir(open.toStdString());
    QCOMPARE(dir.write(bigDataEntry(), false, nullptr), SpoolDirectory::Kept::DroppedFull);
    QVERIFY(files(open).isEmpty());
    QVERIFY(dir.tidy(nowMs()).empty());

    // Nor is a path that is a file.
    const QString file = tmp.filePath(QStringLiteral("file"));
    QVERIFY(writeFile(file, "x"));
    SpoolDirectory notDir(file.toStdString());
    QCOMPARE(notDir.write(bigDataEntry(), false, nullptr), SpoolDirectory::Kept::DroppedFull);
}

void TestTransportSpool::folderClear_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("stays");
    // The user of product "Mine" said no.
    QTest::newRow("ours, ready") << QStringLiteral("mine ready") << false;
    QTest::newRow("ours, held by this process") << QStringLiteral("mine held") << false;
    QTest::newRow("ours, held by a run that is gone") << QStringLiteral("mine gone") << false;
    QTest::newRow("ours, being sent by another running process")
        << QStringLiteral("mine running") << true;
    QTest::newRow("another product's, ready") << QStringLiteral("other ready") << true;
    QTest::newRow("another product's, replayed by this process")
        << QStringLiteral("other held") << true;
    QTest::newRow("another product's, held by a run that is gone")
        << QStringLiteral("other gone") << true;
    QTest::newRow("an older writer's, naming no product") << QStringLiteral("none ready") << true;
    QTest::newRow("another writer's temporary file") << QStringLiteral("temporary") << true;
}

void TestTransportSpool::folderClear()
{
    QFETCH(QString, kind);
    QFETCH(bool, stays);
    QTemporaryDir tmp;
    SpoolDirectory dir(tmp.path().toStdString());
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("notes.txt")), "mine"));
    const QStringList parts = kind.split(QLatin1Char(' '));
    std::string name;
    if (kind == QLatin1String("temporary")) {
        name = ".tmp-00000000002a9f3e";
        QVERIFY(writeFile(tmp.filePath(QString::fromStdString(name)), "half"));
    } else {
        SpoolEntry e = bigDataEntry();
        if (parts[0] != QLatin1String("none"))
            e.product = productHash(parts[0] == QLatin1String("mine") ? "Mine" : "Other");
        const bool held = parts[1] == QLatin1String("held");
        QCOMPARE(dir.write(e, held, &name), SpoolDirectory::Kept::Spooled);
        if (parts[1] == QLatin1String("gone") || parts[1] == QLatin1String("running")) {
            const long pid = parts[1] == QLatin1String("gone") ? deadPid() : long(getppid());
            // Without a lock, so that its pid alone tells whether it is held.
            const std::string claim = claimName(name, pid, nowMs(), false);
            QVERIFY(::rename(QFile::encodeName(tmp.filePath(QString::fromStdString(name))),
                             QFile::encodeName(tmp.filePath(QString::fromStdString(claim))))
                    == 0);
            name = claim;
        }
    }
    dir.clear(productHash("Mine"));
    QStringList left {QStringLiteral("notes.txt")};
    if (stays)
        left.prepend(QString::fromStdString(name));
    QCOMPARE(files(tmp.path()), left);
}

QTEST_GUILESS_MAIN(TestTransportSpool)
#include "tst_transport_spool.moc"
