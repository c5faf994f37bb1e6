// The plug-in facade against a recording transport: routing to both
// dealers, threads, launch classification, special reports, track-id
// hand-off, shut-down and the process's end, and the control interface
// (flush, pending reports, consent, audit log, the synchronous budget).
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qraplugin.h"
#include "qratestenvironment.h"
#include "recordingtransport.h"

#include "qrasettingsstore.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtGui/QDesktopServices>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace RecordingTransport;

namespace {
// Counts the calls of both probes below, so that a test can tell whether a report asked about the
// network at all. init() sets it back to 0 for each row; it is atomic because the plug-in may ask
// from another thread than the test's.
std::atomic<int> sNetworkTests {0};
// Installed by init() through setNetworkTestForTesting, which takes a plain function, so the count
// lives at namespace scope and not in a captured object.
bool networkUp()
{
    ++sNetworkTests;
    return true;
}
bool networkDown()
{
    ++sNetworkTests;
    return false;
}

// The calendar's today as the worker sees it, for a run that passes midnight.
std::atomic<qint64> sFakeDay {0};
// Handed to the dealer as a function pointer and asked from its worker while the test moves the
// date. The day therefore travels as a Julian day number in an atomic, and sFakeDay has to be set
// before this function is installed.
QDate fakeToday()
{
    return QDate::fromJulianDay(sFakeDay.load());
}

// Parses the first text of a big-data call as JSON. A call without texts or with broken JSON gives
// an empty object, so the lookups built on it return empty values and a comparison fails instead
// of the test crashing.
QJsonObject document(const Call &call)
{
    return QJsonDocument::fromJson(call.texts.value(0).toUtf8()).object();
}

// Reads one member of the nested "actions" object. A missing member and an empty one both come
// back as an empty string, so a test that must show absence asks contains() on the object instead.
QString actionsValue(const Call &call, const char *key)
{
    return document(call)
        .value(QLatin1String("actions"))
        .toObject()
        .value(QLatin1String(key))
        .toString();
}

// Filled by captureWarning while it is installed as the message handler. The test clears it first,
// so that messages of earlier tests do not count.
QStringList sWarnings;
void captureWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Info, warning and critical messages are all kept; debug output alone passes without a trace.
    if (type != QtDebugMsg)
        sWarnings << message;
}

// Returns the permission bits together with set-id and sticky bits, so a comparison with 0600 also
// fails on a stray special bit. A path that cannot be read gives -1, which equals no expected
// mode.
int mode(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// Environment variables set for one test, restored afterwards.
class ScopedEnvironment
{
public:
    // Unsets the names that set() recorded. An object of this class has to be declared before the
    // plug-in under test: locals are destroyed in reverse order, so the plug-in then ends with the
    // variables still in place.
    ~ScopedEnvironment()
    {
        for (const QByteArray &name : mNames)
            qunsetenv(name.constData());
    }
    void set(const QByteArray &name, const QByteArray &value)
    {
        mNames << name;
        qputenv(name.constData(), value);
    }

private:
    QList<QByteArray> mNames;
};

// Runs a helper program with the mode and the plug-in's file as arguments and returns its exit
// code. Two negative values stand apart from real exit codes: -1 when it did not finish within 30
// s, which includes a program that could not be started, and -2 when it crashed. *errors receives
// the standard error output, which the callers expect to be empty.
int runChild(const QString &program, const QString &childMode, QString *errors)
{
    QProcess child;
    child.setProgram(program);
    child.setArguments({childMode, QStringLiteral(QRA_PLUGIN_FILE)});
    child.start();
    if (!child.waitForFinished(30000)) {
        child.kill();
        // kill() does not wait, so the process is collected here; otherwise the QProcess would be
        // destroyed while its child still runs.
        child.waitForFinished();
        *errors = QStringLiteral("the child did not end");
        return -1;
    }
    *errors = QString::fromUtf8(child.readAllStandardError());
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -2;
}

// A minimal record whose category is the test's own mark: it comes back as event_category in the
// document. Product name and version stay empty, which leaves them to the defaults given to init.
QraBag hostRecord(const QString &category)
{
    QraBag r;
    r.category = category;
    r.action = QStringLiteral("Save");
    r.labels = QStringList {QStringLiteral("PDF")};
    return r;
}

// Catches the pages the plug-in opens.
class PageCatcher : public QObject
{
    Q_OBJECT
public:
    PageCatcher()
    {
        // The handler is found by its name at run time, so open has to stay a slot with this
        // spelling and a QUrl parameter. Both schemes are taken, as a handler serves a single
        // scheme.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~PageCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    // Pages in the order they were opened. The catcher lives as long as the test class, so a test
    // that compares this list clears it first.
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// Two different addresses, so that the opened page tells an installation from an update.
const QUrl kInstallPage(QStringLiteral("https://example.org/install"));
const QUrl kUpdatePage(QStringLiteral("https://example.org/update"));

// Returns what init returns, the launch classification: 0 for an ordinary start, 1 for a first
// installation, 2 for an update. The default product "Editor" is also the prefix of the store keys
// the tests read, such as Editor_version, Editor_date and Editor_reporting.
int initPlugin(QraPlugin &plugin, const QString &version = QStringLiteral("2.0"),
               const QString &product = QStringLiteral("Editor"))
{
    return plugin.init(QStringLiteral("UA-1"), QStringLiteral("G-1"), product, version,
                       kInstallPage, kUpdatePage);
}
} // namespace

// Qt Test runs init() and cleanup() around each test function, and once more for each row that its
// _data slot adds, so rows share neither recorded calls nor stored settings. What outlives a row
// has to be set back by hand: the list in mPages, the environment, the umask and the fake date.
class tst_Plugin : public QObject
{
    Q_OBJECT
    PageCatcher mPages; // no test opens a browser
private slots:
    void init();
    void cleanup();

    void versionAndCasts_data();
    void versionAndCasts();
    void beforeInitNothingIsSent();
    void identityDefaults();
    void routing_data();
    void routing();
    void launchClassification_data();
    void launchClassification();
    void entryReachesDocuments();
    void secondInitReplacesDealers();
    void coreFuncFlagAlwaysQueued();
    void reportSpecialSinks_data();
    void reportSpecialSinks();
    void trackIdAfterInit();
    void trackIdBeforeInit_data();
    void trackIdBeforeInit();
    void trackIdForSecondObject();
    void exitWhilePolling_data();
    void exitWhilePolling();
    void offlineSyncReportIsQueued();
    void shutdownIdle();
    void shutdownWhileSending();
    void shutdownWithBlockedSend();
    void shutdownWhileStoreLocked();
    void dayOfFirstSuccess_data();
    void dayOfFirstSuccess();
    void processEndsWithQueuedSends_data();
    void processEndsWithQueuedSends();
    void forkThenDelete();
    void concurrentSyncReports();
    void reportsRacingInit();
    void deleteWaitsForSyncReport();
    void trackIdFromHostThread();
    void privateStoreModes_data();
    void privateStoreModes();

    void controlInterfaceCast();
    void flushWaitsForHandedRecords();
    void flushTimesOutAndCounts();
    void flushesOfTwoThreads();
    void consent_data();
    void consent();
    void reportingState_data();
    void reportingState();
    void consentWithdrawnDropsHeld();
    void consentBeforeInit();
    void auditLog();
    void syncBudget();
    void controlWithoutEntryPoints();
};

// Starts a row with an empty recording, an empty store and a network that counts as usable. With
// that probe a synchronous report takes the direct path unless the test installs the other one.
void tst_Plugin::init()
{
    reset();
    qraClearTestStore();
    sNetworkTests = 0;
    QraPlugin::setNetworkTestForTesting(networkUp);
}

// Also runs after a row that failed and returned early, so a send left blocked or a probe left
// installed cannot reach into the next row.
void tst_Plugin::cleanup()
{
    releaseBlocked();
    QraPlugin::setNetworkTestForTesting(nullptr);
}

void tst_Plugin::versionAndCasts_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("answers");
    QTest::newRow("class name") << QByteArray("QraPlugin") << true;
    QTest::newRow("interface id") << QByteArray("Plugin.PublicLibrary.Module.Qra") << true;
    QTest::newRow("interface class") << QByteArray("QraInterface") << true;
    // Both versions of the control interface answer from the same object, so a host built against
    // 1.0 keeps its cast while a newer one asks for 1.1.
    QTest::newRow("control 1.0") << QByteArray("Plugin.PublicLibrary.Module.Qra.Control/1.0")
                                 << true;
    QTest::newRow("control 1.1") << QByteArray("Plugin.PublicLibrary.Module.Qra.Control/1.1")
                                 << true;
    // The next version number has to give null: that answer is how a host learns that an interface
    // is not there. A comparison of the leading part of the id would wrongly let this row through.
    QTest::newRow("control 1.2 does not exist")
        << QByteArray("Plugin.PublicLibrary.Module.Qra.Control/1.2") << false;
    QTest::newRow("QObject") << QByteArray("QObject") << true;
    QTest::newRow("metadata IID is not an interface")
        << QByteArray("Plugin.PublicLibrary.Module.QraPlugin") << false;
    QTest::newRow("unknown") << QByteArray("Qradealer") << false;
}

// Asks each name before and after init, since a host may cast at either time and must get the same
// answer.
void tst_Plugin::versionAndCasts()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, answers);
    QraPlugin plugin;
    QCOMPARE(plugin.getVersion(), QStringLiteral(QRA_VERSION));
    QCOMPARE(plugin.qt_metacast(name.constData()) != nullptr, answers);
    // The interface is one of several bases, so its pointer can differ from the object's own
    // address. Comparing with static_cast proves that the cast returns the adjusted base pointer.
    QCOMPARE(qobject_cast<QraInterface *>(&plugin), static_cast<QraInterface *>(&plugin));
    initPlugin(plugin);
    QCOMPARE(plugin.getVersion(), QStringLiteral(QRA_VERSION));
    QCOMPARE(plugin.qt_metacast(name.constData()) != nullptr, answers);
}

// Tries each way of reporting on an object without init, the synchronous one included, and expects
// no call. The identity then shows the built-in names, which init replaces.
void tst_Plugin::beforeInitNothingIsSent()
{
    QraPlugin plugin;
    plugin.dataReport(hostRecord(QStringLiteral("C")), false);
    plugin.dataReport(hostRecord(QStringLiteral("C")), true);
    plugin.coreFuncFlag(hostRecord(QStringLiteral("C")), true);
    plugin.reportSpecial(
        {{QStringLiteral("tid"), QStringLiteral("G-1")}, {QStringLiteral("sendIt"), true}});
    QCOMPARE(calls().size(), 0);
    QCOMPARE(plugin.identity().productName, QStringLiteral("QraPlugin"));
    QCOMPARE(plugin.identity().productVersion, QStringLiteral("1.0.0"));
}

// The reports are synchronous, so the recorded lists are complete when dataReport returns, and in
// the order of the reports.
void tst_Plugin::identityDefaults()
{
    QraPlugin plugin;
    initPlugin(plugin);
    plugin.dataReport(hostRecord(QStringLiteral("Export")), true);
    QraBag own = hostRecord(QStringLiteral("Export"));
    own.productName = QStringLiteral("Own");
    plugin.dataReport(own, true);

    const QList<Call> ua = calls(Op::UaHit);
    const QList<Call> docs = calls(Op::BigData);
    QCOMPARE(ua.size(), 2);
    QCOMPARE(docs.size(), 2);
    // A UA call starts with the tracking id, the product and the version, in this order; the rest
    // of its texts is left out of the comparison.
    QCOMPARE(
        ua.at(0).texts.mid(0, 3),
        (QStringList {QStringLiteral("UA-1"), QStringLiteral("Editor"), QStringLiteral("2.0")}));
    // Defaults are filled in field by field: the record's own product name stays, while its empty
    // version still becomes 2.0.
    QCOMPARE(ua.at(1).texts.mid(0, 3),
             (QStringList {QStringLiteral("UA-1"), QStringLiteral("Own"), QStringLiteral("2.0")}));
    QVERIFY(calls(Op::Ga4Hit).at(0).texts.first().startsWith(QLatin1String("&tid=G-1&")));
    QCOMPARE(document(docs.at(0)).value(QLatin1String("product")).toString(),
             QStringLiteral("Editor"));
    // The host's record names no event type. An ordinary report fills in "event"; a special report
    // leaves it empty, as reportSpecialSinks checks.
    QCOMPARE(actionsValue(docs.at(0), "event_type"), QStringLiteral("event"));

    // An empty default replaces the built-in one.
    reset();
    QraPlugin unnamed;
    unnamed.init(QStringLiteral("UA-1"), QStringLiteral("G-1"), QString(), QStringLiteral("2.0"),
                 QUrl(), QUrl());
    unnamed.dataReport(hostRecord(QStringLiteral("Export")), true);
    QCOMPARE(calls(Op::UaHit).value(0).texts.value(1), QString());
    QCOMPARE(document(calls(Op::BigData).value(0)).value(QLatin1String("product")).toString(),
             QString());
}

void tst_Plugin::routing_data()
{
    QTest::addColumn<bool>("sync");
    QTest::addColumn<bool>("networkUsable");
    QTest::addColumn<bool>("direct");
    QTest::addColumn<int>("networkTests");
    // The last column is the number of network probes. A queued report must not cost the host's
    // thread a probe; a synchronous one makes a single probe, and the answer picks the direct path
    // or the queue.
    QTest::newRow("async never tests the network") << false << true << false << 0;
    QTest::newRow("sync with a usable network is direct") << true << true << true << 1;
    QTest::newRow("sync without network is queued") << true << false << false << 1;
}

void tst_Plugin::routing()
{
    QFETCH(bool, sync);
    QFETCH(bool, networkUsable);
    QFETCH(bool, direct);
    QFETCH(int, networkTests);
    QraPlugin::setNetworkTestForTesting(networkUsable ? networkUp : networkDown);

    QraPlugin plugin;
    initPlugin(plugin);
    plugin.dataReport(hostRecord(QStringLiteral("Export")), sync);
    // Compared straight after the call: the probe belongs to the choice of the path, which is made
    // before dataReport returns.
    QCOMPARE(sNetworkTests.load(), networkTests);
    if (direct) {
        // Both sends have finished when the call returns, Google first, each
        // in its dealer's side thread.
        const QList<Call> sent = calls();
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent.at(0).op, Op::UaHit);
        QCOMPARE(sent.at(1).op, Op::Ga4Hit);
        QCOMPARE(sent.at(2).op, Op::BigData);
        // The side threads carry the direct sends and the worker threads the queued ones. The
        // recorded thread thus proves which path a record took, and that the calling thread did
        // not send.
        for (const Call &call : sent) {
            QThread *expected = call.op == Op::BigData ? plugin.kelvaroDealer()->sideThread()
                                                       : plugin.googleDealer()->sideThread();
            QCOMPARE(call.thread, expected);
        }
        return;
    }
    // Three calls make up one record: a UA hit, a GA4 hit and one document. Their order is not
    // checked on this path, because the two dealers' workers run independently of each other.
    QTRY_COMPARE(calls().size(), 3);
    for (const Call &call : calls()) {
        QThread *expected = call.op == Op::BigData ? plugin.kelvaroDealer()->workerThread()
                                                   : plugin.googleDealer()->workerThread();
        QCOMPARE(call.thread, expected);
    }
}

void tst_Plugin::launchClassification_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("current");
    QTest::addColumn<int>("entry");
    QTest::addColumn<QVariant>("storedAfter");

    const QVariant none;
    // An empty stored text counts the same as no stored version, so both rows are installations.
    // Anything else in the store makes the start an ordinary one or an update.
    QTest::newRow("no stored version")
        << none << QStringLiteral("1.0") << 1 << QVariant(QStringLiteral("1.0"));
    QTest::newRow("empty stored version")
        << QVariant(QString()) << QStringLiteral("1.0") << 1 << QVariant(QStringLiteral("1.0"));
    QTest::newRow("same version") << QVariant(QStringLiteral("1.2.3")) << QStringLiteral("1.2.3")
                                  << 0 << QVariant(QStringLiteral("1.2.3"));
    QTest::newRow("patch upgrade") << QVariant(QStringLiteral("1.2.3")) << QStringLiteral("1.2.4")
                                   << 2 << QVariant(QStringLiteral("1.2.4"));
    QTest::newRow("missing fourth part is 0")
        << QVariant(QStringLiteral("1.2.3")) << QStringLiteral("1.2.3.0") << 0
        << QVariant(QStringLiteral("1.2.3"));
    // Part by part, 1 equals 1 and 10 is greater than 9, so this is an update. Compared as text,
    // "1.10" would sort before "1.9" and look like a downgrade.
    QTest::newRow("parts are numbers") << QVariant(QStringLiteral("1.9")) << QStringLiteral("1.10")
                                       << 2 << QVariant(QStringLiteral("1.10"));
    // The store keeps the highest version seen. If 1.9.9 were written here, the next start of 2.0
    // would count as an update again and open the page once more.
    QTest::newRow("downgrade keeps the higher")
        << QVariant(QStringLiteral("2.0")) << QStringLiteral("1.9.9") << 0
        << QVariant(QStringLiteral("2.0"));
    QTest::newRow("fifth part ignored")
        << QVariant(QStringLiteral("1.2.3.4.9")) << QStringLiteral("1.2.3.4.10") << 0
        << QVariant(QStringLiteral("1.2.3.4.9"));
    // "1.0-beta" splits at the dot into 1 and "0-beta". The second part is no number and counts as
    // 0, which makes the version equal to 1.0.
    QTest::newRow("non-number part is 0")
        << QVariant(QStringLiteral("1.0")) << QStringLiteral("1.0-beta") << 0
        << QVariant(QStringLiteral("1.0"));
    // Text that is no version compares as 0, so 1.0 is greater. The result is an update and not an
    // installation, because something was stored.
    QTest::newRow("stored text not a version")
        << QVariant(QStringLiteral("garbage")) << QStringLiteral("1.0") << 2
        << QVariant(QStringLiteral("1.0"));
    QTest::newRow("stored number")
        << QVariant(1) << QStringLiteral("2.0") << 2 << QVariant(QStringLiteral("2.0"));
    // A text of dots alone has nothing but empty parts, each counting as 0, so it is lower than
    // 1.0 and the stored version stays. The length makes sure that such input is handled without
    // trouble.
    QTest::newRow("10000 dots") << QVariant(QStringLiteral("1.0"))
                                << QString(10000, QLatin1Char('.')) << 0
                                << QVariant(QStringLiteral("1.0"));
}

void tst_Plugin::launchClassification()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, current);
    QFETCH(int, entry);
    QFETCH(QVariant, storedAfter);

    const QString key = QStringLiteral("Editor_version");
    // An invalid QVariant stands for a missing key. The row with the empty string holds a valid
    // value and is therefore written.
    if (stored.isValid())
        qraTestStore().setValue(key, stored);
    // Another product's version never counts.
    qraTestStore().setValue(QStringLiteral("Other_version"), QStringLiteral("99"));

    PageCatcher &pages = mPages;
    pages.opened.clear();
    QraPlugin plugin;
    QCOMPARE(initPlugin(plugin, current), entry);
    // Read back as text because one row stores a number; the value written after an update is a
    // string.
    QCOMPARE(qraTestStore().value(key).toString(), storedAfter.toString());
    const QList<QUrl> expectedPages = entry == 1 ? QList<QUrl> {kInstallPage}
        : entry == 2                             ? QList<QUrl> {kUpdatePage}
                                                 : QList<QUrl>();
    QCOMPARE(pages.opened, expectedPages);

    // The next start of the same version is an ordinary one.
    pages.opened.clear();
    // The first object is still alive, so this start depends on the version having been written
    // during init and not when the object is deleted. Rows that kept a higher version give 0 here
    // too.
    QraPlugin again;
    QCOMPARE(initPlugin(again, current), 0);
    QCOMPARE(pages.opened, QList<QUrl>());
}

// The launch kind goes out with the first document and is then used up. Both reports are
// synchronous, so it is certain which document is the first.
void tst_Plugin::entryReachesDocuments()
{
    QraPlugin plugin;
    QCOMPARE(initPlugin(plugin), int(EntryInstall));
    plugin.dataReport(hostRecord(QStringLiteral("first")), true);
    plugin.dataReport(hostRecord(QStringLiteral("second")), true);
    const QList<Call> docs = calls(Op::BigData);
    QCOMPARE(docs.size(), 2);
    QCOMPARE(document(docs.at(0)).value(QLatin1String("entry")).toString(),
             QStringLiteral("install"));
    QVERIFY(!document(docs.at(1)).contains(QLatin1String("entry")));
}

void tst_Plugin::secondInitReplacesDealers()
{
    QraPlugin plugin;
    initPlugin(plugin);
    QPointer<QraGoogleDealer> firstGoogle = plugin.googleDealer();
    QPointer<QraKelvaroDealer> firstKelvaro = plugin.kelvaroDealer();
    // Each init creates two transport instances, one for each dealer. The counts below rest on
    // this: 4 created and 2 destroyed after the second init.
    QCOMPARE(createCount(), 2);

    initPlugin(plugin, QStringLiteral("2.1"));
    // Checked without an event loop turn in between, so init itself has to delete the old dealers;
    // a deferred deletion would leave both pointers set here.
    QVERIFY(firstGoogle.isNull());
    QVERIFY(firstKelvaro.isNull());
    QCOMPARE(destroyCount(), 2);
    QCOMPARE(createCount(), 4);
    plugin.dataReport(hostRecord(QStringLiteral("after")), false);
    QTRY_COMPARE(calls().size(), 3);
}

// The start and the end of a core function go through the queue without a network probe. The
// plug-in puts its own category, action and event type in place of the host's, keeps the
// function's name and drops the labels.
void tst_Plugin::coreFuncFlagAlwaysQueued()
{
    QraPlugin plugin;
    initPlugin(plugin);
    QraBag host = hostRecord(QStringLiteral("HostCategory"));
    host.coreFuncName = QStringLiteral("convert");
    host.account = QStringLiteral("ann@example.org");
    plugin.coreFuncFlag(host, true);
    plugin.coreFuncFlag(host, false);
    QCOMPARE(sNetworkTests.load(), 0);
    QTRY_COMPARE(calls(Op::BigData).size(), 2);
    const QList<Call> docs = calls(Op::BigData);
    QCOMPARE(docs.at(0).thread, plugin.kelvaroDealer()->workerThread());
    QCOMPARE(actionsValue(docs.at(0), "event_action"), QStringLiteral("CoreFuncStart"));
    QCOMPARE(actionsValue(docs.at(1), "event_action"), QStringLiteral("CoreFuncEnd"));
    QCOMPARE(actionsValue(docs.at(0), "event_category"), QStringLiteral("BigdataBasic"));
    QCOMPARE(actionsValue(docs.at(0), "event_type"), QStringLiteral("CoreFuncEvent"));
    QCOMPARE(actionsValue(docs.at(0), "core_func_name"), QStringLiteral("convert"));
    QVERIFY(!document(docs.at(0))
                 .value(QLatin1String("actions"))
                 .toObject()
                 .contains(QLatin1String("event_label1")));
    // The same records also go to the Google dealer, whose worker runs on its own, so this count
    // needs its own wait.
    QTRY_COMPARE(calls(Op::UaHit).size(), 2);
}

void tst_Plugin::reportSpecialSinks_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<int>("uaHits");
    QTest::addColumn<int>("ga4Hits");
    QTest::addColumn<int>("documents");

    // One text carries a UA id and a GA4 id. The UA hit needs sendGa3 as well: the second row
    // passes the same text without it and gets the GA4 hit alone.
    const QString both = QStringLiteral("UA-9*Morvik*G-9");
    QTest::newRow("both ids, sendIt") << QVariantMap {{QStringLiteral("tid"), both},
                                                      {QStringLiteral("sendGa3"), true},
                                                      {QStringLiteral("sendIt"), true}}
                                      << 1 << 1 << 1;
    QTest::newRow("GA4 only, sendIt false")
        << QVariantMap {{QStringLiteral("tid"), both}, {QStringLiteral("sendIt"), false}} << 0 << 1
        << 0;
    QTest::newRow("no tid, sendIt absent: nothing at all") << QVariantMap() << 0 << 0 << 0;
    // Without ids the Google dealer has no target, but sendIt alone still produces the document:
    // the two sinks are chosen independently.
    QTest::newRow("no tid, sendIt: big data only")
        << QVariantMap {{QStringLiteral("sendIt"), true}} << 0 << 0 << 1;
}

void tst_Plugin::reportSpecialSinks()
{
    QFETCH(QVariantMap, map);
    QFETCH(int, uaHits);
    QFETCH(int, ga4Hits);
    QFETCH(int, documents);

    QraPlugin plugin;
    initPlugin(plugin);
    plugin.reportSpecial(map);
    // A marker record behind it shows when the special one has been handled.
    plugin.dataReport(hostRecord(QStringLiteral("marker")), false);
    // The marker adds one to each of the three counts. With both ids and sendIt that gives 2
    // documents, 2 GA4 hits and 2 UA hits; with an empty map each count is 1.
    QTRY_COMPARE(calls(Op::BigData).size(), documents + 1);
    QTRY_COMPARE(calls(Op::Ga4Hit).size(), ga4Hits + 1);
    // Needs no wait of its own: for one record the UA hit goes out before the GA4 hit, so once the
    // marker's GA4 hit is recorded its UA hit is too.
    QCOMPARE(calls(Op::UaHit).size(), uaHits + 1);
    if (documents) {
        // Nothing of init's identity fills the special record.
        const QJsonObject special = document(calls(Op::BigData).first());
        QCOMPARE(special.value(QLatin1String("product")).toString(), QString());
        QCOMPARE(
            special.value(QLatin1String("actions")).toObject().value(QLatin1String("event_type")),
            QJsonValue(QString()));
    }
}

void tst_Plugin::trackIdAfterInit()
{
    QraPlugin plugin;
    initPlugin(plugin);
    plugin.setTrackId(QStringLiteral("c-42"));
    // Handing the id over must leave the running worker alive, since the same worker has to send
    // the record that follows.
    QVERIFY(!plugin.kelvaroDealer()->workerThread()->isFinished());
    plugin.dataReport(hostRecord(QStringLiteral("after")), false);
    QTRY_COMPARE(calls(Op::BigData).size(), 1);
    QCOMPARE(document(calls(Op::BigData).first()).value(QLatin1String("cross_end_id")).toString(),
             QStringLiteral("c-42"));
    // The loop below looks through the Google hits, which come from another worker. Without this
    // wait it could run over empty lists and prove nothing.
    QTRY_COMPARE(calls().size(), 3);
    for (const Call &call : calls(Op::UaHit) + calls(Op::Ga4Hit))
        QVERIFY(!call.texts.join(QString()).contains(QLatin1String("c-42")));
}

void tst_Plugin::trackIdBeforeInit_data()
{
    QTest::addColumn<bool>("sync");
    QTest::newRow("queued first record") << false;
    QTest::newRow("synchronous first record") << true;
}

void tst_Plugin::trackIdBeforeInit()
{
    QFETCH(bool, sync);
    QraPlugin plugin;
    plugin.setTrackId(QStringLiteral("first-id"));
    // The second id replaces the first while both are still waiting for init; a document with
    // "first-id" would mean that the ids are queued instead.
    plugin.setTrackId(QStringLiteral("latest-id"));
    initPlugin(plugin);
    // init hands the latest id over: the run's first records carry it, with
    // no event loop turn in between.
    plugin.dataReport(hostRecord(QStringLiteral("first")), sync);
    plugin.dataReport(hostRecord(QStringLiteral("second")), false);
    // flush waits without running an event loop, which QTRY_COMPARE would do, so the test keeps to
    // its condition.
    QVERIFY(plugin.flush(10000));
    const QList<Call> documents = calls(Op::BigData);
    QCOMPARE(documents.size(), 2);
    for (const Call &call : documents)
        QCOMPARE(document(call).value(QLatin1String("cross_end_id")).toString(),
                 QStringLiteral("latest-id"));
}

void tst_Plugin::trackIdForSecondObject()
{
    {
        QraPlugin first;
        first.setTrackId(QStringLiteral("for-first"));
        initPlugin(first);
        // Lets the event loop run while the first object still lives, so that its own hand-over
        // can finish. Its id must not turn up in the second object's documents.
        QTest::qWait(150);
    }
    reset();
    QraPlugin second;
    second.setTrackId(QStringLiteral("for-second"));
    initPlugin(second);
    // The id given to this object before its init reaches its own dealer.
    QTRY_VERIFY([&] {
        // Each attempt sends a new probe record and then looks at the last document, so the test
        // passes as soon as a document carries the second object's id.
        second.dataReport(hostRecord(QStringLiteral("probe")), false);
        QTest::qWait(20);
        const QList<Call> docs = calls(Op::BigData);
        return !docs.isEmpty()
            && document(docs.last()).value(QLatin1String("cross_end_id")).toString()
            == QStringLiteral("for-second");
    }());
}

void tst_Plugin::exitWhilePolling_data()
{
    // The mode names are passed to the helper program as its first argument and have to match what
    // it understands.
    QTest::addColumn<QString>("mode");
    QTest::newRow("plug-in left to the process") << QStringLiteral("leak");
    QTest::newRow("plug-in deleted after the application") << QStringLiteral("after-app");
    QTest::newRow("plug-in deleted while polling") << QStringLiteral("delete");
    QTest::newRow("poll never started") << QStringLiteral("idle");
    QTest::newRow("module unloaded while polling") << QStringLiteral("unload");
}

// Each ending needs a process of its own, since a crash or hang at exit could not be observed from
// inside. The exit has to be normal with code 0, and the empty error output also rules out
// warnings printed on the way out.
void tst_Plugin::exitWhilePolling()
{
    QFETCH(QString, mode);
    QProcess child;
    child.setProgram(QStringLiteral(QRA_HOST_CHILD));
    child.setArguments({mode, QStringLiteral(QRA_PLUGIN_FILE)});
    child.start();
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(child.readAllStandardError()), QString());
}

void tst_Plugin::offlineSyncReportIsQueued()
{
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("no unshare on this machine");
    QProcess probe;
    // Finding the tool is not enough, as creating a namespace needs rights. A trial run with
    // "true" tells a machine without those rights, where the test is skipped, from a failure of
    // the plug-in.
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("true")});
    if (!probe.waitForFinished(5000) || probe.exitCode() != 0)
        QSKIP("this user may not create a network namespace (unshare -n needs root)");

    QProcess child;
    // A new network namespace has no usable connection, so the child meets a machine that is
    // really offline. The probe installed by init() lives in this process and does not reach the
    // child.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-n"), QStringLiteral(QRA_HOST_CHILD), QStringLiteral("offline")});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(QString::fromUtf8(child.readAllStandardError()), QString());
    // 4: the network counted as usable; 5: nothing sent; 6: sent from the host thread.
    QCOMPARE(child.exitCode(), 0);
}

// With nothing queued or under way, deleting the object must not use up the waiting time meant for
// blocked sends. Both dealers' transport instances have to be gone when the delete returns.
void tst_Plugin::shutdownIdle()
{
    auto plugin = std::make_unique<QraPlugin>();
    initPlugin(*plugin);
    QElapsedTimer clock;
    clock.start();
    plugin.reset();
    QVERIFY2(clock.elapsed() < 1500, "idle workers end at once");
    QCOMPARE(destroyCount(), 2);
}

void tst_Plugin::shutdownWhileSending()
{
    // Sends under way at the delete: both workers stop together, the
    // transport is cut off, and everything they hold reaches it once more,
    // cut off, so that its spool keeps it; nothing is terminated.
    setBlocking(Op::BigData, 5000);
    // One blocked call for each dealer. UA hits are not blocked, so the first one passes and the
    // Google worker then stops at the GA4 hit.
    setBlocking(Op::Ga4Hit, 5000);
    auto plugin = std::make_unique<QraPlugin>();
    initPlugin(*plugin);
    QraBag tracked = hostRecord(QStringLiteral("queued"));
    for (int i = 0; i < 1000; ++i)
        plugin->dataReport(tracked, false);
    plugin->setTrackId(QStringLiteral("late-id"));
    // Both workers have to be inside a send before the delete; otherwise the test would measure an
    // idle or half-started shut-down.
    QTRY_COMPARE(blockedCount(), 2);

    QElapsedTimer clock;
    clock.start();
    plugin.reset();
    // The limit of 3.5 s lies below the 5 s for which the sends would block, so the delete can
    // pass only if the cut-off really wakes them.
    QVERIFY2(clock.elapsed() < 2500 + 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(blockedCount(), 0);
    QCOMPARE(destroyCount(), 2);
    QCOMPARE(controlCalls().cutOffs, 2);
    // Counts the calls that began before the cut-off. One for each blocked operation shows that no
    // further record was sent live during the shut-down.
    const auto live = [](Op op) {
        int count = 0;
        for (const Call &call : calls(op))
            count += !call.cutOff;
        return count;
    };
    // One record each was under way; every record reached the transport,
    // the big-data ones with their three attempts.
    QCOMPARE(live(Op::BigData), 1);
    QCOMPARE(live(Op::Ga4Hit), 1);
    // Each of the 1000 documents is tried three times, and the interrupted live call counts as the
    // first attempt of its record: 3000 calls, 2999 of them cut off.
    QCOMPARE(calls(Op::BigData).size(), 3 * 1000);
    QCOMPARE(calls(Op::Ga4Hit).size(), 1000);
    QCOMPARE(calls(Op::UaHit).size(), 1000);
}

void tst_Plugin::shutdownWithBlockedSend()
{
#ifdef QRA_TSAN
    // Cancellation unwinds the worker out of an intercepted blocking call
    // (the recording transport's sleep), past the sanitizer's bookkeeping: the
    // thread is left ignoring its later locks, and TSan then reports races
    // that are not there.
    QSKIP("QThread::terminate() is not meaningful under ThreadSanitizer: the cancelled thread "
          "leaves its runtime state behind");
#endif
    // Sends that the cut-off does not end, as with a library without it.
    setBlocking(Op::BigData, 10000);
    setBlocking(Op::Ga4Hit, 10000);
    // With the cut-off ignored, the workers cannot leave their calls by themselves, so the delete
    // has to end them at its time limit.
    setIgnoreCutOff(true);
    auto plugin = std::make_unique<QraPlugin>();
    initPlugin(*plugin);
    for (int i = 0; i < 100; ++i)
        plugin->dataReport(hostRecord(QStringLiteral("queued")), false);
    QTRY_COMPARE(blockedCount(), 2);

    QElapsedTimer clock;
    clock.start();
    plugin.reset();
    // The lower limit of 1900 ms shows that the workers were given their time to finish. The upper
    // one of 3500 ms shows that the two waits overlap, as one after the other would take about 4
    // s.
    const qint64 took = clock.elapsed();
    // About 2 s for both blocked dealers together, never the 10 s of the
    // send nor 2 s one after the other.
    QVERIFY2(took >= 1900 && took < 3500, qPrintable(QString::number(took)));
    QCOMPARE(blockedCount(), 0);

    releaseBlocked();
    reset();
    // A new object has to work after threads were ended by force: a lock or other shared state
    // left behind by them would keep these three calls from arriving.
    QraPlugin next;
    initPlugin(next);
    next.dataReport(hostRecord(QStringLiteral("next")), false);
    QTRY_COMPARE(calls().size(), 3);
}

void tst_Plugin::shutdownWhileStoreLocked()
{
    // The run's first success comes while another process holds the settings
    // store's lock: the worker must not be inside Qt's settings code when its
    // stop bound comes, nor keep the host waiting.
    auto plugin = std::make_unique<QraPlugin>();
    initPlugin(*plugin);
    // The helper takes the lock file next to the store, named like the store with ".lock" added,
    // and holds it until its standard input is closed.
    QProcess holder;
    holder.start(
        QStringLiteral(QRA_HOST_CHILD),
        {QStringLiteral("hold-lock"), QraSettingsStore::fileName() + QStringLiteral(".lock")});
    // The helper prints "locked" once it holds the lock. Reading that line before the report makes
    // sure that the first success meets a locked store.
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

    plugin->dataReport(hostRecord(QStringLiteral("first")), false);
    QTRY_COMPARE(calls(Op::BigData).size(), 1);
    QTest::qWait(100); // the worker goes on to the store, if it does
    QElapsedTimer clock;
    clock.start();
    plugin.reset();
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    // The date could not be written; a new object works and writes it.
    QVERIFY(!qraTestStore().contains(QStringLiteral("Editor_date")));
    reset();
    QraPlugin next;
    initPlugin(next);
    next.dataReport(hostRecord(QStringLiteral("next")), false);
    QTRY_COMPARE(calls().size(), 3);
    QVERIFY(next.flush(5000));
    // With the lock released, the flush covers the writing of the date too, so the store can be
    // read straight afterwards.
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_date")).toDate(), QDate::currentDate());
}

void tst_Plugin::dayOfFirstSuccess_data()
{
    QTest::addColumn<bool>("sync");
    QTest::newRow("queued first record") << false;
    // Sent in the side thread, which wakes the worker to write the day.
    QTest::newRow("synchronous first record") << true;
}

void tst_Plugin::dayOfFirstSuccess()
{
    // The run's first success comes at the end of a day while another process
    // holds the settings store's lock; the lock is let go after midnight. The
    // worker writes the day of the success once it can, with no event loop,
    // report or delete of the host's.
    QFETCH(bool, sync);
    const QDate lastDay(2026, 12, 31);
    // The date is set before the function that reads it is installed, so no worker sees the start
    // value 0.
    sFakeDay = lastDay.toJulianDay();
    QraKelvaroDealer::setTodayForTesting(fakeToday);
    // The guard also acts when a check fails and returns early. It is declared before the plug-in
    // and therefore runs after the plug-in's workers have ended.
    const auto restoreToday = qScopeGuard([] { QraKelvaroDealer::setTodayForTesting(nullptr); });
    QraPlugin plugin;
    initPlugin(plugin);
    QProcess holder;
    holder.start(
        QStringLiteral(QRA_HOST_CHILD),
        {QStringLiteral("hold-lock"), QraSettingsStore::fileName() + QStringLiteral(".lock")});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

    plugin.dataReport(hostRecord(QStringLiteral("late")), sync);
    QElapsedTimer flushClock;
    flushClock.start();
    QVERIFY(plugin.flush(10000));
    // Not held up by the lock (Qt's own write would wait up to 30 s for it).
    QVERIFY2(flushClock.elapsed() < 5000, qPrintable(QString::number(flushClock.elapsed())));
    QCOMPARE(calls(Op::BigData).size(), 1);
    // Midnight passes between the success and the writing: the success belongs to 31 December
    // 2026, the store becomes free on 1 January 2027. The test fails if the worker asks for the
    // date only when it writes.
    sFakeDay = lastDay.addDays(1).toJulianDay();
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    QElapsedTimer clock;
    clock.start();
    // Sleeps and does not use QTRY_VERIFY, because that would run this thread's event loop, and
    // the worker has to manage without it.
    while (!qraTestStore().contains(QStringLiteral("Editor_date")) && clock.elapsed() < 10000)
        QThread::msleep(20);
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_date")).toDate(), lastDay);

    // The new day's first start is one.
    QraPlugin next;
    // The store holds 31 December and the fake calendar says 1 January, so the dealer has to see
    // this as the first start of a new day.
    initPlugin(next);
    QVERIFY(next.kelvaroDealer()->isNew());
}

void tst_Plugin::processEndsWithQueuedSends_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("exit()") << QStringLiteral("exit-queued");
    QTest::newRow("return from main") << QStringLiteral("return-queued");
    QTest::newRow("reports after the application is gone") << QStringLiteral("report-after-app");
    QTest::newRow("application made anew at the same address")
        << QStringLiteral("application-anew");
}

// Covers a process that ends with records still queued. The helper has to exit with 0 and print
// nothing, so a send that runs into the transport's exit clean-up is seen by its code.
void tst_Plugin::processEndsWithQueuedSends()
{
    // The transport double's exit clean-up ends the process with status 70
    // when a send meets it, as a TLS library's freed state would crash it.
    QFETCH(QString, mode);
    QString errors;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runChild(QStringLiteral(QRA_HOST_CHILD), mode, &errors), 0);
    QCOMPARE(errors, QString());
    QVERIFY2(clock.elapsed() < 10000, "the exit waits one bound at most");
}

void tst_Plugin::forkThenDelete()
{
#ifdef QRA_TSAN
    QSKIP("ThreadSanitizer does not follow a child forked from a multi-threaded process");
#endif
    QString errors;
    // The helper forks and deletes the plug-in. A forked child has only the thread that called
    // fork, so waiting there for a worker would not end; runChild turns such a hang into -1.
    QCOMPARE(runChild(QStringLiteral(QRA_HOST_CHILD), QStringLiteral("fork"), &errors), 0);
    QCOMPARE(errors, QString());
}

void tst_Plugin::concurrentSyncReports()
{
    // The interface asks for one thread; several at once must still each get
    // the synchronous channel to themselves.
    setBlocking(Op::BigData, 1);
    // A delay of 1 ms in each document send makes the four threads overlap inside the synchronous
    // channel instead of passing through one by one.
    QraPlugin plugin;
    initPlugin(plugin);
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
        reporters.emplace_back([&plugin, t] {
            for (int i = 0; i < 20; ++i)
                plugin.dataReport(hostRecord(QStringLiteral("thread%1").arg(t)), true);
        });
    }
    for (std::thread &reporter : reporters)
        reporter.join();
    QVERIFY(plugin.flush(10000));
    // Four threads with 20 reports each give 80 documents and 80 GA4 hits. A higher count would
    // mean a repeated attempt, a lower one a lost report.
    QCOMPARE(calls(Op::BigData).size(), 80);
    QCOMPARE(calls(Op::Ga4Hit).size(), 80);
    // The category carries the thread's number into the document, so the total of 80 cannot hide
    // one thread's loss behind another's surplus.
    QHash<QString, int> perThread;
    for (const Call &call : calls(Op::BigData))
        ++perThread[actionsValue(call, "event_category")];
    for (int t = 0; t < 4; ++t)
        QCOMPARE(perThread.value(QStringLiteral("thread%1").arg(t)), 20);
}

// One thread uses the four ways of reporting without pause while this one replaces the dealers
// five times. A report must not reach a dealer that init is deleting.
void tst_Plugin::reportsRacingInit()
{
    QraPlugin plugin;
    initPlugin(plugin);
    std::atomic<bool> stop {false};
    std::thread reporter([&] {
        while (!stop.load()) {
            plugin.dataReport(hostRecord(QStringLiteral("racing")), true);
            plugin.dataReport(hostRecord(QStringLiteral("racing")), false);
            plugin.coreFuncFlag(hostRecord(QStringLiteral("racing")), true);
            plugin.reportSpecial({{QStringLiteral("sendIt"), true}});
        }
    });
    for (int i = 0; i < 5; ++i)
        initPlugin(plugin, QStringLiteral("2.%1").arg(i));
    // The reporter is joined before the recording is reset; a late report of its own would
    // otherwise add to the three calls expected at the end.
    stop = true;
    reporter.join();
    // Delivered or not, but the object works on.
    QVERIFY(plugin.flush(10000));
    reset();
    plugin.dataReport(hostRecord(QStringLiteral("after")), true);
    QCOMPARE(calls().size(), 3);
}

void tst_Plugin::deleteWaitsForSyncReport()
{
    setBlocking(Op::BigData, 300);
    auto plugin = std::make_unique<QraPlugin>();
    initPlugin(*plugin);
    // The thread gets the bare pointer, because this thread changes the unique_ptr during reset()
    // and the two must not touch it at once.
    QraPlugin *raw = plugin.get();
    std::thread reporter([raw] { raw->dataReport(hostRecord(QStringLiteral("sync")), true); });
    // The delete starts only after the report is inside its send, which is the case under test.
    QTRY_COMPARE(blockedCount(), 1);
    plugin.reset(); // waits for the report in hand
    reporter.join();
    QCOMPARE(calls(Op::BigData).size(), 1);
    QCOMPARE(destroyCount(), 2);
}

namespace {
// A host thread with an event loop of its own, which gives the track id
// first (the hand-over is the thread's start, which every tool follows).
class HostThread : public QThread
{
public:
    explicit HostThread(std::function<void()> first)
        : mFirst(std::move(first))
    { }
    // Set after the first call has returned, so the test thread can be sure that the id was given
    // before it calls init.
    std::atomic<bool> mDone {false};

protected:
    void run() override
    {
        mFirst();
        mDone = true;
        // Keeps the thread alive with a running event loop until quit(); the test needs a host
        // thread that goes on living after it gave the id.
        exec();
    }

private:
    std::function<void()> mFirst;
};
} // namespace

void tst_Plugin::trackIdFromHostThread()
{
    // The object is made in one thread, the host calls from another one that
    // runs its own event loop.
    QraPlugin plugin;
    sWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
    // The id is set from a thread that owns neither the plug-in nor its dealers. Qt prints a
    // warning when objects are used across threads in the wrong way, and the captured list would
    // show it.
    HostThread host([&] { plugin.setTrackId(QStringLiteral("from-host-thread")); });
    host.start();
    QTRY_VERIFY(host.mDone.load());
    initPlugin(plugin);
    QTRY_VERIFY([&] {
        plugin.dataReport(hostRecord(QStringLiteral("probe")), false);
        QTest::qWait(20);
        const QList<Call> docs = calls(Op::BigData);
        return !docs.isEmpty()
            && document(docs.last()).value(QLatin1String("cross_end_id")).toString()
            == QStringLiteral("from-host-thread");
    }());
    // The earlier handler is put back before the comparison, so that the output of the checks that
    // follow takes its normal way.
    qInstallMessageHandler(previous);
    QCOMPARE(sWarnings, QStringList());
    // A QThread must not be destroyed while it runs, so the loop is told to end and the thread is
    // waited for.
    host.quit();
    host.wait();
}

void tst_Plugin::privateStoreModes_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("store made by the plug-in") << false;
    QTest::newRow("store kept from before with open modes") << true;
}

void tst_Plugin::privateStoreModes()
{
    QFETCH(bool, existing);
    const QString file = QraSettingsStore::fileName();
    const QString folder = QFileInfo(file).absolutePath();
    QFile::remove(file);
    // rmdir removes an empty folder only, so the row without an existing store starts with no
    // folder once the file is gone.
    QDir(folder).rmdir(folder);
    if (existing) {
        QVERIFY(QDir().mkpath(folder));
        qraTestStore().setValue(QStringLiteral("Other_version"), QStringLiteral("1"));
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        ::chmod(QFile::encodeName(file).constData(), 0644);
    }
    // With a umask of 0 nothing is taken from the requested modes. The 0700 and 0600 below
    // therefore come from the plug-in itself and not from the settings of the user who runs the
    // test.
    const mode_t umask = ::umask(0);
    {
        QraPlugin plugin;
        initPlugin(plugin); // writes the version
        // In the row with the existing store the modes go from 0755 to 0700 and from 0644 to 0600,
        // so init has to tighten what it finds and not just create new files with the right modes.
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(file), 0600);
        plugin.dataReport(hostRecord(QStringLiteral("dated")), true); // writes the date
        plugin.setReportingEnabled(false); // writes the consent
    }
    ::umask(umask);
    // Checked again after the date and the consent were written, as a later write may replace the
    // file and bring back open modes.
    QCOMPARE(mode(folder), 0700);
    QCOMPARE(mode(file), 0600);
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_date")).toDate(), QDate::currentDate());
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_reporting")).toBool(), false);
}

// The control interface has to answer on an object that init has not touched: a flush with no time
// at all succeeds because nothing is held, and consent counts as given.
void tst_Plugin::controlInterfaceCast()
{
    QraPlugin plugin;
    QraControlInterface *control = qobject_cast<QraControlInterface *>(&plugin);
    QCOMPARE(control, static_cast<QraControlInterface *>(&plugin));
    QVERIFY(plugin.qt_metacast("Plugin.PublicLibrary.Module.Qra.Control/1.0"));
    // Before init nothing is held and nothing needs waiting for.
    QCOMPARE(control->pendingReports(), 0);
    QVERIFY(control->flush(0));
    QVERIFY(control->reportingEnabled());
    QCOMPARE(control->auditLog(), QString());
}

void tst_Plugin::flushWaitsForHandedRecords()
{
    setBlocking(Op::BigData, 30);
    setBlocking(Op::Ga4Hit, 30);
    QraPlugin plugin;
    initPlugin(plugin);
    for (int i = 0; i < 10; ++i)
        plugin.dataReport(hostRecord(QStringLiteral("queued")), false);
    plugin.coreFuncFlag(hostRecord(QStringLiteral("core")), true);
    // No event loop runs here: the workers do without one.
    QVERIFY(plugin.flush(20000));
    // Ten ordinary records and one core function record make 11 for each dealer. The 30 ms delay
    // keeps the queue filled when flush is called, so it has something to wait for.
    QCOMPARE(calls(Op::BigData).size(), 11);
    QCOMPARE(calls(Op::Ga4Hit).size(), 11);
    QCOMPARE(plugin.pendingReports(), 0);
}

void tst_Plugin::flushTimesOutAndCounts()
{
    // A duration of -1 blocks until releaseBlocked(), so the counts below cannot change while they
    // are read.
    setBlocking(Op::BigData, -1);
    setBlocking(Op::Ga4Hit, -1);
    QraPlugin plugin;
    initPlugin(plugin);
    for (int i = 0; i < 3; ++i)
        plugin.dataReport(hostRecord(QStringLiteral("held")), false);
    // At this point each dealer has one record in hand and two queued, so the count of 3 for each
    // dealer, 6 in all, includes the blocked ones.
    QTRY_COMPARE(blockedCount(), 2);
    // Once for each dealer, queued and in hand alike.
    QCOMPARE(plugin.pendingReports(), 6);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!plugin.flush(300));
    // The flush has to use its full 300 ms before it gives up; the lower limit is 290 to allow for
    // the rounding of the timers.
    QVERIFY2(clock.elapsed() >= 290 && clock.elapsed() < 3000,
             qPrintable(QString::number(clock.elapsed())));
    releaseBlocked();
    QVERIFY(plugin.flush(10000));
    QCOMPARE(plugin.pendingReports(), 0);
}

void tst_Plugin::flushesOfTwoThreads()
{
    // Each flush returns once its own records are done, not when the last
    // waiter's are: the worker wakes the waiters at the lowest count asked.
    setBlocking(Op::BigData, 300);
    QraPlugin plugin;
    initPlugin(plugin);
    plugin.dataReport(hostRecord(QStringLiteral("first")), false);
    auto first = std::async(std::launch::async, [&plugin] { return plugin.flush(20000); });
    // Gives the first flush time to start and note its count before the later records are queued;
    // otherwise it could wait for these as well.
    QTest::qWait(50);
    for (int i = 0; i < 3; ++i)
        plugin.dataReport(hostRecord(QStringLiteral("later")), false);
    auto all = std::async(std::launch::async, [&plugin] { return plugin.flush(20000); });
    // The first flush asks for 1 finished document and the second for 4. At 300 ms each, the first
    // is due after about 0.3 s and the second after about 1.2 s, which leaves room to see one
    // ready and the other still waiting.
    QCOMPARE(first.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    QVERIFY(first.get());
    // Three more records of 300 ms each are still to go.
    QCOMPARE(all.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    QVERIFY(calls(Op::BigData).size() < 4);
    QVERIFY(all.get());
    QCOMPARE(calls(Op::BigData).size(), 4);
}

void tst_Plugin::consent_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("nothing stored") << QVariant() << QByteArray() << QByteArray() << true;
    QTest::newRow("stored on") << QVariant(true) << QByteArray() << QByteArray() << true;
    QTest::newRow("stored off") << QVariant(false) << QByteArray() << QByteArray() << false;
    // The switches take the usual spellings of yes and no, in any letter case.
    const struct
    {
        const char *variable;
        const char *value;
        bool enabled;
    } switches[] = {
        {"DO_NOT_TRACK", "1", false},      {"DO_NOT_TRACK", "true", false},
        {"DO_NOT_TRACK", "yes", false},    {"DO_NOT_TRACK", "TRUE", false},
        {"DO_NOT_TRACK", " Yes ", false},  {"DO_NOT_TRACK", "on", false},
        {"DO_NOT_TRACK", "0", true},       {"DO_NOT_TRACK", "false", true},
        {"DO_NOT_TRACK", "no", true},      {"DO_NOT_TRACK", "", true},
        {"QRA_REPORTING", "off", false},   {"QRA_REPORTING", "0", false},
        {"QRA_REPORTING", "false", false}, {"QRA_REPORTING", "no", false},
        {"QRA_REPORTING", "OFF", false},   {"QRA_REPORTING", " No ", false},
        {"QRA_REPORTING", "False", false}, {"QRA_REPORTING", "on", true},
        {"QRA_REPORTING", "1", true},      {"QRA_REPORTING", "yes", true},
        {"QRA_REPORTING", "nope", true},
    };
    // Each of these rows stores a yes, so a no can come from the variable alone. Blanks around the
    // word are ignored, an empty DO_NOT_TRACK counts as not set, and a word that is no known
    // spelling, such as "nope", leaves reporting on.
    for (const auto &sw : switches)
        QTest::addRow("%s=\"%s\"", sw.variable, sw.value)
            << QVariant(true) << QByteArray(sw.variable) << QByteArray(sw.value) << sw.enabled;
}

void tst_Plugin::consent()
{
    QFETCH(QVariant, stored);
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(bool, enabled);
    if (stored.isValid())
        qraTestStore().setValue(QStringLiteral("Editor_reporting"), stored);
    ScopedEnvironment environment;
    if (!variable.isEmpty())
        environment.set(variable, value);

    mPages.opened.clear();
    QraPlugin plugin;
    // The launch and its page do not depend on consent.
    QCOMPARE(initPlugin(plugin), int(EntryInstall));
    QCOMPARE(mPages.opened, QList<QUrl> {kInstallPage});
    QCOMPARE(plugin.reportingEnabled(), enabled);
    // The list has one entry for each time the transport was told; the first comes from init and
    // must already hold the effective choice, the environment included.
    QCOMPARE(controlCalls().reportingEnabled.value(0), int(enabled));
    // The transport learns whose entries a no removes.
    QCOMPARE(controlCalls().products, QStringList {QStringLiteral("Editor")});

    plugin.dataReport(hostRecord(QStringLiteral("sync")), true);
    plugin.dataReport(hostRecord(QStringLiteral("async")), false);
    plugin.coreFuncFlag(hostRecord(QStringLiteral("core")), true);
    plugin.reportSpecial({{QStringLiteral("tid"), QStringLiteral("UA-9*Morvik*G-9")},
                          {QStringLiteral("sendGa3"), true},
                          {QStringLiteral("sendIt"), true}});
    QVERIFY(plugin.flush(10000));
    // The four documents are the synchronous, the queued, the core function and the special
    // report. Without consent none of these ways may produce a call, which the next line extends
    // to the Google hits.
    QCOMPARE(calls(Op::BigData).size(), enabled ? 4 : 0);
    QCOMPARE(calls().isEmpty(), !enabled);

    // A stored choice of on does not override the environment.
    plugin.setReportingEnabled(true);
    // Without a variable the new choice counts, even in the row that stored a no. With a variable
    // that says no, reporting stays off although the user has just agreed.
    QCOMPARE(plugin.reportingEnabled(), variable.isEmpty() || enabled);
}

void tst_Plugin::reportingState_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("forced");
    QTest::newRow("no variable") << QByteArray() << QByteArray() << false;
    QTest::newRow("DO_NOT_TRACK=1") << QByteArray("DO_NOT_TRACK") << QByteArray("1") << true;
    QTest::newRow("DO_NOT_TRACK=0") << QByteArray("DO_NOT_TRACK") << QByteArray("0") << false;
    QTest::newRow("QRA_REPORTING=off") << QByteArray("QRA_REPORTING") << QByteArray("off") << true;
}

// Why reporting is off, as the 1.1 interface tells it; the 1.0 view of the
// same object keeps its answers.
void tst_Plugin::reportingState()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(bool, forced);
    ScopedEnvironment environment;
    if (!variable.isEmpty())
        environment.set(variable, value);
    using State = QraControlInterface11::ReportingState;
    // The environment comes before the user's choice: when it forces reporting off, both states
    // read the same, and a host can tell the user that the switch is not theirs to change.
    const State on = forced ? State::ReportingOffByEnvironment : State::ReportingOn;
    const State declined = forced ? State::ReportingOffByEnvironment : State::ReportingOffByUser;

    QraPlugin plugin;
    QraControlInterface11 *control = qobject_cast<QraControlInterface11 *>(&plugin);
    QVERIFY(control);
    QCOMPARE(static_cast<QraControlInterface *>(control),
             qobject_cast<QraControlInterface *>(&plugin));
    QCOMPARE(control->reportingState(), on);
    // Made before init, the choice already shows in the state; init then has to take it over
    // instead of going back to the default.
    plugin.setReportingEnabled(false);
    QCOMPARE(control->reportingState(), declined);
    initPlugin(plugin);
    QCOMPARE(control->reportingState(), declined);
    // The user's choice is stored whatever the environment says.
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_reporting")).toBool(), false);
    plugin.setReportingEnabled(true);
    QCOMPARE(control->reportingState(), on);
    QCOMPARE(control->reportingEnabled(), !forced);
}

void tst_Plugin::consentWithdrawnDropsHeld()
{
    setBlocking(Op::BigData, -1);
    QraPlugin plugin;
    initPlugin(plugin);
    for (int i = 0; i < 5; ++i)
        plugin.dataReport(hostRecord(QStringLiteral("held")), false);
    // One document is blocked in the transport and four wait behind it, so the withdrawal meets
    // both kinds.
    QTRY_COMPARE(blockedCount(), 1);

    plugin.setReportingEnabled(false);
    QVERIFY(!plugin.reportingEnabled());
    // The call in hand is let go by the transport, the rest is dropped
    // without a call.
    QVERIFY(plugin.flush(10000));
    QCOMPARE(plugin.pendingReports(), 0);
    // One call and not five shows that the waiting records were dropped, and not three shows that
    // the released one was not tried again.
    QCOMPARE(calls(Op::BigData).size(), 1);
    // The transport was told yes by init and no by the withdrawal, once each.
    QCOMPARE(controlCalls().reportingEnabled, (QList<int> {1, 0}));
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_reporting")).toBool(), false);

    // Kept for the next run.
    QraPlugin next;
    // Nothing is set on this object: its no comes from the store alone.
    initPlugin(next);
    QVERIFY(!next.reportingEnabled());
    releaseBlocked();
    next.setReportingEnabled(true);
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_reporting")).toBool(), true);
    next.dataReport(hostRecord(QStringLiteral("again")), true);
    // The document held at the start and this new one make two; the four dropped records do not
    // come back when consent returns.
    QCOMPARE(calls(Op::BigData).size(), 2);
}

void tst_Plugin::consentBeforeInit()
{
    // Chosen before the product is known: init keeps the choice under its key.
    QraPlugin plugin;
    plugin.setReportingEnabled(false);
    // Not yet told to the transport: it would not know whose entries to remove.
    QVERIFY(controlCalls().reportingEnabled.isEmpty());
    initPlugin(plugin);
    QVERIFY(!plugin.reportingEnabled());
    QCOMPARE(controlCalls().products, QStringList {QStringLiteral("Editor")});
    QCOMPARE(controlCalls().reportingEnabled, QList<int> {0});
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_reporting")).toBool(), false);
    // Before init the product is still the built-in "QraPlugin". A choice written at once would
    // land under that name, and a start as "Editor" would not find it.
    QVERIFY(!qraTestStore().contains(QStringLiteral("QraPlugin_reporting")));
    plugin.dataReport(hostRecord(QStringLiteral("declined")), true);
    QCOMPARE(calls().size(), 0);
}

void tst_Plugin::auditLog()
{
    ScopedEnvironment environment;
    // Set before the object is made, so that the path is there whenever the plug-in or its
    // transport reads it.
    environment.set("BREVANT_AUDIT_FILE", "/var/log/from-environment.jsonl");
    QraPlugin plugin;
    // What the transport uses until the host sets one.
    QCOMPARE(plugin.auditLog(), QStringLiteral("/var/log/from-environment.jsonl"));
    const QString path = QDir::temp().filePath(QStringLiteral("qra-audit.log"));
    plugin.setAuditLog(path);
    QCOMPARE(plugin.auditLog(), path);
    // An empty path is a setting of its own and switches the log off; it does not bring back the
    // path from the environment. The transport is told of both changes.
    plugin.setAuditLog(QString());
    QCOMPARE(plugin.auditLog(), QString());
    QCOMPARE(controlCalls().auditLogs, (QStringList {path, QString()}));
}

void tst_Plugin::syncBudget()
{
    ScopedEnvironment environment;
    // The budget has to be in the environment before the plug-in is made and set up. At 400 ms it
    // is far below the 10 s block, so the deadline alone can end the sends.
    environment.set("QRA_SYNC_BUDGET_MS", "400");
    setBlocking(Op::BigData, 10000);
    QraPlugin plugin;
    initPlugin(plugin);

    QElapsedTimer clock;
    clock.start();
    plugin.dataReport(hostRecord(QStringLiteral("budgeted")), true);
    const qint64 took = clock.elapsed();
    // 250 ms on top of the budget allow for a slow machine; a call that waited for the blocked
    // send would take about 10 s.
    QVERIFY2(took < 400 + 250, qPrintable(QString::number(took)));
    // The order and the attempts stay: both hits, three documents, all under
    // one deadline, cleared afterwards, none in this thread.
    QTRY_COMPARE(calls().size(), 5);
    const QList<Call> sent = calls();
    // The deadline is one point in time shared by the five calls, not a budget for each: what the
    // Google hits use up is missing for the three document attempts.
    const qint64 deadline = sent.first().deadlineMs;
    QVERIFY(deadline > 0);
    for (const Call &call : sent) {
        QCOMPARE(call.deadlineMs, deadline);
        QVERIFY(call.thread != QThread::currentThread());
    }
    // Each of the two dealers sets the deadline before its sends and clears it with 0 afterwards.
    // A deadline left in place would cut off later sends of the same instance.
    QTRY_COMPARE(controlCalls().deadlines, (QList<qint64> {deadline, 0, deadline, 0}));

    // What the deadline cuts off takes its time (the spool's writes on a
    // loaded machine): none of it in this thread, which returns at the budget.
    releaseBlocked();
    reset();
    setBlocking(Op::BigData, 10000);
    // The transport now works on for 300 ms after a deadline has passed. If the calling thread
    // waited for even one such stretch, it would take 700 ms and miss the limit of 650 ms.
    setWorkAfterDeadline(300);
    clock.restart();
    plugin.dataReport(hostRecord(QStringLiteral("cut off")), true);
    const qint64 cutTook = clock.elapsed();
    QVERIFY2(cutTook < 400 + 250, qPrintable(QString::number(cutTook)));
    QTRY_COMPARE(calls().size(), 5);
    // Waits for the cut-off report to end in its side thread before the delay is set back, so that
    // the change cannot fall into the middle of it.
    QVERIFY(plugin.flush(5000));
    setWorkAfterDeadline(0);

    // The queued path has no deadline.
    releaseBlocked();
    reset();
    plugin.dataReport(hostRecord(QStringLiteral("queued")), false);
    QVERIFY(plugin.flush(5000));
    QCOMPARE(calls().size(), 3);
    // A deadline of 0 means none. The queued record follows two budgeted ones, so this also shows
    // that nothing of their limit stays behind.
    for (const Call &call : calls())
        QCOMPARE(call.deadlineMs, qint64(0));
}

void tst_Plugin::controlWithoutEntryPoints()
{
    // Another library behind the boundary, without the optional entry points.
    QString errors;
    // This helper is a program of its own, built without the optional entry points. It makes its
    // checks on the control interface itself and reports through its exit code and its error
    // output.
    QCOMPARE(
        runChild(QStringLiteral(QRA_HOST_CHILD_PLAIN), QStringLiteral("plain-control"), &errors),
        0);
    QCOMPARE(errors, QString());
}

// The moc include that follows is needed because classes with Q_OBJECT are defined in this source
// file; without it their meta-object code would be missing at link time.
QRA_TEST_MAIN(tst_Plugin)
#include "tst_plugin.moc"
