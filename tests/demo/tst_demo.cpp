// The demo host as a newcomer runs it: it must end with status 0 and show
// what each sink received.
#include "loopbackget.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <csignal>

// Each test starts the demo as a child process and judges it by its exit status and output. Slots
// ending in _data supply the rows for the slot of the same name.
class tst_Demo : public QObject
{
    Q_OBJECT
private slots:
    void session_data();
    void session();
    void badOption_data();
    void badOption();
    void display_data();
    void display();
    void auditLog();
    void keepServing();
};

namespace {
// NAME=VALUE sets a variable, NAME alone removes it.
QProcessEnvironment environmentWith(const QStringList &settings)
{
    // Starts from the test's own environment, so settings that are not listed are inherited by the
    // demo.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &setting : settings) {
        // Splits at the first equals sign, so a value may contain further ones. "NAME=" sets an
        // empty value, which is different from removing the variable.
        const int eq = setting.indexOf(QLatin1Char('='));
        if (eq < 0)
            env.remove(setting);
        else
            env.insert(setting.left(eq), setting.mid(eq + 1));
    }
    return env;
}
} // namespace

// Builds rows of arguments, environment settings and output lines. The expected lines are
// assembled from shared parts, so the number of requests is given once per row.
void tst_Demo::session_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("lines"); // each must appear in the output
    // These lines also belong to the rows where reporting is off: classifying the launch, opening
    // the page and flushing do not depend on it.
    const QStringList common {
        QStringLiteral("Launch classification: first start after an installation (1)"),
        QStringLiteral("The plug-in opens the page https://example.org/qra-demo/welcome"),
        QStringLiteral("flush(2000) before the delete: every record sent or given up on")};
    // arg() replaces every %1, so 7 gives "7 of 7" for all three sinks, and 0 gives "0 of 0".
    const auto arrived = [](int requests) {
        return QStringLiteral("Arrived: %1 of %1 UA hits, %1 of %1 GA4 requests, %1 of %1 "
                              "big-data documents.")
            .arg(requests);
    };
    // Covers a session that reports. Each event goes to all three sinks, which is why one number
    // serves for every heading and for the arrival line.
    const auto expected = [&](int requests) {
        const QString n = QString::number(requests);
        return common
            + QStringList {
                QStringLiteral("Reporting: on"),
                QStringLiteral("== Universal Analytics hits (%1) ==").arg(n),
                QStringLiteral("ec=Export ea=ExportAs el=pdf_a4 cd1=trial cd2=linux"),
                QStringLiteral("== GA4 requests (%1) ==").arg(n),
                QStringLiteral("ep.zu_label2 = a4"),
                QStringLiteral("== Big-data documents (%1) ==").arg(n),
                QStringLiteral("\"cross_end_id\": \"demo-cross-end-7\""),
                QStringLiteral("dataReport(Document/Save, sync): sent from the host thread"),
                arrived(requests)};
    };
    // Names without a value are removed, so a setting on the developer's machine cannot turn
    // reporting off in these rows.
    const QStringList mayReport {QStringLiteral("DO_NOT_TRACK"), QStringLiteral("QRA_REPORTING")};
    QTest::newRow("default session") << QStringList() << mayReport << expected(7);
    // One extra event raises the count from 7 to 8 in each sink. The plus binds tighter than the
    // stream operator, so the extra line joins the expected list instead of becoming a separate
    // cell. The label parts "ruler" and "cm" arrive joined as "ruler_cm".
    QTest::newRow("ad-hoc event") << QStringList {QStringLiteral("--event"),
                                                  QStringLiteral("Tools,Measure,ruler,cm")}
                                  << mayReport
                                  << expected(8)
            + QStringList {QStringLiteral("ec=Tools ea=Measure el=ruler_cm")};
    // Nothing at all may arrive, the synchronous report included.
    QTest::newRow("the user declines") << QStringList {QStringLiteral("--decline")} << mayReport
                                       << common
            + QStringList {QStringLiteral("Reporting: off, the user declined"),
                           QStringLiteral("dataReport(Document/Save, sync): dropped"), arrived(0)};
    QTest::newRow("DO_NOT_TRACK=1")
        << QStringList() << QStringList {QStringLiteral("DO_NOT_TRACK=1")}
        << common + QStringList {QStringLiteral("Reporting: off by the environment"), arrived(0)};
}

void tst_Demo::session()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, lines);
    QProcess demo;
    demo.setProcessEnvironment(environmentWith(environment));
    demo.start(QStringLiteral(QRA_DEMO), arguments);
    // Also returns false when the demo could not be started, so a wrong path fails here too.
    QVERIFY(demo.waitForFinished(60000));
    const QString output = QString::fromUtf8(demo.readAllStandardOutput());
    const QString errors = QString::fromUtf8(demo.readAllStandardError());
    // The exit code means nothing after a crash, so the exit status has to be checked along with
    // it.
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0,
             qPrintable(errors + output));
    // Only the presence of each line is tested, not the order. A failure prints the missing line
    // and then the whole output.
    for (const QString &line : lines)
        QVERIFY2(output.contains(line), qPrintable(line + QLatin1String("\n---\n") + output));
    // The account and the track id travel in the documents, never in a log.
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
}

// Each row pairs an invalid command line with a piece of the message that must explain it. Only a
// fragment is compared, so the rest of the wording may change.
void tst_Demo::badOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    // The value has no comma, so it names a category but no action.
    QTest::newRow("event without action")
        << QStringList {QStringLiteral("--event"), QStringLiteral("OnlyCategory")}
        << QByteArray("--event needs");
    QTest::newRow("dashboard with an external collector")
        << QStringList {QStringLiteral("--dashboard"), QStringLiteral("--collector"),
                        QStringLiteral("http://127.0.0.1:9")}
        << QByteArray("go with the embedded collector");
    QTest::newRow("a store of no known kind")
        << QStringList {QStringLiteral("--store"), QStringLiteral("mysql://db/qra")}
        << QByteArray("qra-demo: --store: ");
    // 70000 lies above 65535, the highest TCP port.
    QTest::newRow("dashboard port out of range")
        << QStringList {QStringLiteral("--dashboard"), QStringLiteral("--dashboard-port"),
                        QStringLiteral("70000")}
        << QByteArray("--dashboard-port wants");
}

void tst_Demo::badOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    QProcess demo;
    demo.start(QStringLiteral(QRA_DEMO), arguments);
    QVERIFY(demo.waitForFinished(30000));
    const QByteArray errors = demo.readAllStandardError();
    // Status 2 marks a refused command line, here as well as in the display rows, and keeps it
    // apart from a successful run.
    QCOMPARE(demo.exitCode(), 2);
    QVERIFY2(errors.contains(message), errors.constData());
}

// Only --open-pages needs a display; without one the demo says so instead of
// letting Qt abort, and without --open-pages no platform is ever started.
void tst_Demo::display_data()
{
    // The cells of each row must follow the order of these columns, because QTest matches them by
    // position and type.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment"); // NAME=VALUE, or NAME alone to unset it
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message"); // in the errors; empty: no errors at all
    const QByteArray needsDisplay("qra-demo: --open-pages needs a display");
    // QT_QPA_PLATFORM is removed along with both display variables. An inherited value such as
    // "offscreen" would give Qt a platform that needs no display and defeat the row.
    QTest::newRow("open pages, no display")
        << QStringList {QStringLiteral("--open-pages")}
        << QStringList {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                        QStringLiteral("QT_QPA_PLATFORM")}
        << 2 << needsDisplay;
    // Here a display is named but no server is expected behind it, so the demo has to notice that
    // the connection fails and not just that a variable is missing. Wayland is removed and xcb is
    // forced to keep Qt from choosing another way.
    QTest::newRow("open pages, a display that is not there")
        << QStringList {QStringLiteral("--open-pages")}
        << QStringList {QStringLiteral("DISPLAY=:4711"), QStringLiteral("WAYLAND_DISPLAY"),
                        QStringLiteral("QT_QPA_PLATFORM=xcb")}
        << 2 << needsDisplay;
    QTest::newRow("open pages, a platform that does not exist")
        << QStringList {QStringLiteral("--open-pages")}
        << QStringList {QStringLiteral("QT_QPA_PLATFORM=no-such-platform")} << 2 << needsDisplay;
    // Starting any platform here would abort the process.
    QTest::newRow("no pages, no platform to be had")
        << QStringList()
        << QStringList {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                        QStringLiteral("QT_QPA_PLATFORM=no-such-platform")}
        << 0 << QByteArray();
}

void tst_Demo::display()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    QProcess demo;
    demo.setProcessEnvironment(environmentWith(environment));
    demo.start(QStringLiteral(QRA_DEMO), arguments);
    QVERIFY(demo.waitForFinished(60000));
    const QByteArray errors = demo.readAllStandardError();
    // Qt aborts when it cannot load a platform, and QProcess reports that as a crash. This check
    // therefore tells an orderly refusal from an abort before the exit code is looked at.
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(demo.exitCode(), exitCode);
    // A row without a message demands complete silence on standard error, which is stricter than
    // skipping the check.
    if (message.isEmpty())
        QVERIFY2(errors.isEmpty(), errors.constData());
    else
        QVERIFY2(errors.contains(message), errors.constData());
}

// --audit: the transport's own account of every request attempt.
void tst_Demo::auditLog()
{
    // The log goes into a temporary directory, which removes it when the test returns, also after
    // a failed check.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("audit.jsonl"));
    QProcess demo;
    demo.start(QStringLiteral(QRA_DEMO), {QStringLiteral("--audit"), file});
    QVERIFY(demo.waitForFinished(60000));
    const QByteArray output = demo.readAllStandardOutput();
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, output.constData());
    // The default session makes 7 requests to each of the 3 sinks, so 21 attempts means that none
    // was repeated.
    QVERIFY2(
        output.contains(QStringLiteral("Audit log: %1, 21 request attempts").arg(file).toUtf8()),
        output.constData());
    QFile log(file);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QHash<QString, int> bySink;
    // The file holds one JSON object per line. A final newline leaves an empty last piece after
    // the split, which is skipped.
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject attempt = QJsonDocument::fromJson(line).object();
        // Integer division keeps only the class of the status: 200 and 204 give 2, 404 gives 4. A
        // missing or non-numeric outcome counts as 0 and fails as well.
        QVERIFY2(attempt.value(QLatin1String("outcome")).toInt() / 100 == 2, line.constData());
        ++bySink[attempt.value(QLatin1String("sink")).toString()];
    }
    // The per-sink counts show that the 21 attempts are spread evenly; the total alone would not.
    // A sink that is absent from the log counts as 0.
    QCOMPARE(bySink.value(QStringLiteral("ua")), 7);
    QCOMPARE(bySink.value(QStringLiteral("ga4")), 7);
    QCOMPARE(bySink.value(QStringLiteral("bigdata")), 7);
}

// --dashboard: after the session the service keeps running with its store
// and the dashboard over it, takes further reports, and stops on Ctrl+C.
void tst_Demo::keepServing()
{
    QProcess demo;
    demo.start(QStringLiteral(QRA_DEMO), {QStringLiteral("--dashboard")});
    // Collects everything the demo prints. The polling checks below evaluate their expression
    // repeatedly, and each time it appends only what is new, so no text is lost or doubled.
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += demo.readAllStandardOutput()).contains("\n  Collector: "),
                             60000);
    // The collector's line may have been read only in part. Waiting for its closing bracket and
    // newline makes sure that the addresses are complete before they are parsed.
    QTRY_VERIFY_WITH_TIMEOUT((output += demo.readAllStandardOutput()).endsWith(")\n"), 5000);
    // Printing the addresses is not enough; the process must still be there to serve them.
    QVERIFY2(demo.state() == QProcess::Running, output.constData());
    const QString text = QString::fromUtf8(output);
    // The ports are not known beforehand, so they are taken from the output. The captured
    // dashboard address includes its final slash, which the paths appended below rely on, while
    // the collector address is captured without one.
    const QRegularExpressionMatch dashboard
        = QRegularExpression(QStringLiteral("\n  Dashboard: (http://127\\.0\\.0\\.1:\\d+/)\n"))
              .match(text);
    const QRegularExpressionMatch collector
        = QRegularExpression(QStringLiteral("\n  Collector: (http://127\\.0\\.0\\.1:\\d+) "))
              .match(text);
    QVERIFY2(dashboard.hasMatch() && collector.hasMatch(), output.constData());
    QVERIFY2(text.contains(QStringLiteral("\n  Store:     sqlite:")), output.constData());

    const QUrl summary(dashboard.captured(1) + QStringLiteral("api/summary"));
    // Asks the service anew on each call, so the same function can be polled until the count
    // changes.
    const auto events = [&] {
        return QJsonDocument::fromJson(loopbackGet(summary))
            .object()
            .value(QLatin1String("events"));
    };
    // The default of -1 keeps a failed or malformed answer apart from a store that really holds 0
    // events.
    QCOMPARE(events().toInt(-1), 7);
    QVERIFY(!loopbackGet(QUrl(dashboard.captured(1))).isEmpty()); // the page

    // A second session sent to the running service lands in the same store.
    QProcess second;
    // This is a default session too, so its 7 events bring the store from 7 to 14. The address
    // after --collector makes it report to the first process instead of an embedded collector.
    second.start(QStringLiteral(QRA_DEMO), {QStringLiteral("--collector"), collector.captured(1)});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 0);
    // Polls for up to 5 seconds, so the count does not have to be right the moment the second
    // process ends.
    QTRY_COMPARE_WITH_TIMEOUT(events().toInt(-1), 14, 5000);

    ::kill(pid_t(demo.processId()), SIGINT);
    // A process that does not handle SIGINT is ended by the signal, which QProcess reports as a
    // crash. The normal exit with status 0 and the final "Stopped." line together show that the
    // demo caught the signal and shut down in order.
    QVERIFY(demo.waitForFinished(10000));
    output += demo.readAllStandardOutput();
    const QByteArray errors = demo.readAllStandardError();
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0,
             QByteArray(errors + output).constData());
    QVERIFY2(output.endsWith("Stopped.\n"), output.constData());
}

// The test process needs no display of its own, because whatever platform a row asks for is
// started in the child process.
QTEST_GUILESS_MAIN(tst_Demo)
#include "tst_demo.moc"
