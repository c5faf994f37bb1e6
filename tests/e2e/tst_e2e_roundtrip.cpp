// A record reported through QraInterface reaches the collector through both
// sinks carrying the texts the dealers built: the UA hit's seven texts, the
// GA4 query and the big-data document, byte for byte; the core-function and
// special reports take their own roads.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "pluginhost.h"
#include "qratestenvironment.h"
#include "recordcheck.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

namespace {

using Pairs = QVector<QPair<QString, QString>>;

// The names the collector files requests under; count() and requests() take one of them to pick a
// sink.
const QLatin1String Ua("ua");
const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");

// Keeps the pairs in the order they were sent, repeats included, which the "params" object read
// further down cannot show. A record without "pairs" gives an empty list, so the size checks of
// the callers fail with a readable message.
Pairs pairsOf(const QJsonObject &record)
{
    Pairs pairs;
    for (const QJsonValue &pair : record.value(QLatin1String("pairs")).toArray())
        pairs.append({pair.toArray().at(0).toString(), pair.toArray().at(1).toString()});
    return pairs;
}

// Joins the pairs into one line, such as v=1&tid=UA-E2E-1, so that a single QCOMPARE covers names,
// values and order, and a failure prints both sides whole. Nothing is percent-encoded here.
QString text(const Pairs &pairs)
{
    QStringList parts;
    for (const auto &pair : pairs)
        parts.append(pair.first + QLatin1Char('=') + pair.second);
    return parts.join(QLatin1Char('&'));
}

// Looks XDG_CONFIG_HOME up at the time of the call, and trims the line end so the id compares
// equal to a cid. A file that cannot be opened gives an empty string, which matches no hit that
// carries an id.
QString clientIdOnDisk()
{
    QFile file(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/brevant/client-id"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed())
                                          : QString();
}

// The UA hit: the transport's fixed pairs around the dealer's seven texts.
void checkUaHit(const QJsonObject &record, const Pairs &expected)
{
    QCOMPARE(record.value(QLatin1String("method")).toString(), QStringLiteral("POST"));
    QVERIFY(record.value(QLatin1String("contentType"))
                .toString()
                .startsWith(QLatin1String("application/x-www-form-urlencoded")));
    Pairs pairs = pairsOf(record);
    // Must come before at(2), which may not be called past the end of the vector.
    QVERIFY2(pairs.size() > 2, qPrintable(text(pairs)));
    // The client id sits third, after v and tid. It is compared with the file on disk and then
    // taken out, because the expected lists hold only what the dealer wrote: v, tid, cid, t
    // becomes v, tid, t.
    QCOMPARE(pairs.at(2).first, QStringLiteral("cid"));
    QCOMPARE(pairs.at(2).second, clientIdOnDisk());
    pairs.remove(2);
    QCOMPARE(text(pairs), text(expected));
}

// The GA4 hit: the transport's session pairs, then the dealer's query.
void checkGa4Hit(const QJsonObject &record, const Pairs &query)
{
    QCOMPARE(record.value(QLatin1String("method")).toString(), QStringLiteral("POST"));
    const Pairs pairs = pairsOf(record);
    const QStringList head {QStringLiteral("v"),   QStringLiteral("cid"), QStringLiteral("sid"),
                            QStringLiteral("sct"), QStringLiteral("_p"),  QStringLiteral("_s"),
                            QStringLiteral("seg"), QStringLiteral("_et")};
    // The exact size rules out extra pairs as well as missing ones: the Export hit has 8 session
    // pairs and 13 of the query, 21 in all, the Import hit 8 and 6, so 14. It also keeps the at(i)
    // calls below in range.
    QVERIFY2(pairs.size() == head.size() + query.size(), qPrintable(text(pairs)));
    // Of the session pairs only the names and their order are checked; the one value compared is
    // the client id, second here but third in the UA hit.
    for (int i = 0; i < head.size(); ++i)
        QCOMPARE(pairs.at(i).first, head.at(i));
    QCOMPARE(pairs.at(1).second, clientIdOnDisk());
    QCOMPARE(text(pairs.mid(head.size())), text(query));
}

// Compares the body as text, not as parsed JSON, so key order, spacing and the choice between 1
// and true all count. The expected documents therefore list their keys alphabetically at both
// levels.
void checkBigData(const QJsonObject &record, const QByteArray &document)
{
    QCOMPARE(record.value(QLatin1String("contentType")).toString(),
             QStringLiteral("application/json"));
    QCOMPARE(record.value(QLatin1String("rawBody")).toString().toUtf8(), document);
}

} // namespace

// Each test owns its collector as a local and shares the plug-in host and the tool directory. The
// order within a test is fixed: start the collector, which sets the endpoints, then create the
// plug-in, call init and report. A failed check in one of the helpers above returns from that
// helper only; the test is marked failed and goes on with its next check.
class tst_E2eRoundtrip : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void bothSinks_data();
    void bothSinks();
    void coreAndSpecialReports();

private:
    bool startCollector(CollectorHost &collector);

    // Has to live as long as the test object, since PATH points into it from initTestCase on; the
    // directory is removed with it.
    QTemporaryDir mTools;
    PluginHost mHost;
};

void tst_E2eRoundtrip::initTestCase()
{
    E2e::clearTransportEnvironment();
    // The device probe's tool, answering as a Mac would.
    QVERIFY(mTools.isValid());
    QFile ioreg(mTools.filePath(QStringLiteral("ioreg")));
    QVERIFY(ioreg.open(QIODevice::WriteOnly));
    // The source of the "brand" and "model" values in the expected documents: the model
    // MacBookPro16,1 is reported whole, and its brand is the part before the digits, MacBookPro.
    ioreg.write("#!/bin/sh\n"
                "echo '+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000226>'\n"
                "echo '    {'\n"
                "echo '      \"model\" = <\"MacBookPro16,1\">  '\n"
                "echo '      \"serial-number\" = <\"XYZ\">'\n"
                "echo '    }'\n");
    // Closing writes the buffered text out, and has to come before the script is run: Linux
    // refuses to execute a file that is still open for writing.
    ioreg.close();
    QVERIFY(ioreg.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Put in front, so that this script is found before an ioreg the system may have. The rest of
    // PATH stays, as the script and other tools need it.
    qputenv("PATH", QFile::encodeName(mTools.path()) + ':' + qgetenv("PATH"));
}

void tst_E2eRoundtrip::init()
{
    // Both rows of bothSinks expect init to report an install, while each leaves a version and a
    // date for E2EApp in the store. Clearing before every row keeps one from seeing what the other
    // left.
    qraClearTestStore();
}

void tst_E2eRoundtrip::cleanup()
{
    // Runs after a failed or skipped test too, since those macros only return from the test
    // function. The plug-in goes first, so none is left running while the variables are cleared.
    mHost.destroy();
    E2e::clearTransportEnvironment();
}

// The endpoints are set only once the collector runs, as its URLs depend on that. On false they
// stay as they were, and the caller finds the reason in errorString().
bool tst_E2eRoundtrip::startCollector(CollectorHost &collector)
{
    if (!collector.start())
        return false;
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    return true;
}

void tst_E2eRoundtrip::bothSinks_data()
{
    // Decides how the second record is sent; the first is queued in both rows.
    QTest::addColumn<bool>("sync");
    QTest::newRow("queued") << false;
    QTest::newRow("synchronous") << true;
}

void tst_E2eRoundtrip::bothSinks()
{
    QFETCH(bool, sync);
    CollectorHost collector;
    QVERIFY2(startCollector(collector), qPrintable(collector.errorString()));
    QraInterface *qra = mHost.create();
    QVERIFY2(qra, qPrintable(mHost.errorString()));
    // Without such an interface the counts taken straight after dataReport could not hold, so this
    // row is skipped while the queued one still runs.
    if (sync && !mHost.networkAccessible())
        QSKIP("no wired or wireless interface with a default route here: a synchronous report "
              "would be queued");

    // The store was cleared, so this is a first start: the same fact shows as "entry":"install" in
    // the first document.
    QCOMPARE(qra->init(QStringLiteral("UA-E2E-1"), QStringLiteral("G-E2E-1"),
                       QStringLiteral("E2EApp"), QStringLiteral("2.1.0"), QUrl(), QUrl()),
             int(EntryInstall));
    qra->setTrackId(QStringLiteral("track-e2e"));

    // First a queued record: it follows the track id into the big-data
    // dealer's thread, and its success ends the reporting of the launch kind.
    QraBag first;
    first.pid = QStringLiteral("1001");
    // An account with an @ ends up in "email" and leaves "phone" empty; 555-0100 in the second
    // record goes the other way.
    first.account = QStringLiteral("user@example.com");
    first.isLogin = true;
    first.category = QStringLiteral("Export");
    first.action = QStringLiteral("Save");
    // The labels travel in two forms: joined as PDF_A4 in the UA hit's el, and one by one as
    // label1 and label2 in the GA4 query and the document.
    first.labels = QStringList {QStringLiteral("PDF"), QStringLiteral("A4")};
    // Split into its pairs on the way: cd1 and cd2 in the UA hit, ep.cd1 and ep.cd2 in the GA4
    // query. The big-data document does not carry it.
    first.dimension = QStringLiteral("&cd1=trial&cd2=mac");
    first.keyPoint = QStringLiteral("kp");
    // With eventType left empty, a core function name makes the document's event_type
    // CoreFuncEvent.
    first.coreFuncName = QStringLiteral("convert");
    first.funcStep = 3;
    qra->dataReport(first, false);
    // The second record may only be reported after this one has succeeded at the big-data service;
    // otherwise its document could still carry "entry" and the byte comparison would fail.
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("Export")), 1, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, QStringLiteral("Export")), 1, E2e::WaitMs);

    QraBag second;
    // Replaces the name given to init for this record alone: both hits and the document say
    // OwnName, while the version still comes from init.
    second.productName = QStringLiteral("OwnName");
    second.eventType = QStringLiteral("custom");
    second.account = QStringLiteral("555-0100");
    second.isVip = true;
    second.category = QStringLiteral("Import");
    second.action = QStringLiteral("Open");
    qra->dataReport(second, sync);
    if (sync) {
        // Sent in this thread: at the collector before dataReport returned.
        QCOMPARE(collector.count(Ua, QStringLiteral("Import")), 1);
        QCOMPARE(collector.count(Ga4, QStringLiteral("Import")), 1);
        QCOMPARE(collector.count(BigData, QStringLiteral("Import")), 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("Import")), 1, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, QStringLiteral("Import")), 1, E2e::WaitMs);
    // Two records times three sinks. A repeated attempt would raise the total, and the UA hits,
    // not waited for in the queued row, must be in by now too.
    QCOMPARE(collector.requests().size(), 6);
    for (const CollectorHost::Request &request : collector.requests())
        QCOMPARE(request.record.value(QLatin1String("status")).toInt(), 204);

    // Takes the first match without a check, which is allowed because the counts above have shown
    // one request per sink and category. The record is returned by value, since the list it comes
    // from is a temporary.
    const auto only = [&collector](const QLatin1String &sink, const char *category) {
        return collector.requests(sink, QLatin1String(category)).constFirst().record;
    };
    checkUaHit(only(Ua, "Export"),
               {{QStringLiteral("v"), QStringLiteral("1")},
                {QStringLiteral("tid"), QStringLiteral("UA-E2E-1")},
                {QStringLiteral("t"), QStringLiteral("event")},
                {QStringLiteral("an"), QStringLiteral("E2EApp")},
                {QStringLiteral("av"), QStringLiteral("2.1.0")},
                {QStringLiteral("ec"), QStringLiteral("Export")},
                {QStringLiteral("ea"), QStringLiteral("Save")},
                {QStringLiteral("el"), QStringLiteral("PDF_A4")},
                {QStringLiteral("cd1"), QStringLiteral("trial")},
                {QStringLiteral("cd2"), QStringLiteral("mac")}});
    checkGa4Hit(only(Ga4, "Export"),
                {{QStringLiteral("tid"), QStringLiteral("G-E2E-1")},
                 {QStringLiteral("ep.zu_productname"), QStringLiteral("E2EApp")},
                 {QStringLiteral("ep.zu_productversion"), QStringLiteral("2.1.0")},
                 {QStringLiteral("ep.zu_category"), QStringLiteral("Export")},
                 {QStringLiteral("ep.zu_action"), QStringLiteral("Save")},
                 {QStringLiteral("ep.zu_label1"), QStringLiteral("PDF")},
                 {QStringLiteral("ep.zu_label2"), QStringLiteral("A4")},
                 {QStringLiteral("en"), QStringLiteral("Export")},
                 {QStringLiteral("ep.cd1"), QStringLiteral("trial")},
                 {QStringLiteral("ep.cd2"), QStringLiteral("mac")},
                 {QStringLiteral("ep.key_point"), QStringLiteral("kp")},
                 {QStringLiteral("ep.core_func_name"), QStringLiteral("convert")},
                 {QStringLiteral("ep.func_step"), QStringLiteral("3")}});
    checkBigData(only(BigData, "Export"),
                 "{\"actions\":{\"core_func_name\":\"convert\",\"event_action\":\"Save\","
                 "\"event_category\":\"Export\",\"event_label1\":\"PDF\",\"event_label2\":\"A4\","
                 "\"event_type\":\"CoreFuncEvent\",\"func_step\":3,\"key_point\":\"kp\"},"
                 "\"brand\":\"MacBookPro\",\"cross_end_id\":\"track-e2e\","
                 "\"email\":\"user@example.com\",\"entry\":\"install\",\"is_login\":1,"
                 "\"is_new\":1,\"is_vip\":0,\"model\":\"MacBookPro16,1\",\"phone\":\"\","
                 "\"pid\":\"1001\",\"product\":\"E2EApp\",\"product_version\":\"2.1.0\","
                 "\"source_type\":\"product\"}");

    // Without labels the UA hit still carries el, with an empty value, whereas the GA4 query below
    // drops its label pairs altogether.
    checkUaHit(only(Ua, "Import"),
               {{QStringLiteral("v"), QStringLiteral("1")},
                {QStringLiteral("tid"), QStringLiteral("UA-E2E-1")},
                {QStringLiteral("t"), QStringLiteral("event")},
                {QStringLiteral("an"), QStringLiteral("OwnName")},
                {QStringLiteral("av"), QStringLiteral("2.1.0")},
                {QStringLiteral("ec"), QStringLiteral("Import")},
                {QStringLiteral("ea"), QStringLiteral("Open")},
                {QStringLiteral("el"), QString()}});
    checkGa4Hit(only(Ga4, "Import"),
                {{QStringLiteral("tid"), QStringLiteral("G-E2E-1")},
                 {QStringLiteral("ep.zu_productname"), QStringLiteral("OwnName")},
                 {QStringLiteral("ep.zu_productversion"), QStringLiteral("2.1.0")},
                 {QStringLiteral("ep.zu_category"), QStringLiteral("Import")},
                 {QStringLiteral("ep.zu_action"), QStringLiteral("Open")},
                 {QStringLiteral("en"), QStringLiteral("Import")}});
    // No launch kind once a report went through; is_new stays for the run.
    checkBigData(only(BigData, "Import"),
                 "{\"actions\":{\"core_func_name\":null,\"event_action\":\"Open\","
                 "\"event_category\":\"Import\",\"event_type\":\"custom\",\"func_step\":null,"
                 "\"key_point\":null},\"brand\":\"MacBookPro\",\"cross_end_id\":\"track-e2e\","
                 "\"email\":\"\",\"is_login\":0,\"is_new\":1,\"is_vip\":1,"
                 "\"model\":\"MacBookPro16,1\",\"phone\":\"555-0100\",\"pid\":\"\","
                 "\"product\":\"OwnName\",\"product_version\":\"2.1.0\","
                 "\"source_type\":\"product\"}");

    // What the run leaves in the settings store.
    QSettings store = qraTestStore();
    // The keys are built from the name given to init, E2EApp, even though the last record was sent
    // as OwnName.
    QCOMPARE(store.value(QStringLiteral("E2EApp_version")).toString(), QStringLiteral("2.1.0"));
    QCOMPARE(store.value(QStringLiteral("E2EApp_date")).toDate(), QDate::currentDate());

    const QString problems
        = checkRecordsExternally(collector.outputFile(), {QStringLiteral("--no-replacement")});
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// Queues five reports of three kinds and then checks who received what. Everything is
// asynchronous, so the final ordinary record serves as the end marker for each sink.
void tst_E2eRoundtrip::coreAndSpecialReports()
{
    CollectorHost collector;
    QVERIFY2(startCollector(collector), qPrintable(collector.errorString()));
    QraInterface *qra = mHost.create();
    QVERIFY2(qra, qPrintable(mHost.errorString()));
    qra->init(QStringLiteral("UA-C"), QStringLiteral("G-C"), QStringLiteral("CoreApp"),
              QStringLiteral("4.0"), QUrl(), QUrl());

    // Of the host's record only the name, pid, account and flags count.
    QraBag host = E2e::record(QStringLiteral("ignored"));
    host.productName = QStringLiteral("ignored");
    host.coreFuncName = QStringLiteral("convert");
    host.pid = QStringLiteral("7");
    host.funcStep = 9;
    // The flag picks the action: true sends CoreFuncStart, false CoreFuncEnd. The category becomes
    // BigdataBasic, not the one in the host's record.
    qra->coreFuncFlag(host, true);
    qra->coreFuncFlag(host, false);
    // One tid holds both ids, parted by the text between the asterisks: UA-S goes to the UA hit
    // and G-S to the GA4 hit.
    qra->reportSpecial({{QStringLiteral("tid"), QStringLiteral("UA-S*Morvik*G-S")},
                        {QStringLiteral("sendGa3"), true},
                        {QStringLiteral("sendIt"), true},
                        {QStringLiteral("name"), QStringLiteral("SpecialApp")},
                        {QStringLiteral("version"), QStringLiteral("3")},
                        {QStringLiteral("pid"), 42},
                        {QStringLiteral("category"), QStringLiteral("Special")},
                        {QStringLiteral("action"), QStringLiteral("Go")},
                        {QStringLiteral("label"), QStringLiteral("L")},
                        {QStringLiteral("dimension"), QStringLiteral("&cd3=z")},
                        {QStringLiteral("account"), QStringLiteral("x@y.z")}});
    // Not for the big-data service, and no UA id: the GA4 hit alone.
    qra->reportSpecial({{QStringLiteral("tid"), QStringLiteral("G-only")},
                        {QStringLiteral("sendGa3"), true},
                        {QStringLiteral("category"), QStringLiteral("NotForBigData")}});
    // Queued on purpose: a synchronous report is sent in the calling thread and could arrive ahead
    // of the records still waiting.
    qra->dataReport(E2e::record(QStringLiteral("Last")), false);

    // Each dealer takes its records in order: once the last one is in,
    // everything before it has been sent or left out.
    for (const QLatin1String &sink : {Ua, Ga4, BigData})
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(sink, QStringLiteral("Last")), 1, E2e::WaitMs);
    // UA gets the two core-function steps, Special and Last, and so does the big-data service; GA4
    // gets NotForBigData on top of these four.
    QCOMPARE(collector.count(Ua), 4);
    QCOMPARE(collector.count(Ga4), 5);
    QCOMPARE(collector.count(BigData), 4);
    QCOMPARE(collector.count(Ga4, QStringLiteral("NotForBigData")), 1);

    // Looks parameters up by name, where order does not matter. value(i) yields an empty record
    // when there are too few requests, so the comparisons fail instead of the program stopping.
    const auto params = [&collector](const QLatin1String &sink, const char *category, int i) {
        return collector.requests(sink, QLatin1String(category))
            .value(i)
            .record.value(QLatin1String("params"))
            .toObject();
    };
    const auto document = [&collector](const char *category, int i) {
        return collector.requests(BigData, QLatin1String(category))
            .value(i)
            .record.value(QLatin1String("body"))
            .toObject();
    };
    // In the order the two calls were made; index i below is the order of arrival, which each
    // dealer keeps.
    const char *const steps[] = {"CoreFuncStart", "CoreFuncEnd"};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject ua = params(Ua, "BigdataBasic", i);
        QCOMPARE(ua.value(QLatin1String("ea")).toString(), QLatin1String(steps[i]));
        QCOMPARE(ua.value(QLatin1String("an")).toString(), QStringLiteral("CoreApp"));
        QCOMPARE(ua.value(QLatin1String("el")).toString(), QString());
        const QJsonObject ga4 = params(Ga4, "BigdataBasic", i);
        QCOMPARE(ga4.value(QLatin1String("ep.core_func_name")).toString(),
                 QStringLiteral("convert"));
        // The host's record had funcStep 9, and it must not come through.
        QVERIFY(!ga4.contains(QLatin1String("ep.func_step")));
        const QJsonObject doc = document("BigdataBasic", i);
        const QJsonObject actions = doc.value(QLatin1String("actions")).toObject();
        QCOMPARE(actions.value(QLatin1String("event_action")).toString(), QLatin1String(steps[i]));
        QCOMPARE(actions.value(QLatin1String("event_type")).toString(),
                 QStringLiteral("CoreFuncEvent"));
        QCOMPARE(doc.value(QLatin1String("pid")).toString(), QStringLiteral("7"));
        // The product is the name given to init, not the "ignored" set in the host's record.
        QCOMPARE(doc.value(QLatin1String("product")).toString(), QStringLiteral("CoreApp"));
    }

    const QJsonObject ua = params(Ua, "Special", 0);
    QCOMPARE(ua.value(QLatin1String("tid")).toString(), QStringLiteral("UA-S"));
    QCOMPARE(ua.value(QLatin1String("an")).toString(), QStringLiteral("SpecialApp"));
    QCOMPARE(ua.value(QLatin1String("el")).toString(), QStringLiteral("L"));
    QCOMPARE(ua.value(QLatin1String("cd3")).toString(), QStringLiteral("z"));
    QCOMPARE(params(Ga4, "Special", 0).value(QLatin1String("tid")).toString(),
             QStringLiteral("G-S"));
    QCOMPARE(params(Ga4, "NotForBigData", 0).value(QLatin1String("tid")).toString(),
             QStringLiteral("G-only"));
    // The special record gets no defaults: its event type stays empty.
    const QJsonObject special = document("Special", 0);
    // Passed in as the number 42, sent as text.
    QCOMPARE(special.value(QLatin1String("pid")).toString(), QStringLiteral("42"));
    QCOMPARE(special.value(QLatin1String("email")).toString(), QStringLiteral("x@y.z"));
    QCOMPARE(special.value(QLatin1String("actions"))
                 .toObject()
                 .value(QLatin1String("event_type"))
                 .toString(),
             QString());

    const QString problems
        = checkRecordsExternally(collector.outputFile(), {QStringLiteral("--no-replacement")});
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// The .moc include has to follow, because the Q_OBJECT class is declared in this source file and
// not in a header.
QRA_TEST_MAIN(tst_E2eRoundtrip)
#include "tst_e2e_roundtrip.moc"
