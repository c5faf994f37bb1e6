// qra-audit, the program that prints the transport's audit log.
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

// Both tests run the built program as a child process and judge it by its output and exit code, so
// they share no state.
class TestAudit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void printsReadably();
    void refusesWhatItCannotRead_data();
    void refusesWhatItCannotRead();
};

void TestAudit::printsReadably()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("audit.log"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The request is a JSON document inside a JSON string. The expected output shows its member on
    // a line of its own, so the printer has to parse it a second time.
    file.write(
        R"({"time":"2026-12-23T23:10:00.123Z","sink":"bigdata","endpoint":"https://h:8443/p",)"
        R"("request":"{\"product\":\"Writer\"}","outcome":200,"replay":false,"spool":null})"
        "\n");
    // The value must be decoded after the split at "&": decoded first, R%26D would break into two
    // parameters.
    file.write(
        R"({"time":"2026-12-23T23:10:01.000Z","sink":"ga4","endpoint":"https://g/g/collect",)"
        R"("request":"v=2&tid=G-1&ep.x=R%26D","outcome":"timeout","replay":true,)"
        R"("spool":"spooled"})"
        "\n");
    // The size is passed because the text begins with a null byte, which would end a C string at
    // once.
    file.write(QByteArray("\x00\xff\xfe binary\n", 12));
    file.write(R"({"time":"2026-12-23T23:10:02.000Z","sink":"big)"
               "\n"); // torn by a crash
    // Valid JSON without the needed keys gets a message of its own, unlike the two lines before
    // it.
    file.write(R"({"unrelated":1})"
               "\n");
    file.write(R"({"time":"\u001b[31m","sink":"ua","endpoint":"http://h/collect",)"
               R"("request":"v=1&ec=a+b","outcome":204,"replay":false,"spool":null})"
               "\n");
    // Longer than any line the printer reads whole.
    file.write(R"({"time":"x","sink":"bigdata","request":")");
    // 41 pieces of 1 MiB take the line past the 40 MiB limit without building it whole in memory
    // here.
    const QByteArray filler(1024 * 1024, 'a');
    for (int i = 0; i < 41; ++i)
        file.write(filler);
    file.write("\"}\n");
    // No line end follows, so this also checks that an unterminated last line is printed.
    file.write(R"({"time":"last","sink":"ua","endpoint":"e","request":"t=event","outcome":"dns"})");
    file.close();

    QProcess process;
    process.start(QStringLiteral(QRA_AUDIT_BIN), {path});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    // Skipped lines keep their numbers: 1, 2, 6 and 8 are entries, 3, 4, 5 and 7 are not, hence 4
    // and 4 in the summary.
    const QStringList expected = {
        QStringLiteral("[1] 2026-12-23T23:10:00.123Z bigdata https://h:8443/p -> 200\n"),
        QStringLiteral("      \"product\": \"Writer\"\n"),
        QStringLiteral("[2] 2026-12-23T23:10:01.000Z ga4 https://g/g/collect -> timeout (replay, "
                       "spooled)\n"),
        QStringLiteral("      ep.x = R&D\n"),
        QStringLiteral("[3] (not an audit entry"),
        QStringLiteral("[4] (not an audit entry"),
        QStringLiteral("[5] (an entry without sink or request: skipped)\n"),
        QStringLiteral("[6] \\x1b[31m ua http://h/collect -> 204\n      v = 1\n      ec = a b\n"),
        QStringLiteral("[7] (a line over 40 MiB: skipped)\n"),
        QStringLiteral("[8] last ua e -> dns\n      t = event\n"),
        QStringLiteral("4 entries, 4 lines skipped\n"),
    };
    for (const QString &text : expected)
        QVERIFY2(out.contains(text),
                 qPrintable(text + QStringLiteral(" not in:\n") + out.left(2000)));
    // A raw escape character would let a logged value steer the reader's terminal.
    QVERIFY(!out.contains(QChar(0x1b)));
}

void TestAudit::refusesWhatItCannotRead_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("a missing file") << QStringList {QStringLiteral("/nonexistent/audit.log")};
    QTest::newRow("no file") << QStringList();
    QTest::newRow("two files") << QStringList {QStringLiteral("a"), QStringLiteral("b")};
}

void TestAudit::refusesWhatItCannotRead()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    process.start(QStringLiteral(QRA_AUDIT_BIN), arguments);
    QVERIFY(process.waitForFinished(10000));
    // The exit code means something only after a normal exit, so a crash must not pass for a
    // refusal.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QVERIFY(!process.readAllStandardError().isEmpty());
}

QTEST_GUILESS_MAIN(TestAudit)
#include "tst_audit.moc"
