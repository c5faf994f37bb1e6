// The host ends while the workers are sending over HTTPS, without deleting
// the plug-in (many hosts never delete a QPluginLoader's instance): by exit()
// or by returning from main. The process's exit cleanup then runs beside
// transfers under way, and must end cleanly every time, under the sanitizers
// too. Run in child processes, many times over, since a crash there is a race.
//
// Then the commonest hosts, whose loader on the stack of main leaves the
// instance to Qt's clean-up of loaded modules, which deletes it after the
// application object is gone: it must end cleanly too, and the day of the
// run's first success must be kept for the next start.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "qratestenvironment.h"
#include "testcertificates.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>
#include <QtCore/QSettings>

namespace {

struct Ended
{
    bool clean = false;
    QByteArray output;
    QByteArray errors;
};

// Runs the host to its end; `clean` when it ended by itself with status 0
// and no sanitizer report.
Ended runHost(const QStringList &args, const QProcessEnvironment &environment)
{
    Ended ended;
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(QRA_E2E_HOST), args);
    if (!child.waitForStarted(10000)) {
        ended.errors = child.errorString().toUtf8();
        return ended;
    }
    if (!child.waitForFinished(E2e::WaitMs)) {
        child.kill();
        child.waitForFinished(10000);
        ended.errors = "the host did not end";
        return ended;
    }
    ended.output = child.readAllStandardOutput();
    ended.errors
        = (child.exitStatus() == QProcess::NormalExit ? "exit status " : "crashed, signal ")
        + QByteArray::number(child.exitCode()) + "\n" + child.readAllStandardError();
    ended.clean = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && !ended.errors.contains("AddressSanitizer") && !ended.errors.contains("runtime error:");
    return ended;
}

} // namespace

class tst_E2eExit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void endWhileSending_data();
    void endWhileSending();
    void instanceLeftToQt_data();
    void instanceLeftToQt();
    void heldRecordsKept_data();
    void heldRecordsKept();

private:
    TestCertificates mCertificates;
    bool mHaveCertificates = false;
};

void tst_E2eExit::initTestCase()
{
    E2e::clearTransportEnvironment();
    mHaveCertificates = mCertificates.make({QStringLiteral("server")});
    if (!mHaveCertificates)
        qWarning("%s", qPrintable(mCertificates.errorString()));
}

void tst_E2eExit::endWhileSending_data()
{
    QTest::addColumn<QString>("how"); // "exit" or "return"
    QTest::addColumn<bool>("trusted"); // BREVANT_CA_FILE names the server's certificate
    QTest::addColumn<bool>("openSslFirst"); // the host set OpenSSL up before init
    QTest::addColumn<int>("runs");

    // An untrusted certificate makes every attempt a fresh handshake that
    // fails: the most time spent inside OpenSSL.
    QTest::newRow("exit(), untrusted certificate")
        << QStringLiteral("exit") << false << false << 20;
    QTest::newRow("exit(), trusted certificate") << QStringLiteral("exit") << true << false << 5;
    QTest::newRow("return from main, untrusted certificate")
        << QStringLiteral("return") << false << false << 5;
    // OpenSSL's own exit handler then comes first, and runs last.
    QTest::newRow("exit(), OpenSSL set up by the host first")
        << QStringLiteral("exit") << false << true << 10;
}

void tst_E2eExit::endWhileSending()
{
    QFETCH(QString, how);
    QFETCH(bool, trusted);
    QFETCH(bool, openSslFirst);
    QFETCH(int, runs);
    if (!mHaveCertificates)
        QSKIP("openssl could not make the test certificates");

    CollectorHost collector(mCertificates.certificate(QStringLiteral("server")),
                            mCertificates.key(QStringLiteral("server")));
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));

    for (int run = 0; run < runs; ++run) {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = collector.childEnvironment(home.path());
        environment.insert(QStringLiteral("BREVANT_TIMEOUT_MS"), QStringLiteral("5000"));
        // What the abandoned plug-in still holds at exit (its queued records)
        // is never released, by the host's choice: only crashes count here.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS"))
                               + QStringLiteral(":detect_leaks=0"));
        if (trusted)
            environment.insert(QStringLiteral("BREVANT_CA_FILE"),
                               mCertificates.certificate(QStringLiteral("server")));

        QProcess child;
        child.setProcessEnvironment(environment);
        QStringList args {QStringLiteral("exit"), QStringLiteral(QRA_PLUGIN_FILE), how};
        if (openSslFirst)
            args << QStringLiteral("openssl-first");
        child.start(QStringLiteral(QRA_E2E_HOST), args);
        QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
        const auto stopChild = qScopeGuard([&child] {
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished(10000);
            }
        });
        QVERIFY2(child.waitForFinished(E2e::WaitMs), "the host did not end");
        const QByteArray output = child.readAllStandardOutput();
        const QByteArray errors = child.readAllStandardError();
        const QByteArray which = QByteArray::number(run + 1) + ": " + errors;
        QVERIFY2(output.contains("queued"), which.constData());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 which.constData());
        for (const char *report : {"AddressSanitizer", "runtime error:"})
            QVERIFY2(!errors.contains(report), which.constData());
    }
}

void tst_E2eExit::instanceLeftToQt_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("dayKept"); // the first success comes before the application goes
    QTest::newRow("report in aboutToQuit, return app.exec()") << QStringLiteral("at-quit") << false;
    QTest::newRow("report sent, no event loop, return from main")
        << QStringLiteral("no-loop") << true;
}

void tst_E2eExit::instanceLeftToQt()
{
    QFETCH(QString, pattern);
    QFETCH(bool, dayKept);
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    const QString category = pattern;

    for (int run = 0; run < 5; ++run) {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = collector.childEnvironment(home.path());
        // No leak check: its stop of the process's threads, the last thing
        // of the exit, now and then crashes its own tracer on a thread that
        // is still ending (once in a few hundred runs on a loaded machine).
        // Crashes and the other sanitizers' reports count.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS"))
                               + QStringLiteral(":detect_leaks=0"));
        const QString product = QStringLiteral("Left%1").arg(run);
        const QStringList args {pattern, QStringLiteral(QRA_PLUGIN_FILE), product};

        // The day's first start, then a second one with the store it left.
        QList<int> isNew;
        for (int start = 0; start < 2; ++start) {
            const Ended ended = runHost(args, environment);
            const QByteArray which = QByteArray::number(run + 1) + "."
                + QByteArray::number(start + 1) + ": " + ended.errors;
            QVERIFY2(ended.clean, which.constData());
            QVERIFY2(!ended.output.isEmpty(), which.constData());
            if (!dayKept)
                continue;
            // No event loop: the document went before main returned.
            QTRY_COMPARE_WITH_TIMEOUT(collector.count(QStringLiteral("bigdata"), category),
                                      start + 1 + run * 2, E2e::WaitMs);
            const QJsonObject document = collector.requests(QStringLiteral("bigdata"), category)
                                             .constLast()
                                             .record.value(QLatin1String("body"))
                                             .toObject();
            QCOMPARE(document.value(QLatin1String("product")).toString(), product);
            isNew << document.value(QLatin1String("is_new")).toInt(-1);
        }
        if (dayKept) {
            QCOMPARE(isNew, (QList<int> {1, 0}));
            const QSettings store(home.filePath(QStringLiteral("velmora/Qt.conf")),
                                  QSettings::IniFormat);
            QCOMPARE(store.value(product + QStringLiteral("_date")).toDate(), QDate::currentDate());
        }
    }
    // The track id given before init is in every document from the first.
    for (const CollectorHost::Request &request :
         collector.requests(QStringLiteral("bigdata"), category)) {
        const QJsonObject document = request.record.value(QLatin1String("body")).toObject();
        QCOMPARE(document.value(QLatin1String("cross_end_id")).toString(),
                 QStringLiteral("track-") + document.value(QLatin1String("product")).toString());
    }
}

void tst_E2eExit::heldRecordsKept_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("exit()") << QStringLiteral("exit");
    QTest::newRow("return from main") << QStringLiteral("return");
}

void tst_E2eExit::heldRecordsKept()
{
    // The host ends without deleting the plug-in while the big-data service
    // stalls: the record under way and the four behind it are kept in the
    // spool, and another process sends them.
    QFETCH(QString, how);
    constexpr int Records = 5;
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, 600000);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString spool = home.filePath(QStringLiteral("spool"));
    QProcessEnvironment environment = collector.childEnvironment(home.path());
    environment.remove(QStringLiteral("BREVANT_SPOOL"));
    environment.insert(QStringLiteral("BREVANT_SPOOL_DIR"), spool);
    environment.insert(QStringLiteral("BREVANT_TIMEOUT_MS"), QStringLiteral("600000"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS"))
                           + QStringLiteral(":detect_leaks=0"));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(QRA_E2E_HOST),
                {QStringLiteral("exit"), QStringLiteral(QRA_PLUGIN_FILE), how,
                 QStringLiteral("count=%1").arg(Records)});
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    QVERIFY2(child.waitForFinished(E2e::WaitMs), "the host did not end");
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             errors.constData());
    QVERIFY(!QDir(spool).entryList(QDir::Files).isEmpty());

    // The service answers again; another process replays the spool.
    collector.faults()->clearFaults();
    QProcess drain;
    drain.setProcessEnvironment(environment);
    drain.start(QStringLiteral(QRA_SPOOL_HOST),
                {QStringLiteral("drain"), QString::number(E2e::WaitMs)});
    QVERIFY2(drain.waitForFinished(E2e::WaitMs * 2), "the replaying host did not end");
    QVERIFY2(drain.exitCode() == 0, drain.readAllStandardOutput().constData());
    QSet<QString> keys;
    QSet<QString> labels;
    for (const CollectorHost::Request &request :
         collector.requests(QStringLiteral("bigdata"), QStringLiteral("exit"))) {
        keys.insert(request.record.value(QLatin1String("idempotencyKey")).toString());
        labels.insert(request.record.value(QLatin1String("body"))
                          .toObject()
                          .value(QLatin1String("actions"))
                          .toObject()
                          .value(QLatin1String("event_label1"))
                          .toString());
    }
    QCOMPARE(keys.size(), Records);
    QCOMPARE(labels.size(), Records);
}

QRA_TEST_MAIN(tst_E2eExit)
#include "tst_e2e_exit.moc"
