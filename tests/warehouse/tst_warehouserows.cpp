// What a stored document becomes on its way to the warehouse: its
// JSONEachRow line and its day.
#include "qrawarehouserows.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtTest/QtTest>

// Qt Test runs each test slot once per row of the _data slot of the same name. The two pairs check
// different things: jsonLine() reads the produced line back with Qt's own JSON parser, while
// dayOf() compares the day arithmetic with QDateTime.
class TestWarehouseRows : public QObject
{
    Q_OBJECT

private slots:
    void jsonLine_data();
    void jsonLine();
    void dayOf_data();
    void dayOf();
};

void TestWarehouseRows::jsonLine_data()
{
    QTest::addColumn<QString>("text"); // as pid and raw
    QTest::addColumn<QVariant>("funcStep");
    QTest::addColumn<QString>("key"); // empty: the fallback key is used

    QTest::newRow("plain") << "account-7" << QVariant(2) << "k1";
    QTest::newRow("quotes and backslashes") << "a \"b\" \\c\\ \"" << QVariant(-1) << "k\"2";
    QTest::newRow("control characters")
        << QStringLiteral("line\nfeed\ttab\rreturn\u0001\u001f\u007f end") << QVariant() << "k3";
    // U+1F600 lies outside the basic plane, so the QString holds it as a surrogate pair that must
    // become one character in the UTF-8 line, not two halves.
    QTest::newRow("beyond ASCII") << QStringLiteral("\u00e9\u4e2d \U0001F600 /") << QVariant(0)
                                  << "k4";
    // The smallest 64-bit integer has no positive counterpart, so a formatter that negates first
    // and prints digits afterwards would overflow on it.
    QTest::newRow("empty text, no key") << "" << QVariant(std::numeric_limits<qint64>::min()) << "";
    QTest::newRow("only escapes") << QStringLiteral("\u0002\u0002\"\"\\\\\n\n") << QVariant() << "";
}

// Every value comes back from the line as it went in; NULLs as null.
void TestWarehouseRows::jsonLine()
{
    QFETCH(QString, text);
    QFETCH(QVariant, funcStep);
    QFETCH(QString, key);
    const QStringList columns = QraWarehouseRows::localColumns();
    QCOMPARE(columns.size(), QraWarehouseRows::CellCount);
    // Cells not filled below stay invalid QVariants and have to arrive as JSON null; the check on
    // email stands for them.
    QVector<QVariant> values(columns.size());
    const qint64 firstAttempt
        = QDateTime::fromString(QStringLiteral("2026-12-31T23:59:59.999Z"), Qt::ISODateWithMs)
              .toMSecsSinceEpoch();
    values[columns.indexOf(QStringLiteral("idempotency_key"))] = key;
    // Five milliseconds later is already 2027-01-01T00:00:00.004Z. The day expected below is
    // 2026-12-31, so it can only come from the first attempt, not from the time of receipt.
    values[columns.indexOf(QStringLiteral("received_ms"))] = firstAttempt + 5;
    values[columns.indexOf(QStringLiteral("first_attempt_ms"))] = firstAttempt;
    values[columns.indexOf(QStringLiteral("pid"))] = text;
    values[columns.indexOf(QStringLiteral("raw"))] = text;
    values[columns.indexOf(QStringLiteral("func_step"))] = funcStep;

    const QByteArray line = QraWarehouseRows::jsonLine(values, QStringLiteral("fallback-1"));
    // JSONEachRow puts one object on a line, so a newline within a value has to be escaped.
    QVERIFY(!line.contains('\n'));
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
    // One member more than the columns: the derived day.
    QCOMPARE(object.size(), columns.size() + 1);
    QCOMPARE(object.value(QLatin1String("idempotency_key")).toString(),
             key.isEmpty() ? QStringLiteral("fallback-1") : key);
    QCOMPARE(object.value(QLatin1String("pid")).toString(), text);
    QCOMPARE(object.value(QLatin1String("raw")).toString(), text);
    QCOMPARE(object.value(QLatin1String("day")).toString(), QStringLiteral("2026-12-31"));
    // The numbers as text: a double holds no 64-bit integer exactly.
    const QByteArray step
        = funcStep.isNull() ? QByteArray("null") : QByteArray::number(funcStep.toLongLong());
    // The comma ends the number, so that an expected 2 does not match the start of 20.
    QVERIFY2(line.contains("\"func_step\":" + step + ','), line.constData());
    QVERIFY(line.contains("\"first_attempt_ms\":" + QByteArray::number(firstAttempt) + ','));
    QVERIFY(object.value(QLatin1String("email")).isNull());
    // The key must come back unescaped: for k"2 the line holds k\"2, and keyOfLine() has to undo
    // that.
    QCOMPARE(QraWarehouseRows::keyOfLine(line),
             object.value(QLatin1String("idempotency_key")).toString());
}

void TestWarehouseRows::dayOf_data()
{
    QTest::addColumn<QString>("time");

    QTest::newRow("the epoch") << "1970-01-01T00:00:00.000Z";
    // This is -1 ms. Division that truncates towards zero would put it in day 0, 1970-01-01; it
    // has to round down to day -1.
    QTest::newRow("a millisecond before it") << "1969-12-31T23:59:59.999Z";
    QTest::newRow("a leap day's last millisecond") << "2024-02-29T23:59:59.999Z";
    QTest::newRow("after a century's leap day") << "2000-03-01T00:00:00.000Z";
    // 2100 is divisible by 100 but not by 400, so 28 February is followed directly by 1 March;
    // 2000 in the row above does have a 29th.
    QTest::newRow("a century without one") << "2100-03-01T00:00:00.000Z";
    QTest::newRow("before the epoch, a leap year") << "1968-02-29T12:00:00.000Z";
    QTest::newRow("the new year") << "2027-01-01T00:00:00.000Z";
    QTest::newRow("far ahead") << "9999-12-31T23:59:59.999Z";
}

// As Qt's own calendar has it, without using it: it is set up lazily and not
// safely from several threads at once.
void TestWarehouseRows::dayOf()
{
    QFETCH(QString, time);
    const QDateTime utc = QDateTime::fromString(time, Qt::ISODateWithMs);
    QVERIFY(utc.isValid());
    QCOMPARE(QraWarehouseRows::dayOf(utc.toMSecsSinceEpoch()), utc.date().toString(Qt::ISODate));
    QCOMPARE(QraWarehouseRows::dayBytesOf(utc.toMSecsSinceEpoch()),
             utc.date().toString(Qt::ISODate).toLatin1());
}

QTEST_GUILESS_MAIN(TestWarehouseRows)
#include "tst_warehouserows.moc"
