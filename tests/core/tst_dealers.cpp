// The dealers against a recording transport: what each sends, how often it
// tries, in which thread, and how its worker thread ends.
#include "qrabagmetatype_p.h"
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qratestenvironment.h"
#include "recordingtransport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>

#include <unistd.h>

using namespace RecordingTransport;

// Each data row counts as a test of its own, with init() and cleanup() around it, so neither
// recorded calls nor stored dates carry over from one row to the next. Checks on a worker's sends
// use the QTRY macros, because those calls arrive some time after the record was queued.
class tst_Dealers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void googleSendsBothHits_data();
    void googleSendsBothHits();
    void googleOneAttempt_data();
    void googleOneAttempt();
    void noTransportObject_data();
    void noTransportObject();
    void kelvaroAttempts_data();
    void kelvaroAttempts();
    void kelvaroFirstSuccess();
    void deviceProbeReachesDocuments();
    void firstStartToday_data();
    void firstStartToday();
    void dateWrittenOncePerRun_data();
    void dateWrittenOncePerRun();
    void queuedRecordsInOrderOnWorker();
    void syncChannelDoesNotWaitForAsync();
    void trackIdCausesNoSend();
    void stopThread();
    void stopThreadTerminatesBlockedSend();
    void backlogBounded_data();
    void backlogBounded();
};

namespace {
// Two labels and a dimension are filled in because the Google hits rewrite both: the tests look
// for the joined label and for the renamed parameter.
QraBag record(const QString &category)
{
    QraBag r;
    r.gaTrackId = QStringLiteral("UA-1");
    r.ga4TrackId = QStringLiteral("G-1");
    r.productName = QStringLiteral("Editor");
    r.productVersion = QStringLiteral("2.0");
    r.category = category;
    r.action = QStringLiteral("Click");
    r.labels = QStringList {QStringLiteral("a"), QStringLiteral("b")};
    r.dimension = QStringLiteral("&cd1=x");
    return r;
}

// A call without texts, or with a text that does not parse, gives an empty object, so the
// comparison that follows fails with a message instead of crashing.
QJsonObject document(const Call &call)
{
    return QJsonDocument::fromJson(call.texts.value(0).toUtf8()).object();
}

// Kept at file level because a Qt message handler is a plain function and cannot carry a list of
// its own.
QStringList sMessages;
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    sMessages << message;
}

// Calls setData by name. With Qt::AutoConnection the call runs at once if the dealer lives in the
// calling thread and is posted as an event otherwise. A failing QVERIFY returns from this helper
// only, so the calling test runs on to its next check.
void queue(Qradealer *dealer, const QraBag &r)
{
    QVERIFY(QMetaObject::invokeMethod(dealer, "setData", Qt::AutoConnection, Q_ARG(QraBag, r)));
}

// The default entry 1 is the one that the documents name "install".
std::unique_ptr<QraKelvaroDealer> kelvaro(const QString &product = QStringLiteral("Editor"),
                                          int entry = 1)
{
    auto dealer = std::make_unique<QraKelvaroDealer>();
    dealer->init(product, QStringLiteral("2.0"), entry);
    return dealer;
}
} // namespace

void tst_Dealers::initTestCase()
{
    // A posted call copies its arguments by their registered type, so this has to come before the
    // first record is queued.
    qraRegisterBagMetaType();
    // The debug line, read once by the process (the recording transport
    // ignores it).
    qputenv("BREVANT_DEBUG", "1");
}

void tst_Dealers::init()
{
    reset();
    // A date left behind by one test would change what the next dealer takes for the first start
    // of the day.
    qraClearTestStore();
}

void tst_Dealers::cleanup()
{
    // Runs after a failed check as well, so a send that is still blocked is let go before the next
    // test begins.
    releaseBlocked();
}

void tst_Dealers::googleSendsBothHits_data()
{
    QTest::addColumn<QString>("ga");
    QTest::addColumn<QString>("ga4");
    QTest::addColumn<int>("uaHits");
    QTest::addColumn<int>("ga4Hits");
    // Each id governs its own hit: an empty one leaves that hit out and has no effect on the
    // other.
    QTest::newRow("both ids") << QStringLiteral("UA-1") << QStringLiteral("G-1") << 1 << 1;
    QTest::newRow("GA4 id only") << QString() << QStringLiteral("G-1") << 0 << 1;
    QTest::newRow("UA id only") << QStringLiteral("UA-1") << QString() << 1 << 0;
    QTest::newRow("no ids") << QString() << QString() << 0 << 0;
}

void tst_Dealers::googleSendsBothHits()
{
    QFETCH(QString, ga);
    QFETCH(QString, ga4);
    QFETCH(int, uaHits);
    QFETCH(int, ga4Hits);

    QraGoogleDealer dealer;
    QraBag r = record(QStringLiteral("Export"));
    r.gaTrackId = ga;
    r.ga4TrackId = ga4;
    // The synchronous call has made both hits by the time it returns here, so the counts below are
    // read without waiting.
    dealer.setSyncData(r);

    const QList<Call> ua = calls(Op::UaHit);
    const QList<Call> g4 = calls(Op::Ga4Hit);
    QCOMPARE(ua.size(), uaHits);
    QCOMPARE(g4.size(), ga4Hits);
    QCOMPARE(calls(Op::BigData).size(), 0);
    if (uaHits) {
        // The labels a and b arrive joined as a_b, and the dimension passes unchanged.
        QCOMPARE(
            ua.first().texts,
            (QStringList {QStringLiteral("UA-1"), QStringLiteral("Editor"), QStringLiteral("2.0"),
                          QStringLiteral("Export"), QStringLiteral("Click"), QStringLiteral("a_b"),
                          QStringLiteral("&cd1=x")}));
    }
    if (ga4Hits) {
        // In the GA4 form the category becomes the event name, and the dimension &cd1=x becomes
        // the parameter ep.cd1=x after it.
        QVERIFY(g4.first().texts.first().startsWith(QLatin1String("&tid=G-1&")));
        QVERIFY(g4.first().texts.first().endsWith(QLatin1String("&en=Export&ep.cd1=x")));
    }
    // The UA hit goes first.
    if (uaHits && ga4Hits)
        QCOMPARE(calls().first().op, Op::UaHit);
}

void tst_Dealers::googleOneAttempt_data()
{
    QTest::addColumn<int>("uaResult");
    QTest::addColumn<int>("ga4Result");
    // Zero is success and any other number is failure, here 1 or 7. The mixed rows show that the
    // result of one hit does not decide whether the other is made.
    QTest::newRow("both fail") << 1 << 1;
    QTest::newRow("UA fails, GA4 succeeds") << 1 << 0;
    QTest::newRow("UA succeeds, GA4 fails") << 0 << 7;
}

void tst_Dealers::googleOneAttempt()
{
    QFETCH(int, uaResult);
    QFETCH(int, ga4Result);
    setDefaultResult(Op::UaHit, uaResult);
    setDefaultResult(Op::Ga4Hit, ga4Result);

    QraGoogleDealer dealer;
    for (int i = 0; i < 4; ++i)
        dealer.setSyncData(record(QStringLiteral("C%1").arg(i)));
    // Never a second attempt, and a failure never stops later records.
    QCOMPARE(calls(Op::UaHit).size(), 4);
    QCOMPARE(calls(Op::Ga4Hit).size(), 4);
}

void tst_Dealers::noTransportObject_data()
{
    QTest::addColumn<bool>("google");
    // How many asks for a transport object go unanswered, counted from the first: 1 means just
    // that one, -1 means all of them.
    QTest::addColumn<int>("nullObjects");
    // Calls counted after the first record alone, while creates is read after both records. A
    // Google record makes two calls, a big data record one.
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("creates");

    // The first ask gets nothing and the one made for the first record gets an object. The second
    // record uses that same object, so the count stays at 2.
    QTest::newRow("google, library answers on the second ask") << true << 1 << 2 << 2;
    // Nothing is ever given: the first ask and one more for each of the two records make 3.
    QTest::newRow("google, library never answers") << true << -1 << 0 << 3;
    QTest::newRow("big data, library answers on the second ask") << false << 1 << 1 << 2;
    QTest::newRow("big data, library never answers") << false << -1 << 0 << 3;
}

void tst_Dealers::noTransportObject()
{
    QFETCH(bool, google);
    QFETCH(int, nullObjects);
    QFETCH(int, sends);
    QFETCH(int, creates);

    // Has to be set before the dealer is made, because the dealer's first ask already counts.
    setNullObjects(nullObjects);
    {
        // The inner scope ends the dealer's life before destroyCount() is read, since an object is
        // handed back at the latest when its dealer goes.
        std::unique_ptr<Qradealer> dealer;
        if (google)
            dealer = std::make_unique<QraGoogleDealer>();
        else
            dealer = kelvaro();
        // One ask again per record: two records, at most two more asks.
        dealer->setSyncData(record(QStringLiteral("one")));
        QCOMPARE(calls().size(), sends);
        dealer->setSyncData(record(QStringLiteral("two")));
        QCOMPARE(createCount(), creates);
    }
    // Only objects the library gave are handed back.
    QCOMPARE(destroyCount(), nullObjects < 0 ? 0 : 1);
}

void tst_Dealers::kelvaroAttempts_data()
{
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<int>("attempts");
    // Pushed results are used up in order, and calls after them succeed: {1} fails once and passes
    // on the second attempt. Three attempts are the limit, so {1, 1, 1} ends the record without a
    // success.
    QTest::newRow("first attempt succeeds") << QList<int> {0} << 1;
    QTest::newRow("second attempt succeeds") << QList<int> {1} << 2;
    QTest::newRow("third attempt succeeds") << QList<int> {1, 1} << 3;
    QTest::newRow("always fails") << QList<int> {1, 1, 1} << 3;
    QTest::newRow("any non-zero is failure") << QList<int> {-1, 500, 2} << 3;
}

void tst_Dealers::kelvaroAttempts()
{
    QFETCH(QList<int>, results);
    QFETCH(int, attempts);

    // Both channels have to follow the same retry rule. Each round starts with an empty recorder
    // and a new dealer, so the counts begin at zero again.
    for (bool sync : {true, false}) {
        reset();
        pushResults(Op::BigData, results);
        auto dealer = kelvaro();
        if (sync) {
            dealer->setSyncData(record(QStringLiteral("first")));
        } else {
            dealer->enableThread();
            queue(dealer.get(), record(QStringLiteral("first")));
            // The worker must have used up the first record's results before more are pushed, or
            // the results of the two records would mix.
            QTRY_COMPARE(calls(Op::BigData).size(), attempts);
        }
        QCOMPARE(calls(Op::BigData).size(), attempts);
        // The next record has its attempts of its own.
        pushResults(Op::BigData, {1, 1, 1});
        if (sync)
            dealer->setSyncData(record(QStringLiteral("second")));
        else
            queue(dealer.get(), record(QStringLiteral("second")));
        // The three failures just pushed cost the second record all its attempts, whatever the
        // first one used: after 2 attempts for the first, the total is 5.
        QTRY_COMPARE(calls(Op::BigData).size(), attempts + 3);
        if (!sync)
            dealer->stopThread();
        // Calls past the first record's attempts have to carry the second category; a further
        // retry of the first record would show up here.
        for (const Call &call : calls(Op::BigData).mid(attempts)) {
            QCOMPARE(document(call)
                         .value(QLatin1String("actions"))
                         .toObject()
                         .value(QLatin1String("event_category")),
                     QJsonValue(QStringLiteral("second")));
        }
    }
}

void tst_Dealers::kelvaroFirstSuccess()
{
    // The first record takes calls 0 to 2, failing twice, and the second goes through at once as
    // call 3.
    pushResults(Op::BigData, {1, 1, 0});
    auto dealer = kelvaro();
    dealer->setSyncData(record(QStringLiteral("first")));
    dealer->setSyncData(record(QStringLiteral("second")));

    const QList<Call> sent = calls(Op::BigData);
    QCOMPARE(sent.size(), 4);
    // The entry is dropped only after a success, so the two retries still carry it.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(document(sent.at(i)).value(QLatin1String("entry")).toString(),
                 QStringLiteral("install"));
    QVERIFY(!document(sent.at(3)).contains(QLatin1String("entry")));
    // The run stays the first start of the day for all its documents.
    QCOMPARE(document(sent.at(3)).value(QLatin1String("is_new")), QJsonValue(1));
    QCOMPARE(qraTestStore().value(QStringLiteral("Editor_date")).toDate(), QDate::currentDate());
    // No ioreg here: the device is a PC.
    QCOMPARE(document(sent.at(0)).value(QLatin1String("model")).toString(), QStringLiteral("PC"));
}

void tst_Dealers::deviceProbeReachesDocuments()
{
    // A script in an otherwise empty directory takes the place of the real tool. Its output has a
    // manufacturer line before the model line and blanks behind the model, neither of which may
    // end up in the result.
    QTemporaryDir bin;
    QFile tool(bin.filePath(QStringLiteral("ioreg")));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\n"
               "echo '+-o J316sAP  <class IOPlatformExpertDevice>'\n"
               "echo '    {'\n"
               "echo '      \"manufacturer\" = <\"Apple Inc.\">'\n"
               "echo '      \"model\" = <\"MacBookPro16,1\">   '\n"
               "echo '      \"serial-number\" = <00000000>'\n"
               "echo '    }'\n");
    // Closing writes the buffered text out before anything runs the script.
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // The search path holds only the script's directory while the dealer is made. The script still
    // runs, because it names /bin/sh in full and echo is built into the shell. The old path is
    // back before the send, so the model must come from a probe made while the dealer was set up.
    qputenv("PATH", bin.path().toUtf8());
    auto dealer = kelvaro();
    qputenv("PATH", path);

    dealer->setSyncData(record(QStringLiteral("probe")));
    const QJsonObject sent = document(calls(Op::BigData).value(0));
    QCOMPARE(sent.value(QLatin1String("model")).toString(), QStringLiteral("MacBookPro16,1"));
    // The brand is the model up to its numbers: MacBookPro16,1 gives MacBookPro.
    QCOMPARE(sent.value(QLatin1String("brand")).toString(), QStringLiteral("MacBookPro"));
}

void tst_Dealers::firstStartToday_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("firstStart");
    // Only a stored date equal to today marks a later start. A date three days ahead, a text and a
    // number all count as a first start. The invalid QVariant stands for a key that is not stored
    // at all.
    QTest::newRow("no key") << QVariant() << true;
    QTest::newRow("today") << QVariant(QDate::currentDate()) << false;
    QTest::newRow("yesterday") << QVariant(QDate::currentDate().addDays(-1)) << true;
    QTest::newRow("future") << QVariant(QDate::currentDate().addDays(3)) << true;
    QTest::newRow("not a date") << QVariant(QStringLiteral("garbage")) << true;
    QTest::newRow("a number") << QVariant(42) << true;
}

void tst_Dealers::firstStartToday()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, firstStart);
    if (stored.isValid())
        qraTestStore().setValue(QStringLiteral("Editor_date"), stored);
    // Another product's entry never counts.
    qraTestStore().setValue(QStringLiteral("Other_date"), QDate::currentDate());

    auto dealer = kelvaro(QStringLiteral("Editor"));
    QCOMPARE(dealer->isFirstStartToday(), firstStart);
    QCOMPARE(dealer->isNew(), firstStart);
}

void tst_Dealers::dateWrittenOncePerRun_data()
{
    QTest::addColumn<bool>("firstStart");
    QTest::newRow("first start of the day") << true;
    QTest::newRow("not the first start") << false;
}

void tst_Dealers::dateWrittenOncePerRun()
{
    QFETCH(bool, firstStart);
    const QString key = QStringLiteral("Editor_date");
    if (!firstStart)
        qraTestStore().setValue(key, QDate::currentDate());
    // The stored date is judged while the dealer is made. The marker written afterwards therefore
    // does not turn this run into a first start, although a new dealer would read such a text as
    // one.
    auto dealer = kelvaro();
    // A marker shows whether the dealer writes after this point.
    if (!firstStart)
        qraTestStore().setValue(key, QStringLiteral("marker"));

    dealer->enableThread();
    // Both channels succeed at once, over and over.
    for (int i = 0; i < 20; ++i) {
        // Each round gives one record to the worker and one to the calling thread, 40 sends in
        // all, so both channels may reach their first success at about the same time.
        queue(dealer.get(), record(QStringLiteral("async")));
        dealer->setSyncData(record(QStringLiteral("sync")));
    }
    QTRY_COMPARE(calls(Op::BigData).size(), 40);
    // With the worker stopped, only the late record sent below could still change the store.
    dealer->stopThread();

    if (firstStart) {
        QCOMPARE(qraTestStore().value(key).toDate(), QDate::currentDate());
        // Written at the first success only: a later success leaves it alone.
        qraTestStore().setValue(key, QStringLiteral("marker"));
        dealer->setSyncData(record(QStringLiteral("late")));
    }
    // Holds for both rows: the marker outlives the late record after a first start, and all 40
    // sends otherwise.
    QCOMPARE(qraTestStore().value(key).toString(), QStringLiteral("marker"));
    int withEntry = 0;
    for (const Call &call : calls(Op::BigData))
        withEntry += document(call).contains(QLatin1String("entry"));
    // The first success ends the entry for both channels, but the other channel may have built its
    // document before that, hence one or two.
    QVERIFY(withEntry >= 1 && withEntry <= 2);
}

void tst_Dealers::queuedRecordsInOrderOnWorker()
{
    // A send of 20 ms leaves time to queue the second record while the first is still being
    // retried.
    setBlocking(Op::BigData, 20);
    pushResults(Op::BigData, {1, 1, 1});
    auto dealer = kelvaro();
    dealer->enableThread();
    queue(dealer.get(), record(QStringLiteral("first")));
    queue(dealer.get(), record(QStringLiteral("second")));
    // Three failed attempts for the first record and one successful send for the second.
    QTRY_COMPARE(calls(Op::BigData).size(), 4);
    const QList<Call> sent = calls(Op::BigData);
    QStringList categories;
    for (const Call &call : sent) {
        QCOMPARE(call.thread, dealer->workerThread());
        categories << document(call)
                          .value(QLatin1String("actions"))
                          .toObject()
                          .value(QLatin1String("event_category"))
                          .toString();
    }
    // The second record is taken only after the first one's retries.
    QCOMPARE(categories,
             (QStringList {QStringLiteral("first"), QStringLiteral("first"),
                           QStringLiteral("first"), QStringLiteral("second")}));
    dealer->stopThread();
}

void tst_Dealers::syncChannelDoesNotWaitForAsync()
{
    QraGoogleDealer dealer;
    dealer.enableThread();
    // A value of -1 blocks the call until releaseBlocked(), with no time limit.
    setBlocking(Op::UaHit, -1);
    queue(&dealer, record(QStringLiteral("async")));
    // The worker has to be inside its UA hit before the setting changes, or it would pass without
    // blocking.
    QTRY_COMPARE(blockedCount(), 1);

    // The synchronous channel goes through while the worker is stuck: its
    // GA4 hit carries its own record, sent from the side thread.
    setBlocking(Op::UaHit, 0);
    // The new setting holds for calls made from now on; the worker's hit stays blocked.
    dealer.setSyncData(record(QStringLiteral("sync")));
    const QList<Call> g4 = calls(Op::Ga4Hit);
    // The worker makes its GA4 hit only after its UA hit, so the single one recorded so far can
    // only be the synchronous record's.
    QCOMPARE(g4.size(), 1);
    QCOMPARE(g4.first().thread, dealer.sideThread());
    QVERIFY(g4.first().texts.first().contains(QLatin1String("zu_category=sync")));

    // The worker's record was left untouched.
    releaseBlocked();
    QTRY_COMPARE(calls(Op::Ga4Hit).size(), 2);
    const Call async = calls(Op::Ga4Hit).last();
    QCOMPARE(async.thread, dealer.workerThread());
    QVERIFY(async.texts.first().contains(QLatin1String("zu_category=async")));
    dealer.stopThread();
}

void tst_Dealers::trackIdCausesNoSend()
{
    auto dealer = kelvaro();
    dealer->enableThread();
    // Posted ahead of the record, and events of one thread are handled in the order of posting, so
    // the id is in place when the document is built.
    QVERIFY(QMetaObject::invokeMethod(dealer.get(), "setTrackId", Qt::AutoConnection,
                                      Q_ARG(QString, QStringLiteral("c-42"))));
    queue(dealer.get(), record(QStringLiteral("after")));
    QTRY_COMPARE(calls(Op::BigData).size(), 1);
    QCOMPARE(document(calls().first()).value(QLatin1String("cross_end_id")).toString(),
             QStringLiteral("c-42"));
    dealer->stopThread();
}

void tst_Dealers::stopThread()
{
    QraGoogleDealer neverStarted;
    neverStarted.stopThread(); // returns at once

    QraGoogleDealer idle;
    idle.enableThread();
    QElapsedTimer clock;
    clock.start();
    idle.stopThread();
    QVERIFY(idle.workerThread()->isFinished());
    QVERIFY2(clock.elapsed() < 1500, "an idle worker must not wait for the 2 s bound");
}

void tst_Dealers::stopThreadTerminatesBlockedSend()
{
#ifdef QRA_TSAN
    // Cancellation unwinds the worker out of an intercepted blocking call
    // (the recording transport's sleep), past the sanitizer's bookkeeping: the
    // thread is left ignoring its later locks, and TSan then reports races
    // that are not there.
    QSKIP("QThread::terminate() is not meaningful under ThreadSanitizer: the cancelled thread "
          "leaves its runtime state behind");
#endif
    // Longer than the upper limit checked below, so a stop that waited for the send to end would
    // fail the test.
    setBlocking(Op::BigData, 10000);
    // A transport that cannot be cut off: the stop has to terminate.
    setIgnoreCutOff(true);
    {
        auto dealer = kelvaro();
        dealer->enableThread();
        queue(dealer.get(), record(QStringLiteral("stuck")));
        // Without this wait the stop could find the record still queued and would have no running
        // send to end.
        QTRY_COMPARE(blockedCount(), 1);

        QElapsedTimer clock;
        clock.start();
        sMessages.clear();
        // Installed around the stop alone, so messages from other steps do not count, and put back
        // before the checks.
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        dealer->stopThread();
        qInstallMessageHandler(previous);
        const qint64 took = clock.elapsed();
        // Terminating the worker leaves Qt's and GLib's loops alone.
        QCOMPARE(sMessages, QStringList());
        QVERIFY(dealer->workerThread()->isFinished());
        // The worker gets 2 s to end by itself before it is terminated. The lower limit of 1900 ms
        // leaves some slack for timers, and the upper one shows that the 10 s send was not waited
        // out.
        QVERIFY2(took >= 1900 && took < 6000, qPrintable(QString::number(took)));
    }
    // The dealer is gone by now, and its terminated send must no longer be counted as blocked.
    QCOMPARE(blockedCount(), 0);

    // The process goes on: a new dealer works.
    releaseBlocked();
    auto next = kelvaro();
    next->enableThread();
    queue(next.get(), record(QStringLiteral("next")));
    // The terminated send was recorded when it began, so the new dealer's call is the second.
    QTRY_COMPARE(calls(Op::BigData).size(), 2);
    next->stopThread();
}

void tst_Dealers::backlogBounded_data()
{
    QTest::addColumn<bool>("bigData");
    QTest::newRow("google: dropped") << false;
    QTest::newRow("big data: to the spool") << true;
}

void tst_Dealers::backlogBounded()
{
    // A stalled sink: the worker holds at most its bound; what comes beyond
    // it is handed to the transport's spool without traffic, or dropped.
    QFETCH(bool, bigData);
    constexpr int Beyond = 5;
    // For Google the UA hit is the one to stall, since it goes first: the worker then stops before
    // it makes a GA4 hit.
    const Op stalled = bigData ? Op::BigData : Op::UaHit;
    setBlocking(stalled, -1);
    std::unique_ptr<Qradealer> dealer;
    if (bigData)
        dealer = kelvaro();
    else
        dealer = std::make_unique<QraGoogleDealer>();
    dealer->enableThread();
    // The worker takes this record out at once and gets stuck with it, so it does not use up room
    // within the bound.
    dealer->queueData(record(QStringLiteral("in hand")));
    QTRY_COMPARE(blockedCount(), 1);
    // Standard error into a file while the records beyond the bound come.
    QTemporaryFile debugLines;
    QVERIFY(debugLines.open());
    // Keeps the real standard error for putting back. The swap is made at the descriptor, so it
    // catches a line whichever way the process writes it.
    const int savedError = ::dup(STDERR_FILENO);
    QVERIFY(savedError >= 0);
    ::dup2(debugLines.handle(), STDERR_FILENO);
    // The first MaxHeldRecords of these fill the bound exactly, and the last five come beyond it.
    for (int i = 0; i < Qradealer::MaxHeldRecords + Beyond; ++i)
        dealer->queueData(record(QStringLiteral("held")));
    ::dup2(savedError, STDERR_FILENO);
    ::close(savedError);
    // Dropped records are counted there, the first at once.
    QVERIFY(debugLines.seek(0));
    // Five Google records are dropped, yet the expected text reports just one: the other four have
    // produced no line of their own by now. Big data drops nothing here and so writes nothing.
    const QByteArray debug = debugLines.readAll();
    if (bigData)
        QCOMPARE(debug, QByteArray());
    else
        QCOMPARE(debug, QByteArray("qra: google: 1 record dropped (backlog full)\n"));

    if (bigData) {
        // Each with its three attempts, all past their deadline, in the side
        // thread: the transport keeps them without a request.
        QTRY_COMPARE(calls(Op::BigData).size(), 1 + 3 * Beyond);
        // Skips the worker's own blocked call and leaves the 3 x 5 = 15 calls of the records
        // beyond the bound.
        for (const Call &call : calls(Op::BigData).mid(1)) {
            QCOMPARE(call.thread, dealer->sideThread());
            QVERIFY(call.deadlineMs > 0 && call.deadlineMs < 1000);
        }
    }
    // The record in hand and the held ones are still pending; those beyond the bound are not among
    // them.
    QTRY_COMPARE(dealer->pendingRecords(), 1 + Qradealer::MaxHeldRecords);

    // Lets the stuck send go, while the setting on the next line keeps the held records from
    // blocking in their turn.
    releaseBlocked();
    setBlocking(stalled, 0);
    QVERIFY(dealer->waitForQueued(dealer->queuedCount(),
                                  Qradealer::Clock::now() + std::chrono::seconds(60)));
    // Every held record is sent once, at its first attempt now.
    QCOMPARE(calls(stalled).size() - (bigData ? 3 * Beyond : 0), 1 + Qradealer::MaxHeldRecords);
    dealer->stopThread();
}

// The class with Q_OBJECT is declared in this source file, so its generated meta-object code has
// to be included here, after the declaration.
QRA_TEST_MAIN(tst_Dealers)
#include "tst_dealers.moc"
