#include "qrajsonwriter_p.h"
#include "qratextdiff.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtTest/QtTest>

#include <cmath>
#include <initializer_list>
#include <limits>

// The writer against Qt's own: not one byte may differ.
class TestJsonWriter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void strings_data();
    void strings();
    void numbers_data();
    void numbers();
    void integers_data();
    void integers();
    void growsAcrossValues();
};

namespace {
QString units(std::initializer_list<ushort> list)
{
    QString text;
    for (ushort u : list)
        text.append(QChar(u));
    return text;
}

// What Qt writes for one value, without the brackets of the array around it.
QByteArray qtText(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}
} // namespace

void TestJsonWriter::strings_data()
{
    QTest::addColumn<QString>("text");

    QString controls;
    for (ushort u = 0; u < 0x20; ++u)
        controls.append(QChar(u));
    controls += QStringLiteral("\"\\/\x7f");
    QTest::newRow("empty") << QString();
    QTest::newRow("every control char, quote, backslash, slash, DEL") << controls;
    QTest::newRow("NULs inside and at the ends") << units({0, 'a', 0, 0, 'b', 0});
    QTest::newRow("line and paragraph separators") << units({0x2028, 'x', 0x2029});
    QTest::newRow("two- and three-byte limits")
        << units({0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000});
    QTest::newRow("lone high surrogate") << units({'a', 0xd800, 'b'});
    QTest::newRow("lone low surrogate") << units({'a', 0xdfff, 'b'});
    QTest::newRow("high surrogate at the end") << units({'a', 0xdbff});
    QTest::newRow("low surrogate at the start") << units({0xdc00, 'a'});
    QTest::newRow("low before high") << units({0xdc00, 0xd800});
    QTest::newRow("high, then a pair") << units({0xd800, 0xd800, 0xdc00});
    QTest::newRow("lowest and highest pair") << units({0xd800, 0xdc00, 0xdbff, 0xdfff});
    QTest::newRow("noncharacters") << units({0xfdd0, 0xfdef, 0xfffe, 0xffff, 0xd83f, 0xdffe});
    QTest::newRow("emoji with joiner and selector")
        << QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb\xef\xb8\x8f");
    QTest::newRow("non-ASCII after ASCII") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                                " aus K\xc3\xb6ln \"quoted\"");
    QTest::newRow("replacement character") << units({0xfffd});

    QString everyUnit; // all 65,536 code units in order, surrogates alone and paired
    for (uint u = 0; u <= 0xffff; ++u)
        everyUnit.append(QChar(ushort(u)));
    QTest::newRow("every UTF-16 code unit") << everyUnit;

    // Far beyond the first room, so that the writer has to grow mid-text.
    QTest::newRow("1 MiB ASCII") << QString(1 << 20, QLatin1Char('x'));
    QTest::newRow("1 M two-byte") << QString(1 << 20, QChar(0x00e9));
    QTest::newRow("1 M controls") << QString(1 << 20, QChar(0x0001));
    QTest::newRow("512 K lone surrogates") << QString(1 << 19, QChar(0xd800));
    QTest::newRow("ASCII, then escapes")
        << QString(4096, QLatin1Char('a')) + QString(4096, QLatin1Char('"'));
}

// From UTF-16, and for a well-formed text from its UTF-8 too.
void TestJsonWriter::strings()
{
    QFETCH(QString, text);
    const QByteArray expected = qtText(text);

    QraJsonWriter fromUtf16(16);
    fromUtf16.string(text);
    const QByteArray ours = fromUtf16.take();
    QVERIFY2(ours == expected, qPrintable(qraFirstDifference(ours, expected)));

    const QByteArray utf8 = text.toUtf8();
    if (QString::fromUtf8(utf8) != text)
        return; // a lone surrogate has no UTF-8
    QraJsonWriter fromUtf8(16);
    fromUtf8.utf8String(utf8.constData(), utf8.size());
    const QByteArray fromBytes = fromUtf8.take();
    QVERIFY2(fromBytes == expected, qPrintable(qraFirstDifference(fromBytes, expected)));

    // In room the caller made, at its bound exactly.
    QByteArray room(int(QraJsonWriter::maxUtf8String(utf8.size())), '\0');
    const char *const end
        = QraJsonWriter::writeUtf8String(room.data(), utf8.constData(), utf8.size());
    QVERIFY(end <= room.constData() + room.size());
    room.truncate(int(end - room.constData()));
    QVERIFY2(room == expected, qPrintable(qraFirstDifference(room, expected)));
}

void TestJsonWriter::numbers_data()
{
    QTest::addColumn<double>("value");
    const double two53 = 9007199254740992.0;
    const double two64 = 18446744073709551616.0;
    for (double d : {0.0,
                     -0.0,
                     1.0,
                     -1.0,
                     0.1,
                     -2.25,
                     1.0 / 3,
                     2.5e-5,
                     1e-7,
                     123456.789,
                     1e15,
                     1e16,
                     two53 - 1,
                     two53,
                     -two53,
                     two53 + 2,
                     1e19,
                     1.8e19,
                     2e19,
                     1e20,
                     two64 / 2,
                     two64 - 2048,
                     -(two64 - 2048),
                     two64,
                     1e21,
                     1e300,
                     -1e308,
                     5e-324,
                     std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::min(),
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
        QTest::addRow("%.17g", d) << d;
}

void TestJsonWriter::numbers()
{
    QFETCH(double, value);
    QraJsonWriter out(16);
    out.number(value);
    const QByteArray ours = out.take();
    QVERIFY2(ours == qtText(value), qPrintable(qraFirstDifference(ours, qtText(value))));
}

// Integers are written in full; Qt's writer holds them as doubles, so it
// agrees up to 2^53.
void TestJsonWriter::integers_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<bool>("asQt");
    const qint64 two53 = qint64(1) << 53;
    for (qint64 v : {qint64(0), qint64(-1), qint64(9), qint64(10), qint64(-10), two53, -two53})
        QTest::addRow("%lld", v) << v << true;
    for (qint64 v : {two53 + 1, std::numeric_limits<qint64>::max(),
                     std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min() + 1})
        QTest::addRow("%lld", v) << v << false;
}

void TestJsonWriter::integers()
{
    QFETCH(qint64, value);
    QFETCH(bool, asQt);
    QraJsonWriter out(1);
    out.integer(value);
    const QByteArray text = out.take();
    QCOMPARE(text, QByteArray::number(value));
    char room[QraJsonWriter::MaxInteger];
    QCOMPARE(QByteArray(room, int(QraJsonWriter::writeInteger(room, value) - room)), text);
    if (asQt)
        QCOMPARE(text, qtText(double(value)));
}

// Many small values into a writer with almost no room: every kind of call
// has to find room of its own.
void TestJsonWriter::growsAcrossValues()
{
    QraJsonWriter out(1);
    QJsonArray expected;
    out.put('[');
    for (int i = 0; i < 5000; ++i) {
        if (i > 0)
            out.put(',');
        switch (i % 5) {
        case 0: {
            const QString text = QString::number(i) + QChar(0xd800) + QLatin1Char('\n');
            out.string(text);
            expected.append(text);
            break;
        }
        case 1: {
            const QByteArray utf8 = "\xc3\xa9\t" + QByteArray::number(i);
            out.utf8String(utf8.constData(), utf8.size());
            expected.append(QString::fromUtf8(utf8));
            break;
        }
        case 2:
            out.integer(-i);
            expected.append(-i);
            break;
        case 3:
            out.number(i / 7.0);
            expected.append(i / 7.0);
            break;
        case 4:
            out.put("null");
            expected.append(QJsonValue());
            break;
        }
    }
    out.put(']');
    const QByteArray ours = out.take();
    const QByteArray qt = QJsonDocument(expected).toJson(QJsonDocument::Compact);
    QVERIFY2(ours == qt, qPrintable(qraFirstDifference(ours, qt)));
}

QTEST_GUILESS_MAIN(TestJsonWriter)
#include "tst_jsonwriter.moc"
