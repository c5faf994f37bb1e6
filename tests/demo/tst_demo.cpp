// The demo host as a newcomer runs it: it must end with status 0 and show
// what each sink received.
#include <QtCore/QProcess>
#include <QtTest/QtTest>

class tst_Demo : public QObject
{
    Q_OBJECT
private slots:
    void session_data();
    void session();
    void badOption();
};

void tst_Demo::session_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("lines"); // each must appear in the output
    const auto expected = [](int requests) {
        const QString n = QString::number(requests);
        return QStringList {
            QStringLiteral("Launch classification: first start after an installation (1)"),
            QStringLiteral("== Universal Analytics hits (%1) ==").arg(n),
            QStringLiteral("ec=Export ea=ExportAs el=pdf_a4 cd1=trial cd2=linux"),
            QStringLiteral("== GA4 requests (%1) ==").arg(n),
            QStringLiteral("ep.zu_label2 = a4"),
            QStringLiteral("== Big-data documents (%1) ==").arg(n),
            QStringLiteral("\"cross_end_id\": \"demo-cross-end-7\""),
            QStringLiteral("The plug-in opens the page https://example.org/qra-demo/welcome"),
            QStringLiteral("dataReport(Document/Save, sync): "),
            QStringLiteral("Arrived: %1 of %1 UA hits, %1 of %1 GA4 requests, %1 of %1 "
                           "big-data documents.")
                .arg(n)};
    };
    QTest::newRow("default session") << QStringList() << expected(7);
    QTest::newRow("ad-hoc event") << QStringList {QStringLiteral("--event"),
                                                  QStringLiteral("Tools,Measure,ruler,cm")}
                                  << expected(8)
            + QStringList {QStringLiteral("ec=Tools ea=Measure el=ruler_cm")};
}

void tst_Demo::session()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, lines);
    QProcess demo;
    demo.start(QStringLiteral(QRA_DEMO), arguments);
    QVERIFY(demo.waitForFinished(60000));
    const QString output = QString::fromUtf8(demo.readAllStandardOutput());
    const QString errors = QString::fromUtf8(demo.readAllStandardError());
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0,
             qPrintable(errors + output));
    for (const QString &line : lines)
        QVERIFY2(output.contains(line), qPrintable(line + QLatin1String("\n---\n") + output));
    // The account and the track id travel in the documents, never in a log.
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
}

void tst_Demo::badOption()
{
    QProcess demo;
    demo.start(QStringLiteral(QRA_DEMO),
               {QStringLiteral("--event"), QStringLiteral("OnlyCategory")});
    QVERIFY(demo.waitForFinished(30000));
    QCOMPARE(demo.exitCode(), 2);
    QVERIFY(demo.readAllStandardError().contains("--event needs"));
}

QTEST_GUILESS_MAIN(tst_Demo)
#include "tst_demo.moc"
