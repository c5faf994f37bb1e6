/*
 * Checks qraIsNewerVersion against a table of version pairs. The data slot fills three typed
 * columns, and QtTest then runs the test slot once for each row, which fetches the values by the
 * same column names. An equal pair expects false, so "newer" means strictly newer.
 */
#include "qraversion.h"

#include <QtTest/QtTest>

class tst_QraVersion : public QObject
{
    Q_OBJECT

private slots:
    void isNewerVersion_data();
    void isNewerVersion();
};

void tst_QraVersion::isNewerVersion_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("newer");

    // Takes plain Latin-1 literals and turns them into the QString values that the columns were
    // declared with.
    auto row = [](const char *name, const char *current, const char *stored, bool newer) {
        QTest::newRow(name) << QString::fromLatin1(current) << QString::fromLatin1(stored) << newer;
    };
    row("same version", "1.2.3", "1.2.3", false);
    row("third part higher", "1.2.4", "1.2.3", true);
    row("third part lower", "1.2.3", "1.2.4", false);
    row("missing fourth part counts 0", "1.2.3.0", "1.2.3", false);
    row("missing fourth part counts 0, other way", "1.2.3", "1.2.3.0", false);
    row("fourth part decides", "1.2.3.1", "1.2.3", true);
    row("numbers, not texts: 1.10 over 1.9", "1.10", "1.9", true);
    row("older major: 1.9.9 under 2.0", "1.9.9", "2.0", false);
    row("fifth part ignored", "1.2.3.4.10", "1.2.3.4.9", false);
    row("fifth part ignored, fourth decides", "1.2.3.5.0", "1.2.3.4.99", true);
    row("0-beta counts 0", "1.0-beta", "1.0", false);
    row("stored not a version", "1.0", "not a version", true);
    // Text without a number behaves like version 0: it loses to 1.0 and is not newer than another
    // empty text.
    row("current not a version", "not a version", "1.0", false);
    row("empty current", "", "1.0", false);
    row("empty stored", "1.0", "", true);
    row("both empty", "", "", false);
    row("empty middle part counts 0", "1..2", "1.0.2", false);
    row("empty middle part, third decides", "1..2", "1.0.1", true);
    // 99999999999 is over 2147483647, the greatest int, so the part reads as 0, and 0 is not newer
    // than 1.
    row("part beyond int range counts 0", "99999999999", "1", false);
    row("leading zeros", "1.02", "1.1", true);

    // Long inputs stay bounded: only the first four parts are ever looked at.
    const QString dots(10000, QLatin1Char('.'));
    QTest::newRow("10,000 dots against 0.0.0.1") << dots << QStringLiteral("0.0.0.1") << false;
    QTest::newRow("2 and 10,000 dots against 1.9")
        << QString(QLatin1Char('2') + dots) << QStringLiteral("1.9") << true;
    // The same pair the other way round: 1.9 against 2.0.0.0.
    QTest::newRow("1.9 against 2 and 10,000 dots")
        << QStringLiteral("1.9") << QString(QLatin1Char('2') + dots) << false;
}

void tst_QraVersion::isNewerVersion()
{
    QFETCH(QString, current);
    QFETCH(QString, stored);
    QFETCH(bool, newer);

    QCOMPARE(qraIsNewerVersion(current, stored), newer);
}

QTEST_APPLESS_MAIN(tst_QraVersion)

#include "tst_qraversion.moc"
