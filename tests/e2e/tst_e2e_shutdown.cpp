// Shutdown under load, in a child process so that its exit (the sanitizers'
// leak check included) and a hang are both seen: the plug-in deleted with
// records queued and both dealers blocked on a stalled server returns within
// 2.5 s, both workers stopping together; with the spool off the queued
// records are dropped, with it on they are kept and sent by a later object;
// a fresh plug-in object reports again.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "qratestenvironment.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>

namespace {

const QLatin1String Ua("ua");
const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");

// Both blocked dealers stopped together within 2.5 s, and room for a loaded
// machine (one after the other they took 4 s and more).
constexpr int StopBoundMs = 2500 + 1000;
// Far longer than the test: the sends stay blocked until the threads end.
constexpr int StallMs = 600000;

// The child's standard output, line by line, without blocking the event loop.
class ChildLines
{
public:
    explicit ChildLines(QProcess *child)
        : mChild(child)
    { }
    QByteArray find(const QByteArray &prefix)
    {
        mBuffer += mChild->readAllStandardOutput();
        for (const QByteArray &line : mBuffer.split('\n')) {
            if (line.startsWith(prefix))
                return line;
        }
        return QByteArray();
    }

private:
    QProcess *mChild;
    QByteArray mBuffer;
};

} // namespace

class tst_E2eShutdown : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void shutdownUnderLoad();
    void heldRecordsKept_data();
    void heldRecordsKept();
};

void tst_E2eShutdown::initTestCase()
{
    E2e::clearTransportEnvironment();
}

void tst_E2eShutdown::shutdownUnderLoad()
{
#ifdef QRA_TSAN
    QSKIP("the shut-down terminates the blocked workers, which ThreadSanitizer cannot follow; "
          "tst_plugin::shutdownWhileSending covers a shut-down during a send without it");
#endif
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    collector.faults()->setDelay(FaultProxy::Sink::Any, StallMs);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment environment = collector.childEnvironment(home.path());
    environment.insert(QStringLiteral("BREVANT_TIMEOUT_MS"), QString::number(StallMs));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(QRA_E2E_HOST),
                {QStringLiteral("shutdown"), QStringLiteral(QRA_PLUGIN_FILE)});
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    ChildLines lines(&child);
    const auto stopChild = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(10000);
        }
    });

    QTRY_VERIFY_WITH_TIMEOUT(!lines.find("queued").isEmpty(), E2e::WaitMs);
    // Both dealers are in a send that the server will not answer.
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ua, QStringLiteral("queued")), 1, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("queued")), 1, E2e::WaitMs);
    // New requests are answered again; the stalled ones stay stalled.
    collector.faults()->clearFaults();

    child.write("stop\n");
    QTRY_VERIFY2_WITH_TIMEOUT(!lines.find("deleted ").isEmpty(),
                              "the plug-in's destructor did not return", E2e::WaitMs);
    const int stopMs = lines.find("deleted ").mid(8).toInt();
    QVERIFY2(stopMs <= StopBoundMs, qPrintable(QStringLiteral("deleting took %1 ms").arg(stopMs)));

    // The fresh object's record arrives; of the queued ones only the two
    // that were being sent ever reached the server: the GA dealer was
    // stopped inside its first UA hit, before that record's GA4 hit.
    QTRY_VERIFY_WITH_TIMEOUT(!lines.find("reported").isEmpty(), E2e::WaitMs);
    for (const QLatin1String &sink : {Ua, Ga4, BigData})
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(sink, QStringLiteral("after")), 1, E2e::WaitMs);
    QCOMPARE(collector.count(Ua, QStringLiteral("queued")), 1);
    QCOMPARE(collector.count(Ga4, QStringLiteral("queued")), 0);
    QCOMPARE(collector.count(BigData, QStringLiteral("queued")), 1);

    child.write("quit\n");
    child.closeWriteChannel();
    QVERIFY2(child.waitForFinished(E2e::WaitMs), "the child did not end");
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, errors.constData());
    for (const char *report : {"LeakSanitizer", "AddressSanitizer", "runtime error:"})
        QVERIFY2(!errors.contains(report), errors.constData());
}

void tst_E2eShutdown::heldRecordsKept_data()
{
    QTest::addColumn<bool>("flush");
    QTest::newRow("delete") << false;
    QTest::newRow("flush, then delete") << true;
}

void tst_E2eShutdown::heldRecordsKept()
{
    QFETCH(bool, flush);
    constexpr int Records = 5;
    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    collector.faults()->setDelay(FaultProxy::Sink::Bigdata, StallMs);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString spool = home.filePath(QStringLiteral("spool"));
    QProcessEnvironment environment = collector.childEnvironment(home.path());
    environment.remove(QStringLiteral("BREVANT_SPOOL"));
    environment.insert(QStringLiteral("BREVANT_SPOOL_DIR"), spool);
    environment.insert(QStringLiteral("BREVANT_TIMEOUT_MS"), QString::number(StallMs));

    QProcess child;
    child.setProcessEnvironment(environment);
    QStringList arguments {QStringLiteral("shutdown"), QStringLiteral(QRA_PLUGIN_FILE),
                           QString::number(Records)};
    if (flush)
        arguments << QStringLiteral("flush");
    child.start(QStringLiteral(QRA_E2E_HOST), arguments);
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    ChildLines lines(&child);
    const auto stopChild = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(10000);
        }
    });

    // The big-data worker is in a send that the server will not answer, the
    // other four records behind it; Google Analytics is through.
    QTRY_VERIFY_WITH_TIMEOUT(!lines.find("queued").isEmpty(), E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("queued")), 1, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, QStringLiteral("queued")), Records, E2e::WaitMs);

    // New requests are answered again (the replay's too); the stalled one
    // stays stalled.
    collector.faults()->clearFaults();

    child.write("stop\n");
    QTRY_VERIFY2_WITH_TIMEOUT(!lines.find("deleted ").isEmpty(),
                              "the plug-in's destructor did not return", E2e::WaitMs);
    const int stopMs = lines.find("deleted ").mid(8).toInt();
    QVERIFY2(stopMs <= StopBoundMs, qPrintable(QStringLiteral("deleting took %1 ms").arg(stopMs)));
    if (flush) {
        const int flushMs = lines.find("flushed ").mid(8).toInt();
        QVERIFY2(flushMs >= 1900 && flushMs <= 2000 + 1000,
                 qPrintable(QStringLiteral("flush took %1 ms").arg(flushMs)));
    }

    // The transport replays what the deleted object's workers held, every
    // record once: five documents under five keys.
    QTRY_VERIFY_WITH_TIMEOUT(!lines.find("reported").isEmpty(), E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, QStringLiteral("after")), 1, E2e::WaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(QDir(spool).entryList(QDir::Files).isEmpty(),
                              qPrintable(QDir(spool).entryList(QDir::Files).join(QLatin1Char(' '))),
                              E2e::WaitMs);
    QSet<QString> labels;
    QSet<QString> keys;
    for (const CollectorHost::Request &request :
         collector.requests(BigData, QStringLiteral("queued"))) {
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

    child.write("quit\n");
    child.closeWriteChannel();
    QVERIFY2(child.waitForFinished(E2e::WaitMs), "the child did not end");
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, errors.constData());
    for (const char *report : {"LeakSanitizer", "AddressSanitizer", "runtime error:"})
        QVERIFY2(!errors.contains(report), errors.constData());
}

QRA_TEST_MAIN(tst_E2eShutdown)
#include "tst_e2e_shutdown.moc"
