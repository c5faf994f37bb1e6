// The transport's spool end to end: the real libBrevant through
// CreateExportObj and its optional entry points, the collector on loopback,
// and child hosts for what needs a process of its own. What a failed call
// leaves in the spool, how it comes back, its headers, the thread deadline,
// consent, the audit log and the debug line.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "exportcontrol.h"
#include "exportobj.h"
#include "pluginhost.h"
#include "qracontrol.h"
#include "qratestenvironment.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Sink names as the collector uses them: they serve as the filter of count() and requests(), and
// idempotencyKey compares one with what CollectorHost::sinkOf returns.
const QLatin1String Ua("ua");
const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");
// The shape of a random (version 4) UUID in lower case: the third group has to start with 4 and
// the fourth with 8, 9, a or b. So "123e4567-e89b-42d3-a456-426614174000" matches, and the same
// text in capitals does not.
const QRegularExpression KeyPattern(
    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
// Checks the shape of a UTC time: exactly three digits of milliseconds and a literal Z at the end,
// so a time in whole seconds or with an offset such as +01:00 fails.
const QRegularExpression
    TimePattern(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));

// Gives an object back to the library that made it instead of calling delete on it. A unique_ptr
// does not call its deleter for null, so a failed CreateExportObj needs no check here.
struct ObjectDeleter
{
    void operator()(ExportObj *obj) const { DestroyExportObj(obj); }
};
using Transport = std::unique_ptr<ExportObj, ObjectDeleter>;

// The result can be null, which the tests check before they use it. The scope of the returned
// pointer matters: several tests hold it in an inner block so that the object is gone before the
// collector starts.
Transport createTransport()
{
    return Transport(CreateExportObj());
}

// The category goes into the JSON text unescaped, so a caller with special characters has to pass
// them already escaped, as auditLog does. The same category gives the same bytes each time, which
// the tests of repeated documents need.
QByteArray document(const QString &category)
{
    return "{\"actions\":{\"event_category\":\"" + category.toUtf8()
        + "\"},\"product\":\"SpoolTest\"}";
}

// Starts with "&" because the library puts its own parameters in front: auditLog expects
// "v=2&cid=" first and this text last. The category is not percent-encoded, so keep to letters,
// digits and hyphens.
QByteArray ga4Query(const QString &category)
{
    return "&tid=G-SPOOL&ep.zu_category=" + category.toUtf8() + "&en=Spool";
}

// As the big-data dealer does: up to three attempts at once.
int sendLikeDealer(ExportObj *obj, const QByteArray &doc)
{
    // Starts as a failure so that the loop is entered; the first 0 ends it. With two failures set
    // in the collector the calls give non-zero, non-zero, 0, and the function returns 0. After
    // three failures it returns the last error.
    int result = 1;
    for (int attempt = 0; attempt < 3 && result != 0; ++attempt)
        result = obj->sendBigData(doc.constData());
    return result;
}

// Everything but the category is fixed. The tracking id "UA-1" is also part of the request prefix
// that auditLog expects, so change both together.
int sendUa(ExportObj *obj, const char *category)
{
    return obj->sendUaHit("UA-1", "SpoolTest", "1.0", category, "Save", "pdf", "");
}

// listen() without a port number lets the system choose one, and the probe closes on return, so
// connections to that port are refused until a test starts its collector there. That makes one
// address first dead and then alive. 0 means that listening failed.
quint16 unusedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    return probe.serverPort();
}

// The path needs its leading slash. The host is numeric; debugLine builds its own address because
// it checks the host name in the output.
QByteArray localUrl(quint16 port, const char *path)
{
    return "http://127.0.0.1:" + QByteArray::number(port) + path;
}

// Milliseconds on the monotonic clock, for the deadline that is passed as a point in time and not
// as a duration. Example: 12 s and 345,678,901 ns give 12,000 + 345 = 12,345. The cast comes
// before the multiplication so that a 32-bit time_t cannot overflow.
long long monotonicNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A field that is missing, null or not a string gives an empty string, which neither pattern
// matches. A test that has to tell null from missing must read the value itself, as idempotencyKey
// does.
QString header(const QJsonObject &record, const char *name)
{
    return record.value(QLatin1String(name)).toString();
}

// The entries of a spool folder (its files but the temporary ones).
QStringList spoolEntries(const QString &dir)
{
    // Without QDir::Hidden, names that start with a dot are left out. Claimed entries, those with
    // "~" in the name, are still listed. A folder that does not exist gives an empty list, so
    // "empty" also holds before anything was spooled. The order by name is what bounds relies on
    // to find the oldest entry.
    return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

// The suffix is the sink's name with its dot. Callers also check the total, so that an entry of a
// third kind would be noticed: five ".bigdata" and five ".ga4" have to make up the whole ten in
// serverDownThenUp.
int countWithSuffix(const QStringList &names, const QString &suffix)
{
    int n = 0;
    for (const QString &name : names)
        n += name.endsWith(suffix) ? 1 : 0;
    return n;
}

// unshare's arguments for a command in a PID namespace of its own, with its
// own /proc (which LeakSanitizer reads): the command is pid 2 run after run,
// the first child of a shell as pid 1, since pid 1 ignores the signals it has
// no handler for (an abort).
QStringList pidNamespace(const QStringList &command)
{
    return QStringList {QStringLiteral("--pid"),
                        QStringLiteral("--fork"),
                        QStringLiteral("--kill-child"),
                        QStringLiteral("--mount-proc"),
                        QStringLiteral("sh"),
                        QStringLiteral("-c"),
                        QStringLiteral("\"$0\" \"$@\"; exit $?")}
    + command;
}

uint64_t fnv1a(const QByteArray &bytes)
{
    uint64_t h = 1469598103934665603ULL;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// A big-data entry as writers before the run ids wrote it: the same content,
// a unique part of a counter and a tag alone, no product.
bool writeEntryOfEarlierWriter(const QString &dir, const QByteArray &url, const QByteArray &key,
                               qint64 firstMs, const QByteArray &payload)
{
    const QByteArray bytes = "brevant-spool 1\nsink bigdata\nendpoint " + url + "\nkey " + key
        + "\nfirst " + QByteArray::number(firstMs) + "\nlength "
        + QByteArray::number(payload.size()) + "\nsum "
        + QByteArray::number(qulonglong(fnv1a(payload)), 16).rightJustified(16, '0') + "\n\n"
        + payload;
    const uint64_t h = fnv1a(url);
    const QString name = QStringLiteral("%1-%2-%3-0000000000010123456789abcdef.bigdata")
                             .arg(firstMs, 15, 10, QLatin1Char('0'))
                             .arg(bytes.size())
                             .arg(uint(h ^ (h >> 32)), 8, 16, QLatin1Char('0'));
    if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), 0700) != 0)
        return false;
    QFile file(dir + QLatin1Char('/') + name);
    return file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(bytes) == bytes.size();
}

// What the collector's store kept of each document, by its event category.
struct StoredOrigin
{
    QVariant installation;
    QVariant run;
    QString key;
    qint64 firstAttemptMs = 0;
};

QMap<QString, StoredOrigin> storedOrigins(const QString &store)
{
    QMap<QString, StoredOrigin> origins;
    {
        QSqlDatabase db
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("origins"));
        db.setDatabaseName(store);
        if (db.open()) {
            QSqlQuery query(db);
            query.exec(QStringLiteral("SELECT category, installation_id, run_id, idempotency_key,"
                                      " first_attempt_ms FROM documents"));
            while (query.next())
                origins.insert(query.value(0).toString(),
                               {query.value(1), query.value(2), query.value(3).toString(),
                                query.value(4).toLongLong()});
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("origins"));
    return origins;
}

} // namespace

class tst_E2eSpool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void entryPointsExported();
    void throughThePlugin();
    void idempotencyKey();
    void originHeaders();
    void serverDownThenUp();
    void notSpooled_data();
    void notSpooled();
    void threadDeadline();
    void consent();
    void consentOfOneProduct();
    void auditLog();
    void auditLogRefused_data();
    void auditLogRefused();
    void debugLine_data();
    void debugLine();
    void bounds();
    void killedMidSend();
    void twoProcesses();
    void retryAfter();
    void successCallsReplayEarly();
    void exitWhileReplaying();
    void forkedChild_data();
    void forkedChild();
    void forkedChildIsARunOfItsOwn();
    void ga4OnlyItsOwnRun();
    void notARegularFile();
    void claimOfAnEarlierRunInPidNamespace();
    void replayPace();

private:
    void useSpool(const QString &dir);
    QProcess *startHost(const QStringList &args, const QByteArray &bigDataUrl,
                        const QString &product = QString(), bool inPidNamespace = false);
    // A host run to its end; null if it did not start or end in time.
    QProcess *runHost(const QStringList &args, const QByteArray &bigDataUrl, int timeoutMs,
                      const QString &product = QString(), bool inPidNamespace = false);

    // Holds the spool folder and the audit file of the current test. init() replaces it, which
    // deletes the previous folder with its contents.
    std::unique_ptr<QTemporaryDir> mSpool;
    // Owns the child processes. The elements are pointers, so what startHost returned stays valid
    // while further hosts are added: twoProcesses uses its first drain after starting the second.
    std::vector<std::unique_ptr<QProcess>> mHosts;
};

// A missing host program fails here, once, and Qt Test then runs none of the tests, instead of
// each child test failing with its own start error.
void tst_E2eSpool::initTestCase()
{
    QVERIFY(QFileInfo::exists(QStringLiteral(QRA_SPOOL_HOST)));
}

void tst_E2eSpool::init()
{
    E2e::clearTransportEnvironment();
    E2e::setTimeouts(1500, 1000);
    mSpool = std::make_unique<QTemporaryDir>();
    QVERIFY(mSpool->isValid());
    useSpool(mSpool->filePath(QStringLiteral("spool")));
    BrevantSetReportingEnabled(1);
    BrevantSetThreadDeadline(0);
    BrevantSetAuditLog(nullptr);
    BrevantSetProduct(nullptr);
}

// Runs after a failed test too, so a child that a failed check left behind is ended here and
// cannot write to a later test's spool. For a host that has already ended, both calls do nothing.
void tst_E2eSpool::cleanup()
{
    for (const auto &host : mHosts) {
        host->kill();
        host->waitForFinished(5000);
    }
    mHosts.clear();
    BrevantSetReportingEnabled(1);
    BrevantSetThreadDeadline(0);
    BrevantSetAuditLog(nullptr);
    // Sets "off" instead of unsetting the variable, because unset means that the spool is on, as
    // useSpool shows. Nothing is spooled between tests once the folder variable is gone.
    qputenv("BREVANT_SPOOL", "off");
    qunsetenv("BREVANT_SPOOL_DIR");
}

// Unsetting BREVANT_SPOOL switches the spool on. Child hosts get the same folder, since startHost
// copies this process's environment.
void tst_E2eSpool::useSpool(const QString &dir)
{
    qunsetenv("BREVANT_SPOOL");
    qputenv("BREVANT_SPOOL_DIR", QFile::encodeName(dir));
}

QProcess *tst_E2eSpool::startHost(const QStringList &args, const QByteArray &bigDataUrl,
                                  const QString &product, bool inPidNamespace)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BREVANT_BIGDATA_URL"), QString::fromUtf8(bigDataUrl));
    if (!product.isEmpty())
        env.insert(QStringLiteral("SPOOL_HOST_PRODUCT"), product);
    process->setProcessEnvironment(env);
    if (inPidNamespace)
        process->start(QStringLiteral("unshare"),
                       pidNamespace(QStringList {QStringLiteral(QRA_SPOOL_HOST)} + args));
    else
        process->start(QStringLiteral(QRA_SPOOL_HOST), args);
    if (!process->waitForStarted(10000))
        return nullptr;
    mHosts.push_back(std::move(process));
    return mHosts.back().get();
}

QProcess *tst_E2eSpool::runHost(const QStringList &args, const QByteArray &bigDataUrl,
                                int timeoutMs, const QString &product, bool inPidNamespace)
{
    QProcess *host = startHost(args, bigDataUrl, product, inPidNamespace);
    return host && host->waitForFinished(timeoutMs) ? host : nullptr;
}

void tst_E2eSpool::entryPointsExported()
{
    // The plug-in finds them by name in the library that gave it CreateExportObj.
    Dl_info info;
    QVERIFY(dladdr(reinterpret_cast<void *>(&CreateExportObj), &info) && info.dli_fname);
    void *library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    QVERIFY(library);
    for (const char *name : {"BrevantSetThreadDeadline", "BrevantSetReportingEnabled",
                             "BrevantSetAuditLog", "BrevantSetProduct"})
        QVERIFY2(dlsym(library, name), name);
    dlclose(library);
}

void tst_E2eSpool::throughThePlugin()
{
    // The plug-in as a host has it, its records failing while the server is
    // away: the big-data dealer's three attempts leave one entry, the GA4 hit
    // one, the UA hit none; the next run sends each once.
    qraClearTestStore();
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    PluginHost host;
    QraInterface *qra = host.create();
    QVERIFY2(qra, qPrintable(host.errorString()));
    qra->init(QStringLiteral("UA-SPOOL"), QStringLiteral("G-SPOOL"), QStringLiteral("SpoolApp"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    qra->dataReport(E2e::record(QStringLiteral("offline")), false);
    // Held while the dealer still tries, then left to the replay.
    QTRY_VERIFY_WITH_TIMEOUT(spoolEntries(spool).size() == 2
                                 && spoolEntries(spool).filter(QStringLiteral("~")).isEmpty(),
                             E2e::WaitMs);
    QCOMPARE(countWithSuffix(spoolEntries(spool), QStringLiteral(".bigdata")), 1);
    QCOMPARE(countWithSuffix(spoolEntries(spool), QStringLiteral(".ga4")), 1);
    // The first run ends before the server comes up, so what arrives later is sent by the second
    // one, as after a restart of the host.
    host.destroy();

    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    qra = host.create();
    QVERIFY(qra);
    qra->init(QStringLiteral("UA-SPOOL"), QStringLiteral("G-SPOOL"), QStringLiteral("SpoolApp"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("offline")), 1, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, QStringLiteral("offline")), 1, E2e::WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(spoolEntries(spool).isEmpty(), E2e::WaitMs);
    // Time for a duplicate to show up. The counts that follow take no category, so an extra
    // request of any content would be seen.
    QTest::qWait(500);
    QCOMPARE(collector.count(BigData), 1);
    QCOMPARE(collector.count(Ga4), 1);
    QCOMPARE(collector.count(Ua), 0);
    const QJsonObject doc = collector.requests(BigData, QStringLiteral("offline")).first().record;
    QVERIFY(KeyPattern.match(header(doc, "idempotencyKey")).hasMatch());
    QVERIFY(TimePattern.match(header(doc, "firstAttempt")).hasMatch());
    host.destroy();
}

void tst_E2eSpool::idempotencyKey()
{
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    Transport obj = createTransport();
    QVERIFY(obj);

    // Two failures, then a success: three requests of one document, one key,
    // and no entry left to replay.
    collector.faults()->failNext(FaultProxy::Sink::Bigdata, 503, 2);
    QCOMPARE(sendLikeDealer(obj.get(), document(QStringLiteral("first"))), 0);
    // The same document again (a host may send one twice on purpose), then another one.
    QCOMPARE(obj->sendBigData(document(QStringLiteral("first")).constData()), 0);
    QCOMPARE(obj->sendBigData(document(QStringLiteral("second")).constData()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 5, E2e::WaitMs);

    const QList<CollectorHost::Request> requests = collector.requests();
    QStringList keys;
    for (const CollectorHost::Request &r : requests) {
        QCOMPARE(CollectorHost::sinkOf(r.record), QString(BigData));
        const QString key = header(r.record, "idempotencyKey");
        QVERIFY2(KeyPattern.match(key).hasMatch(), qPrintable(key));
        QVERIFY(r.record.value(QLatin1String("firstAttempt")).isNull());
        keys << key;
    }
    QCOMPARE(keys.at(0), keys.at(1));
    QCOMPARE(keys.at(1), keys.at(2));
    QVERIFY(keys.at(3) != keys.at(0));
    QVERIFY(keys.at(4) != keys.at(3));
    QVERIFY(spoolEntries(mSpool->filePath(QStringLiteral("spool"))).isEmpty());
}

// Installation-Id and Run-Id as the service reads them: the user's one id on
// every document; the run's id on its live sends and on its entries however
// late and by whichever run they are replayed; none on an entry of a writer
// that kept none.
void tst_E2eSpool::originHeaders()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    const QByteArray url = localUrl(port, "/bigdata");
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"), url);
    {
        Transport obj = createTransport();
        QVERIFY(obj);
        for (const char *category : {"offline-0", "offline-1"})
            QVERIFY(sendLikeDealer(obj.get(), document(QLatin1String(category))) != 0);
    }
    const QByteArray oldKey("0b8f6c2e-5d1a-4c3b-9e7f-1a2b3c4d5e6f");
    const qint64 oldFirstMs = QDateTime::currentMSecsSinceEpoch() - 60000;
    QVERIFY(writeEntryOfEarlierWriter(spool, url, oldKey, oldFirstMs,
                                      document(QStringLiteral("earlier-writer"))));
    QCOMPARE(spoolEntries(spool).size(), 3);

    QTemporaryDir storeDir;
    QVERIFY(storeDir.isValid());
    const QString store = storeDir.filePath(QStringLiteral("store.db"));
    CollectorHost collector(QString(), QString(), QStringLiteral("sqlite:") + store);
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    // Another run replays this run's entries and the earlier writer's.
    QProcess *replaying = runHost({QStringLiteral("drain"), QStringLiteral("20000")}, url, 30000);
    QVERIFY(replaying);
    QCOMPARE(replaying->exitCode(), 0);
    {
        Transport obj = createTransport();
        QVERIFY(obj);
        QCOMPARE(obj->sendBigData(document(QStringLiteral("live")).constData()), 0);
    }
    QProcess *later = runHost(
        {QStringLiteral("send"), QStringLiteral("1"), QStringLiteral("later")}, url, 30000);
    QVERIFY(later);
    QCOMPARE(later->exitCode(), 0);

    // Each document once, and the test has taken the collector's last record.
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 5, E2e::WaitMs);
    const QMap<QString, StoredOrigin> origins = storedOrigins(store);
    QCOMPARE(origins.keys(),
             (QStringList {QStringLiteral("earlier-writer"), QStringLiteral("later-0"),
                           QStringLiteral("live"), QStringLiteral("offline-0"),
                           QStringLiteral("offline-1")}));
    const StoredOrigin live = origins.value(QStringLiteral("live"));
    QVERIFY2(KeyPattern.match(live.installation.toString()).hasMatch(),
             qPrintable(live.installation.toString()));
    QVERIFY2(KeyPattern.match(live.run.toString()).hasMatch(), qPrintable(live.run.toString()));
    QVERIFY(live.run != live.installation);
    for (const StoredOrigin &origin : origins)
        QCOMPARE(origin.installation, live.installation);
    QCOMPARE(origins.value(QStringLiteral("offline-0")).run, live.run);
    QCOMPARE(origins.value(QStringLiteral("offline-1")).run, live.run);
    const StoredOrigin later0 = origins.value(QStringLiteral("later-0"));
    QVERIFY(KeyPattern.match(later0.run.toString()).hasMatch());
    QVERIFY(later0.run != live.run);
    const StoredOrigin earlier = origins.value(QStringLiteral("earlier-writer"));
    QVERIFY(earlier.run.isNull());
    QCOMPARE(earlier.key, QString::fromLatin1(oldKey));
    QCOMPARE(earlier.firstAttemptMs, oldFirstMs);
}

void tst_E2eSpool::serverDownThenUp()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    constexpr int Records = 5;
    {
        // The inner block destroys this object before the collector starts, so the replay below is
        // the work of the next object.
        Transport obj = createTransport();
        QVERIFY(obj);
        for (int i = 0; i < Records; ++i) {
            const QString category = QStringLiteral("down-%1").arg(i);
            // Each round makes five failing calls, three for the document and one for each hit,
            // but leaves two entries. Five rounds give ten.
            QVERIFY(sendLikeDealer(obj.get(), document(category)) != 0);
            QVERIFY(obj->sendGa4Hit(ga4Query(category).constData()) != 0);
            QVERIFY(sendUa(obj.get(), "down") != 0);
        }
        // One entry per document whatever its attempts, one per GA4 hit, none for UA.
        const QStringList entries = spoolEntries(spool);
        QCOMPARE(countWithSuffix(entries, QStringLiteral(".bigdata")), Records);
        QCOMPARE(countWithSuffix(entries, QStringLiteral(".ga4")), Records);
        QCOMPARE(entries.size(), 2 * Records);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(spool).constData(), &st), 0);
        // The mask drops the file type bits. The folder has to be 0700 and the entry 0600, so that
        // other users of the machine can read neither the list nor the records.
        QCOMPARE(st.st_mode & 0777, 0700u);
        QCOMPARE(
            ::stat(QFile::encodeName(spool + QLatin1Char('/') + entries.first()).constData(), &st),
            0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    // A new object is the next run: it replays at once what was left.
    Transport next = createTransport();
    QVERIFY(next);
    QTRY_VERIFY_WITH_TIMEOUT(spoolEntries(spool).isEmpty(), E2e::WaitMs);
    QTest::qWait(1000); // nothing comes twice

    // One key per document: five inserts have to leave five members, so two documents sharing a
    // key would show as a smaller set.
    QSet<QString> keys;
    for (int i = 0; i < Records; ++i) {
        const QString category = QStringLiteral("down-%1").arg(i);
        const QList<CollectorHost::Request> docs = collector.requests(BigData, category);
        QCOMPARE(docs.size(), 1);
        keys.insert(header(docs.first().record, "idempotencyKey"));
        QVERIFY(TimePattern.match(header(docs.first().record, "firstAttempt")).hasMatch());
        const QList<CollectorHost::Request> hits = collector.requests(Ga4, category);
        QCOMPARE(hits.size(), 1);
        QVERIFY(TimePattern.match(header(hits.first().record, "firstAttempt")).hasMatch());
        // The hit is the one first tried: the library's own parameters too.
        const QJsonObject params = hits.first().record.value(QLatin1String("params")).toObject();
        QCOMPARE(params.value(QLatin1String("tid")).toString(), QStringLiteral("G-SPOOL"));
        QCOMPARE(params.value(QLatin1String("v")).toString(), QStringLiteral("2"));
    }
    QCOMPARE(keys.size(), Records);
    QCOMPARE(collector.count(Ua), 0);
}

void tst_E2eSpool::notSpooled_data()
{
    QTest::addColumn<QString>("sink");
    QTest::addColumn<int>("status"); // 0: the endpoint is one the library refuses
    QTest::addColumn<bool>("spooled");

    // The first rows are final answers or refusals, where sending the same bytes again would not
    // help: the record is dropped.
    QTest::newRow("big data, 400") << QString(BigData) << 400 << false;
    QTest::newRow("big data, 404") << QString(BigData) << 404 << false;
    QTest::newRow("big data, 413") << QString(BigData) << 413 << false;
    QTest::newRow("big data, plain http off the machine") << QString(BigData) << 0 << false;
    QTest::newRow("GA4, 403") << QString(Ga4) << 403 << false;
    QTest::newRow("GA4, plain http off the machine") << QString(Ga4) << 0 << false;
    // UA hits are not kept even for 503 and 429, answers that leave an entry for the other sinks.
    QTest::newRow("UA, 503") << QString(Ua) << 503 << false;
    QTest::newRow("UA, 429") << QString(Ua) << 429 << false;
    // Temporary conditions: a request timeout, too many requests and server errors leave exactly
    // one entry, for the document too, although it was tried three times.
    QTest::newRow("big data, 408") << QString(BigData) << 408 << true;
    QTest::newRow("big data, 429") << QString(BigData) << 429 << true;
    QTest::newRow("big data, 500") << QString(BigData) << 500 << true;
    QTest::newRow("GA4, 502") << QString(Ga4) << 502 << true;
}

void tst_E2eSpool::notSpooled()
{
    QFETCH(QString, sink);
    QFETCH(int, status);
    QFETCH(bool, spooled);

    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    const QByteArray refused("http://192.0.2.1/x"); // never contacted
    E2e::setEndpoints(collector.url("/collect"), status ? collector.url("/g/collect") : refused,
                      status ? collector.url("/bigdata") : refused);
    if (status) {
        const FaultProxy::Sink which = sink == BigData ? FaultProxy::Sink::Bigdata
            : sink == Ga4                              ? FaultProxy::Sink::Ga4
                                                       : FaultProxy::Sink::Ua;
        collector.faults()->failNext(which, status, 3);
    }
    {
        Transport obj = createTransport();
        QVERIFY(obj);
        int result = 0;
        if (sink == BigData)
            result = sendLikeDealer(obj.get(), document(QStringLiteral("kept")));
        else if (sink == Ga4)
            result = obj->sendGa4Hit(ga4Query(QStringLiteral("kept")).constData());
        else
            result = sendUa(obj.get(), "kept");
        QVERIFY(result != 0);
        QCOMPARE(spoolEntries(spool).size(), spooled ? 1 : 0);
    }
    if (!status)
        QCOMPARE(collector.requests().size(), 0);
}

void tst_E2eSpool::threadDeadline()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    E2e::setTimeouts(10000, 5000);
    Transport obj = createTransport();
    QVERIFY(obj);

    // A stalled server: the running call is cut off at the deadline, the
    // further attempts start after it and make no traffic; one entry.
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, 8000);
    constexpr int BudgetMs = 600;
    QElapsedTimer timer;
    timer.start();
    BrevantSetThreadDeadline(monotonicNowMs() + BudgetMs);
    QVERIFY(sendLikeDealer(obj.get(), document(QStringLiteral("cut"))) != 0);
    const qint64 elapsed = timer.elapsed();
    // Without the deadline the first attempt alone would take 8 s.
    QVERIFY2(elapsed < BudgetMs + 2000, qPrintable(QString::number(elapsed)));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, -1);

    // Past the deadline: no traffic at all; the GA4 hit is kept, the UA hit not.
    QVERIFY(obj->sendGa4Hit(ga4Query(QStringLiteral("late")).constData()) != 0);
    QVERIFY(sendUa(obj.get(), "late") != 0);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 1, E2e::WaitMs);
    const QString key = header(collector.requests().first().record, "idempotencyKey");
    QCOMPARE(collector.count(Ga4), 0);
    QCOMPARE(collector.count(Ua), 0);

    // Another thread has no deadline of its own.
    bool otherSent = false;
    std::thread other(
        [&] { otherSent = obj->sendGa4Hit(ga4Query(QStringLiteral("other")).constData()) == 0; });
    other.join();
    QVERIFY(otherSent);
    BrevantSetThreadDeadline(0);

    // Both kept requests come back from the spool, the document under its key.
    QTRY_VERIFY_WITH_TIMEOUT(spoolEntries(spool).isEmpty(), E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("cut")), 2, E2e::WaitMs);
    const QList<CollectorHost::Request> docs = collector.requests(BigData, QStringLiteral("cut"));
    QCOMPARE(header(docs.at(1).record, "idempotencyKey"), key);
    QVERIFY(TimePattern.match(header(docs.at(1).record, "firstAttempt")).hasMatch());
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, QStringLiteral("late")), 1, E2e::WaitMs);
    QCOMPARE(collector.count(Ua), 0);
}

void tst_E2eSpool::consent()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    {
        Transport obj = createTransport();
        QVERIFY(obj);
        // The results are not looked at, because the count that follows proves the failures: three
        // documents with three attempts each have to leave three entries.
        for (int i = 0; i < 3; ++i)
            sendLikeDealer(obj.get(), document(QStringLiteral("declined-%1").arg(i)));
    }
    QCOMPARE(spoolEntries(spool).size(), 3);

    // Switching reporting off deletes what is stored, and has done so when the call returns: the
    // next line checks the folder without a wait.
    BrevantSetReportingEnabled(0);
    QVERIFY(spoolEntries(spool).isEmpty());
    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    Transport obj = createTransport();
    QVERIFY(obj);
    // The server is up by now, so these failures come from the switch alone. They must not leave
    // entries either, or the records would go out once reporting is on again.
    QVERIFY(sendLikeDealer(obj.get(), document(QStringLiteral("off"))) != 0);
    QVERIFY(obj->sendGa4Hit(ga4Query(QStringLiteral("off")).constData()) != 0);
    QVERIFY(sendUa(obj.get(), "off") != 0);
    QTest::qWait(1500); // time for a replay that must not come
    QCOMPARE(collector.requests().size(), 0);
    QVERIFY(spoolEntries(spool).isEmpty());

    BrevantSetReportingEnabled(1);
    QCOMPARE(sendLikeDealer(obj.get(), document(QStringLiteral("on"))), 0);
    // The total over the sinks has to be 1. A declined document, or one sent while reporting was
    // off, would make it larger.
    QTRY_COMPARE_WITH_TIMEOUT(collector.requests().size(), 1, E2e::WaitMs);
    QCOMPARE(collector.count(BigData, QStringLiteral("on")), 1);
}

void tst_E2eSpool::consentOfOneProduct()
{
    // Two products of one user share the spool and its endpoint. When the
    // user of one says no, its entries go, an earlier run's too; the other
    // product's stay, also the one this process was replaying and the one
    // another running process is sending, and arrive later.
    qraClearTestStore();
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    // No GA4 hit is kept: every entry is a document for the one endpoint.
    E2e::setEndpoints(localUrl(port, "/collect"), "http://192.0.2.1/g/collect",
                      localUrl(port, "/bigdata"));
    E2e::setTimeouts(60000, 5000);
    const QByteArray url = localUrl(port, "/bigdata");
    const QString mine = QStringLiteral("SpoolApp");
    const QString theirs = QStringLiteral("OtherApp");

    // Offline: the other product (the oldest entries), then an earlier run of this one.
    QVERIFY(runHost({QStringLiteral("send"), QStringLiteral("3"), QStringLiteral("theirs")}, url,
                    30000, theirs));
    QVERIFY(runHost({QStringLiteral("send"), QStringLiteral("1"), QStringLiteral("mine-earlier")},
                    url, 30000, mine));
    QCOMPARE(spoolEntries(spool).size(), 4);

    PluginHost host;
    QraInterface *qra = host.create();
    QVERIFY2(qra, qPrintable(host.errorString()));
    auto *control = qobject_cast<QraControlInterface *>(qra);
    QVERIFY(control);
    qra->init(QStringLiteral("UA-SPOOL"), QStringLiteral("G-SPOOL"), mine, QStringLiteral("1.0"),
              QUrl(), QUrl());
    qra->dataReport(E2e::record(QStringLiteral("mine-now")), false);
    QTRY_COMPARE_WITH_TIMEOUT(spoolEntries(spool).size(), 5, E2e::WaitMs);

    // The service is back but stalls: another process sends one of the
    // oldest entries, this process's replay another.
    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    collector.faults()->setDelay(FaultProxy::Sink::Any, 60000);
    QProcess *sender = startHost({QStringLiteral("drain"), QStringLiteral("60000")}, url, theirs);
    QVERIFY(sender);
    const QString ownClaim = QStringLiteral("~%1~").arg(QCoreApplication::applicationPid());
    const QString senderClaim = QStringLiteral("~%1~").arg(sender->processId());
    QTRY_VERIFY_WITH_TIMEOUT(spoolEntries(spool).filter(ownClaim).size() == 1
                                 && spoolEntries(spool).filter(senderClaim).size() == 1,
                             E2e::WaitMs);

    control->setReportingEnabled(false);
    const QRegularExpression category(QStringLiteral("\"event_category\":\"([a-z0-9-]+)\""));
    QStringList left;
    for (const QString &name : spoolEntries(spool)) {
        QFile f(spool + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        left << category.match(QString::fromUtf8(f.readAll())).captured(1);
        QVERIFY2(!name.contains(ownClaim), qPrintable(name)); // given back
    }
    left.sort();
    QCOMPARE(left,
             (QStringList {QStringLiteral("theirs-0"), QStringLiteral("theirs-1"),
                           QStringLiteral("theirs-2")}));
    QCOMPARE(spoolEntries(spool).filter(senderClaim).size(), 1);

    // The next run of the other product sends them.
    sender->kill();
    QVERIFY(sender->waitForFinished(10000));
    collector.faults()->setDelay(FaultProxy::Sink::Any, -1);
    QProcess *next
        = runHost({QStringLiteral("drain"), QStringLiteral("30000")}, url, 40000, theirs);
    QVERIFY(next);
    QCOMPARE(next->readAllStandardOutput().trimmed(), QByteArray("drained"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(collector.count(BigData, QStringLiteral("theirs-%1").arg(i)) >= 1);
    host.destroy();
}

void tst_E2eSpool::auditLog()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const QString file = mSpool->filePath(QStringLiteral("audit.jsonl"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect?from=ua"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    BrevantSetAuditLog(QFile::encodeName(file).constData());
    const QByteArray doc = document(QStringLiteral("audited \\\"quoted\\\" \\u00e9"));
    {
        Transport obj = createTransport();
        QVERIFY(obj);
        QVERIFY(sendLikeDealer(obj.get(), doc) != 0);
        QVERIFY(sendUa(obj.get(), "audited") != 0);
    }
    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    Transport obj = createTransport();
    QVERIFY(obj);
    QTRY_VERIFY_WITH_TIMEOUT(spoolEntries(spool).isEmpty(), E2e::WaitMs);
    QCOMPARE(obj->sendGa4Hit(ga4Query(QStringLiteral("audited")).constData()), 0);
    collector.faults()->failNext(FaultProxy::Sink::Bigdata, 400, 1);
    QVERIFY(obj->sendBigData(doc.constData()) != 0);
    qputenv("BREVANT_BIGDATA_URL", "http://192.0.2.1/refused");
    Transport refused = createTransport();
    QVERIFY(refused->sendBigData(doc.constData()) != 0);
    BrevantSetAuditLog("");
    QCOMPARE(obj->sendGa4Hit(ga4Query(QStringLiteral("unaudited")).constData()), 0);

    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QFile log(file);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    QCOMPARE(lines.last(), QByteArray()); // every line ends
    const QRegularExpression shape(QStringLiteral(
        "^\\{\"time\":\"[^\"]+\",\"sink\":\"(ua|ga4|bigdata)\",\"endpoint\":\"[^\"]*\","
        "\"request\":\".*\",\"outcome\":(\\d+|\"[a-z-]+\"),\"replay\":(true|false),"
        "\"spool\":(null|\"spooled\"|\"dropped-full\"|\"expired\")\\}$"));
    struct Expected
    {
        const char *sink;
        QJsonValue outcome;
        bool replay;
        QJsonValue spool;
        QByteArray endpoint;
    };
    const QByteArray bigUrl = localUrl(port, "/bigdata");
    const QList<Expected> expected = {
        {"bigdata", QStringLiteral("connect"), false, QStringLiteral("spooled"), bigUrl},
        {"bigdata", QStringLiteral("connect"), false, QStringLiteral("spooled"), bigUrl},
        {"bigdata", QStringLiteral("connect"), false, QStringLiteral("spooled"), bigUrl},
        {"ua", QStringLiteral("connect"), false, QJsonValue::Null, localUrl(port, "/collect")},
        {"bigdata", 204, true, QJsonValue::Null, bigUrl},
        {"ga4", 204, false, QJsonValue::Null, localUrl(port, "/g/collect")},
        {"bigdata", 400, false, QJsonValue::Null, bigUrl},
        {"bigdata", QStringLiteral("plain-http-refused"), false, QJsonValue::Null,
         "http://192.0.2.1/refused"},
    };
    // On a slow machine the replay may try the entry while the collector is
    // still down: such a failed attempt is logged too, and keeps the entry.
    QList<QJsonObject> records;
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        QVERIFY2(shape.match(QString::fromUtf8(line)).hasMatch(), line.constData());
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const bool failedReplay = o.value(QLatin1String("replay")).toBool()
            && o.value(QLatin1String("outcome")) == QJsonValue(QStringLiteral("connect"));
        if (failedReplay) {
            QCOMPARE(o.value(QLatin1String("spool")), QJsonValue(QStringLiteral("spooled")));
            QCOMPARE(o.value(QLatin1String("request")).toString().toUtf8(), doc);
            QVERIFY2(records.size() <= 4, line.constData()); // before the collector was up
            continue;
        }
        records << o;
    }
    QVERIFY2(records.size() == expected.size(), lines.join('\n').constData());
    for (int i = 0; i < expected.size(); ++i) {
        const QJsonObject &o = records.at(i);
        const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
        QVERIFY2(TimePattern.match(o.value(QLatin1String("time")).toString()).hasMatch(),
                 line.constData());
        QCOMPARE(o.value(QLatin1String("sink")).toString(), QLatin1String(expected[i].sink));
        QCOMPARE(o.value(QLatin1String("endpoint")).toString(),
                 QString::fromUtf8(expected[i].endpoint));
        QVERIFY2(o.value(QLatin1String("outcome")) == expected[i].outcome, line.constData());
        QCOMPARE(o.value(QLatin1String("replay")).toBool(), expected[i].replay);
        QCOMPARE(o.value(QLatin1String("spool")), expected[i].spool);
        const QString request = o.value(QLatin1String("request")).toString();
        if (expected[i].sink == QByteArrayLiteral("bigdata"))
            QCOMPARE(request.toUtf8(), doc);
        else if (expected[i].sink == QByteArrayLiteral("ga4"))
            QVERIFY2(
                request.startsWith(QLatin1String("v=2&cid="))
                    && request.endsWith(QString::fromUtf8(ga4Query(QStringLiteral("audited")))),
                qPrintable(request));
        else
            QVERIFY2(request.startsWith(QLatin1String("v=1&tid=UA-1&cid=")), qPrintable(request));
    }
}

void tst_E2eSpool::auditLogRefused_data()
{
    QTest::addColumn<bool>("fifo"); // else a file of another user
    QTest::newRow("FIFO") << true;
    QTest::newRow("another user's file") << false;
}

void tst_E2eSpool::auditLogRefused()
{
    // An audit path that is not a regular file of our own user gets no
    // line, and the reports go out as before, without waiting on it.
    QFETCH(bool, fifo);
    const QString file = mSpool->filePath(QStringLiteral("audit.jsonl"));
    const QByteArray path = QFile::encodeName(file);
    if (fifo) {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        QFile made(file);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.close();
        QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(path.constData(), 0644), 0);
    }
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    Transport obj = createTransport();
    QVERIFY(obj);
    BrevantSetAuditLog(path.constData());

    auto sent = std::async(std::launch::async, [&obj] {
        return obj->sendGa4Hit(ga4Query(QStringLiteral("audited")).constData()) == 0
            && sendLikeDealer(obj.get(), document(QStringLiteral("audited"))) == 0;
    });
    if (sent.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A reader lets the blocked calls go, so that the test can end.
        const int reader = ::open(path.constData(), O_RDONLY | O_NONBLOCK);
        sent.wait();
        ::close(reader);
        QFAIL("an audited call blocked");
    }
    QVERIFY(sent.get());
    QCOMPARE(collector.count(Ga4, QStringLiteral("audited")), 1);
    QCOMPARE(collector.count(BigData, QStringLiteral("audited")), 1);
    struct stat st;
    QCOMPARE(::lstat(path.constData(), &st), 0);
    QCOMPARE(S_ISFIFO(st.st_mode), fifo);
    if (!fifo) {
        QCOMPARE(st.st_size, off_t(0));
        QCOMPARE(st.st_uid, uid_t(65534));
    }
}

void tst_E2eSpool::debugLine_data()
{
    QTest::addColumn<bool>("debug");
    QTest::newRow("BREVANT_DEBUG=1") << true;
    QTest::newRow("unset") << false;
}

// The variables are set just for the start: the child has its copy once startHost returns, and
// unsetting them at once keeps them out of this process's later work.
void tst_E2eSpool::debugLine()
{
    QFETCH(bool, debug);
    const quint16 port = unusedPort();
    QVERIFY(port);
    if (debug)
        qputenv("BREVANT_DEBUG", "1");
    qputenv("BREVANT_SPOOL", "off"); // no replay line can come in between
    QProcess *host = startHost(
        {QStringLiteral("send"), QStringLiteral("1"), QStringLiteral("secret-payload-7")},
        "http://localhost:" + QByteArray::number(port) + "/bigdata");
    qunsetenv("BREVANT_DEBUG");
    qunsetenv("BREVANT_SPOOL");
    QVERIFY(host);
    QVERIFY(host->waitForFinished(30000));
    const QByteArray err = host->readAllStandardError();
    if (!debug) {
        QCOMPARE(err, QByteArray());
        return;
    }
    // trimmed() removes the last line break, which would otherwise add an empty fourth element.
    // The three lines are the three attempts at one record.
    const QList<QByteArray> lines = err.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    // The whole line is compared, so the message may name the sink, the cause and the host, but
    // not the port, the path or anything from the record.
    for (const QByteArray &line : lines)
        QCOMPARE(line, QByteArray("brevant: bigdata request failed: connect (host localhost)"));
    QVERIFY(!err.contains("secret"));
    QVERIFY(!err.contains("SpoolHost"));
}

void tst_E2eSpool::bounds()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    Transport obj = createTransport();
    QVERIFY(obj);

    // At most 1,000 entries: the oldest go first.
    constexpr int Hits = 1004;
    for (int i = 0; i < Hits; ++i)
        obj->sendGa4Hit(
            ga4Query(QStringLiteral("n%1").arg(i, 4, 10, QLatin1Char('0'))).constData());
    QStringList entries = spoolEntries(spool);
    QCOMPARE(entries.size(), 1000);
    entries.sort();
    QFile oldest(spool + QLatin1Char('/') + entries.first());
    QVERIFY(oldest.open(QIODevice::ReadOnly));
    QVERIFY2(oldest.readAll().contains("ep.zu_category=n0004"), qPrintable(entries.first()));

    // At most 10 MiB: eleven documents of 1 MiB leave ten, the newest.
    BrevantSetReportingEnabled(0);
    BrevantSetReportingEnabled(1);
    QVERIFY(spoolEntries(spool).isEmpty());
    // 1,047,576 bytes, which leaves 1,000 bytes per entry for the rest of the document and what
    // the spool adds. Ten entries fit into 10,485,760 bytes. Eleven do not, as their filler alone
    // takes 11,523,336.
    const QByteArray filler(1024 * 1024 - 1000, 'x');
    for (int i = 0; i < 11; ++i) {
        QByteArray doc = "{\"actions\":{\"event_category\":\"big-" + QByteArray::number(i)
            + "\"},\"filler\":\"" + filler + "\"}";
        QVERIFY(obj->sendBigData(doc.constData()) != 0);
    }
    entries = spoolEntries(spool);
    qint64 bytes = 0;
    for (const QString &name : entries)
        bytes += QFileInfo(spool + QLatin1Char('/') + name).size();
    QVERIFY2(bytes <= 10 * 1024 * 1024, qPrintable(QString::number(bytes)));
    // Ten entries left of eleven, none of them big-0, means that big-1 to big-10 are there.
    QCOMPARE(entries.size(), 10);
    for (const QString &name : entries) {
        QFile f(spool + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("\"big-0\""));
    }
}

void tst_E2eSpool::killedMidSend()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    const QByteArray url = localUrl(port, "/bigdata");
    constexpr int Records = 4;

    // A run with the server away leaves its documents behind.
    QProcess *first = runHost(
        {QStringLiteral("send"), QString::number(Records), QStringLiteral("killed")}, url, 30000);
    QVERIFY(first);
    QCOMPARE(first->exitCode(), 0);
    QCOMPARE(spoolEntries(spool).size(), Records);

    // The next run replays into a server that stalls, and is killed mid-send.
    E2e::setTimeouts(60000, 5000);
    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, 60000);
    QProcess *second = startHost({QStringLiteral("drain"), QStringLiteral("60000")}, url);
    QVERIFY(second);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 1, E2e::WaitMs);
    const QStringList held = spoolEntries(spool);
    QCOMPARE(held.size(), Records);
    QCOMPARE(held.filter(QStringLiteral("~")).size(), 1); // claimed by the killed run
    second->kill();
    QVERIFY(second->waitForFinished(10000));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, -1);

    // A third run takes the dead run's claim back and sends everything.
    QProcess *third = runHost({QStringLiteral("drain"), QStringLiteral("30000")}, url, 40000);
    QVERIFY(third);
    QCOMPARE(third->readAllStandardOutput().trimmed(), QByteArray("drained"));
    QTest::qWait(500);

    // Nothing lost; the one request cut off by the kill came again under its
    // key, which is how a service tells it from a new document.
    const QString inFlight = CollectorHost::eventCategory(collector.requests().first().record);
    for (int i = 0; i < Records; ++i) {
        const QString category = QStringLiteral("killed-%1").arg(i);
        const QList<CollectorHost::Request> docs = collector.requests(BigData, category);
        QCOMPARE(docs.size(), category == inFlight ? 2 : 1);
        for (const CollectorHost::Request &d : docs)
            QCOMPARE(header(d.record, "idempotencyKey"),
                     header(docs.first().record, "idempotencyKey"));
    }
    QCOMPARE(collector.count(BigData), Records + 1);
}

void tst_E2eSpool::twoProcesses()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    const QByteArray url = localUrl(port, "/bigdata");
    constexpr int Records = 12;
    QVERIFY(runHost({QStringLiteral("send"), QString::number(Records), QStringLiteral("shared")},
                    url, 30000));
    QCOMPARE(spoolEntries(spool).size(), Records);

    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    QProcess *a = startHost({QStringLiteral("drain"), QStringLiteral("40000")}, url);
    QProcess *b = startHost({QStringLiteral("drain"), QStringLiteral("40000")}, url);
    QVERIFY(a && b);
    QVERIFY(a->waitForFinished(50000));
    QVERIFY(b->waitForFinished(50000));
    QCOMPARE(a->exitCode(), 0);
    QCOMPARE(b->exitCode(), 0);

    QSet<QString> keys;
    for (int i = 0; i < Records; ++i) {
        const QList<CollectorHost::Request> docs
            = collector.requests(BigData, QStringLiteral("shared-%1").arg(i));
        QCOMPARE(docs.size(), 1);
        keys.insert(header(docs.first().record, "idempotencyKey"));
    }
    QCOMPARE(keys.size(), Records);
    QCOMPARE(collector.count(BigData), Records);
}

void tst_E2eSpool::retryAfter()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    {
        Transport obj = createTransport();
        QVERIFY(obj);
        QVERIFY(obj->sendGa4Hit(ga4Query(QStringLiteral("busy")).constData()) != 0);
    }
    QCOMPARE(spoolEntries(spool).size(), 1);

    // A server that first says 503 with "Retry-After: 3", then takes
    // everything; served from this thread, which the waits below spin.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        // One signal can stand for several waiting connections, hence the loop. The inner handler
        // takes the socket by value, because the loop variable is gone when data arrives.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                // GA4 requests have no body: the end of the header ends the request.
                if (!socket->readAll().contains("\r\n\r\n"))
                    return;
                // The number of arrivals picks the answer: the first request gets the 503 and
                // later ones the 204. The times are kept to measure the gap between the two.
                arrivals << clock.elapsed();
                socket->write(arrivals.size() == 1 ? "HTTP/1.1 503 Busy\r\nRetry-After: 3\r\n"
                                                     "Content-Length: 0\r\n\r\n"
                                                   : "HTTP/1.1 204 No Content\r\n\r\n");
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    Transport obj = createTransport();
    QVERIFY(obj);
    QTRY_COMPARE_WITH_TIMEOUT(arrivals.size(), 1, E2e::WaitMs);
    // Another new object asks for an early attempt, which still waits for the server.
    QTest::qWait(200);
    Transport next = createTransport();
    QTRY_COMPARE_WITH_TIMEOUT(arrivals.size(), 2, E2e::WaitMs);
    // The server asked for 3,000 ms. 100 ms are allowed for the rounding of timers and the delay
    // of this event loop.
    QVERIFY2(arrivals.at(1) - arrivals.at(0) >= 2900,
             qPrintable(QString::number(arrivals.at(1) - arrivals.at(0))));
    QTRY_VERIFY_WITH_TIMEOUT(spoolEntries(spool).isEmpty(), E2e::WaitMs);
}

void tst_E2eSpool::successCallsReplayEarly()
{
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    Transport obj = createTransport();
    QVERIFY(obj);
    // Three attempts and four replays fail: the replay then waits 4 to 8 s.
    collector.faults()->failNext(FaultProxy::Sink::Bigdata, 503, 7);
    QVERIFY(sendLikeDealer(obj.get(), document(QStringLiteral("waiting"))) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("waiting")), 7, E2e::WaitMs);
    QTest::qWait(100);
    // A call that goes through says the server is back: the replay comes at once.
    QElapsedTimer sinceSuccess;
    sinceSuccess.start();
    QCOMPARE(obj->sendBigData(document(QStringLiteral("through")).constData()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("waiting")), 8, E2e::WaitMs);
    QVERIFY2(sinceSuccess.elapsed() < 3000, qPrintable(QString::number(sinceSuccess.elapsed())));
}

void tst_E2eSpool::exitWhileReplaying()
{
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    const QByteArray url = localUrl(port, "/bigdata");
    QVERIFY(runHost({QStringLiteral("send"), QStringLiteral("2"), QStringLiteral("exiting")}, url,
                    30000));

    // The host ends while its replay waits for a stalled server: the exit
    // is not held up by the replay, and nothing crashes in the clean-up.
    E2e::setTimeouts(60000, 5000);
    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, 60000);
    QProcess *host = startHost({QStringLiteral("drain"), QStringLiteral("1500")}, url);
    QVERIFY(host);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 1, E2e::WaitMs);
    QVERIFY(host->waitForReadyRead(30000));
    QElapsedTimer sinceDone;
    sinceDone.start();
    QVERIFY(host->waitForFinished(30000));
    const qint64 exitMs = sinceDone.elapsed();
    QCOMPARE(host->exitStatus(), QProcess::NormalExit);
    QCOMPARE(host->readAllStandardOutput().trimmed(), QByteArray("left 2"));
    // The bound is 100 ms; the rest is room for a loaded machine. A replay
    // that held the exit up would take the exit guard's 2 s.
    QVERIFY2(exitMs < 1800, qPrintable(QString::number(exitMs)));
    QCOMPARE(spoolEntries(spool).size(), 2); // the claim of the gone run comes back later
}

void tst_E2eSpool::forkedChild_data()
{
    QTest::addColumn<int>("forks");
    QTest::addColumn<bool>("busy");
    QTest::newRow("idle parent") << 1 << false;
    // A lock the writing thread holds at the fork would be held for ever in
    // the child, which has no such thread.
    QTest::newRow("parent writing as it forks") << 20 << true;
}

void tst_E2eSpool::forkedChild()
{
    // A process whose replay thread runs forks: the child has no such thread,
    // starts none, and its own calls neither hang nor crash.
    QFETCH(int, forks);
    QFETCH(bool, busy);
#if defined(__SANITIZE_ADDRESS__)
    // This toolchain's AddressSanitizer keeps its allocator's locks across a
    // fork (the C library's allocator does not): a child can hang in its
    // first malloc whatever the library does. The plain and thread-sanitized
    // builds run this row.
    if (busy)
        QSKIP("AddressSanitizer's allocator is not fork-safe while another thread allocates");
#endif
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    Transport parent = createTransport();
    QVERIFY(parent);
    QVERIFY(sendLikeDealer(parent.get(), document(QStringLiteral("parent"))) != 0);

    // Written by this thread and read by the writer, so it has to be atomic.
    std::atomic<bool> stop {false};
    std::thread writer;
    if (busy) {
        // The writer has an object of its own, so what it shares with the forking thread is the
        // library's inner state, which is what the fork has to cope with.
        writer = std::thread([&stop] {
            Transport own = createTransport();
            while (own && !stop.load())
                sendLikeDealer(own.get(), document(QStringLiteral("busy")));
        });
    }
    // A failed check returns from the function at once, and destroying a thread that was not
    // joined ends the whole program. The guard is declared after the flag and the thread, so it
    // runs while both still exist.
    const auto joinWriter = qScopeGuard([&] {
        stop = true;
        if (writer.joinable())
            writer.join();
    });

    for (int i = 0; i < forks; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // The child reports through its exit code: 0 is right, 3 means no object and 4 means a
            // send that succeeded although no server listens. Qt Test's macros cannot be used
            // here, as a return would carry on the parent's test run in the child.
            ExportObj *obj = CreateExportObj();
            int status = obj ? 0 : 3;
            if (obj && sendLikeDealer(obj, document(QStringLiteral("child"))) == 0)
                status = 4;
            if (obj)
                DestroyExportObj(obj);
            BrevantSetReportingEnabled(1);
            // _exit skips destructors and exit handlers. Those belong to the parent: the test's
            // temporary folder, for one, would be removed while the parent still uses it.
            _exit(status);
        }
        QVERIFY(child > 0);
        QElapsedTimer timer;
        timer.start();
        int status = -1;
        pid_t done = 0;
        // WNOHANG gives 0 while the child runs, so the loop polls about every 20 ms and gives up
        // after 20 s. A plain waitpid would hang together with the child.
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && timer.elapsed() < 20000)
            QTest::qWait(20);
        if (done == 0) {
            // The hung child is killed and then waited for, so that neither a running process nor
            // a zombie is left behind.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            QFAIL(qPrintable(QStringLiteral("the forked child %1 hung").arg(i)));
        }
        // False for a child ended by a signal, so a crash is told apart from a wrong exit code.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    if (!busy)
        QCOMPARE(spoolEntries(mSpool->filePath(QStringLiteral("spool"))).size(), 2);
}

void tst_E2eSpool::forkedChildIsARunOfItsOwn()
{
    QTemporaryDir storeDir;
    QVERIFY(storeDir.isValid());
    const QString store = storeDir.filePath(QStringLiteral("store.db"));
    CollectorHost collector(QString(), QString(), QStringLiteral("sqlite:") + store);
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    qputenv("BREVANT_BIGDATA_URL", collector.url("/bigdata"));
    Transport parent = createTransport();
    QVERIFY(parent);
    QCOMPARE(parent->sendBigData(document(QStringLiteral("parent")).constData()), 0);
    const pid_t child = fork();
    if (child == 0) {
        ExportObj *obj = CreateExportObj();
        const int status
            = obj && obj->sendBigData(document(QStringLiteral("child")).constData()) == 0 ? 0 : 4;
        if (obj)
            DestroyExportObj(obj);
        _exit(status);
    }
    QVERIFY(child > 0);
    int status = -1;
    QElapsedTimer timer;
    timer.start();
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && timer.elapsed() < 20000)
        QTest::qWait(20);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        QFAIL("the forked child hung");
    }
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(parent->sendBigData(document(QStringLiteral("parent-after")).constData()), 0);

    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 3, E2e::WaitMs);
    const QMap<QString, StoredOrigin> origins = storedOrigins(store);
    QCOMPARE(origins.size(), 3);
    const StoredOrigin before = origins.value(QStringLiteral("parent"));
    const StoredOrigin inChild = origins.value(QStringLiteral("child"));
    QVERIFY(KeyPattern.match(inChild.run.toString()).hasMatch());
    QVERIFY(inChild.run != before.run);
    QCOMPARE(inChild.installation, before.installation);
    QCOMPARE(origins.value(QStringLiteral("parent-after")).run, before.run);
}

void tst_E2eSpool::ga4OnlyItsOwnRun()
{
    // GA4 dates a hit by its arrival and ties it to its run's session: a
    // later run sends the documents an earlier one left, never its hits.
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    E2e::setEndpoints(localUrl(port, "/collect"), localUrl(port, "/g/collect"),
                      localUrl(port, "/bigdata"));
    const QByteArray url = localUrl(port, "/bigdata");
    for (const QString &command : {QStringLiteral("hits"), QStringLiteral("send")}) {
        QProcess *earlier
            = runHost({command, QStringLiteral("2"), QStringLiteral("earlier")}, url, 30000);
        QVERIFY(earlier);
        QCOMPARE(earlier->exitCode(), 0);
    }
    {
        Transport obj = createTransport();
        QVERIFY(obj);
        QVERIFY(obj->sendGa4Hit(ga4Query(QStringLiteral("own")).constData()) != 0);
    }
    // A run may end while its replay holds an entry: counted by sink, claimed or not.
    QCOMPARE(spoolEntries(spool).filter(QStringLiteral(".ga4")).size(), 3);
    QCOMPARE(spoolEntries(spool).filter(QStringLiteral(".bigdata")).size(), 2);

    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    Transport obj = createTransport();
    QVERIFY(obj);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 2, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, QStringLiteral("own")), 1, E2e::WaitMs);
    QTest::qWait(1500); // time for a replay that must not come
    QCOMPARE(collector.count(Ga4), 1);
    // The earlier run's hits are left to expire.
    const QStringList left = spoolEntries(spool);
    QCOMPARE(left.size(), 2);
    QCOMPARE(left.filter(QStringLiteral(".ga4")).size(), 2);
}

void tst_E2eSpool::notARegularFile()
{
    // A FIFO and a folder under entries' names, older than the real entries
    // and for their endpoint: the replay opens neither, leaves both alone,
    // and sends what is behind them.
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    const QByteArray url = localUrl(port, "/bigdata");
    constexpr int Records = 3;
    QVERIFY(runHost({QStringLiteral("send"), QString::number(Records), QStringLiteral("behind")},
                    url, 30000));
    QStringList entries = spoolEntries(spool);
    QCOMPARE(entries.size(), Records);
    entries.sort();
    // <first ms>-<size>-<endpoint hash>-<unique>.bigdata
    const QStringList fields = entries.first().split(QLatin1Char('-'));
    QCOMPARE(fields.size(), 4);
    const qint64 oldest = fields.at(0).toLongLong();
    const auto olderName = [&](int before, const QString &unique) -> QString {
        return spool + QLatin1Char('/')
            + QStringLiteral("%1-100-").arg(oldest - before, 15, 10, QLatin1Char('0'))
            + fields.at(2) + QLatin1Char('-') + unique + QStringLiteral(".bigdata");
    };
    const QString fifo = olderName(2000, QStringLiteral("fifo"));
    const QString folder = olderName(1000, QStringLiteral("folder"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(QDir().mkdir(folder));

    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    QProcess *drain = runHost({QStringLiteral("drain"), QStringLiteral("20000")}, url, 40000);
    QVERIFY(drain);
    QCOMPARE(drain->readAllStandardOutput().trimmed(), QByteArray("drained"));
    for (int i = 0; i < Records; ++i)
        QCOMPARE(collector.count(BigData, QStringLiteral("behind-%1").arg(i)), 1);
    QVERIFY(QFileInfo(fifo).exists());
    QVERIFY(QFileInfo(folder).isDir());
}

void tst_E2eSpool::claimOfAnEarlierRunInPidNamespace()
{
    // A host in a PID namespace of its own has the same pid every run. One
    // that ends mid-send leaves a claim under the pid the next run has: its
    // end frees it, and the next run sends it at once.
    if (QProcess::execute(QStringLiteral("unshare"), pidNamespace({QStringLiteral("true")})) != 0)
        QSKIP("no PID namespace here (unshare from util-linux, run as root)");
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    const QByteArray url = localUrl(port, "/bigdata");
    constexpr int Records = 2;
    QVERIFY(runHost({QStringLiteral("send"), QString::number(Records), QStringLiteral("namespace")},
                    url, 30000));
    QCOMPARE(spoolEntries(spool).size(), Records);

    // The first run's replay waits on a stalled server when the run ends.
    E2e::setTimeouts(60000, 5000);
    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, 60000);
    QProcess *first
        = startHost({QStringLiteral("drain"), QStringLiteral("1500")}, url, QString(), true);
    QVERIFY(first);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData), 1, E2e::WaitMs);
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->readAllStandardOutput().trimmed(), QByteArray("left 2"));
    const QStringList claims = spoolEntries(spool).filter(QStringLiteral("~"));
    QCOMPARE(claims.size(), 1);
    QVERIFY2(claims.first().contains(QLatin1String("~2~")), qPrintable(claims.first()));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, -1);

    QProcess *second
        = runHost({QStringLiteral("drain"), QStringLiteral("20000")}, url, 40000, QString(), true);
    QVERIFY(second);
    QCOMPARE(second->readAllStandardOutput().trimmed(), QByteArray("drained"));
    for (int i = 0; i < Records; ++i)
        QVERIFY(collector.count(BigData, QStringLiteral("namespace-%1").arg(i)) >= 1);
    QCOMPARE(collector.count(BigData), Records + 1); // the one cut off came again
}

void tst_E2eSpool::replayPace()
{
    // After a success the next entry goes at once: the service's answers
    // set the pace, not a timer. A quarter of a second after each of these
    // would take 19.75 s.
    const QString spool = mSpool->filePath(QStringLiteral("spool"));
    const quint16 port = unusedPort();
    QVERIFY(port);
    const QByteArray url = localUrl(port, "/bigdata");
    constexpr int Records = 80;
    QVERIFY(runHost({QStringLiteral("send"), QString::number(Records), QStringLiteral("pace")}, url,
                    60000));
    QCOMPARE(spoolEntries(spool).size(), Records);

    CollectorHost collector;
    QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    QProcess *drain = runHost({QStringLiteral("drain"), QStringLiteral("60000")}, url, 70000);
    QVERIFY(drain);
    QCOMPARE(drain->readAllStandardOutput().trimmed(), QByteArray("drained"));
    const QList<CollectorHost::Request> requests = collector.requests();
    QCOMPARE(requests.size(), Records);
    const qint64 spanMs = requests.last().atMs - requests.first().atMs;
    QVERIFY2(spanMs < 10000, qPrintable(QString::number(spanMs)));
}

QRA_TEST_MAIN(tst_E2eSpool)
#include "tst_e2e_spool.moc"
