// Bad input through QraInterface: enormous and strange records, dimensions
// that are not fragments, special maps holding values of every type, product
// names and versions no product has, a settings store of the wrong types.
// Each has a clear, bounded outcome: the dealers move on to the next record,
// every request is a valid URL and every document valid JSON to a parser
// that is not Qt's, and the texts arrive as the transport boundary carries
// them (UTF-8 up to the first NUL) or, in the big-data document, unchanged.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "pluginhost.h"
#include "qratestenvironment.h"
#include "recordcheck.h"

#include <QtCore/QBitArray>
#include <QtCore/QEasingCurve>
#include <QtCore/QJsonArray>
#include <QtCore/QLineF>
#include <QtCore/QRect>
#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtGui/QKeySequence>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <climits>

namespace {

// These names are compared with what CollectorHost::sinkOf returns for a request, so they have to
// match its spelling exactly.
const QLatin1String Ua("ua");
const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");
// The category of the record that closes a test's traffic. beforeMarker() stops at it, so no
// record under test may use it as its own category.
const QString Marker = QStringLiteral("marker");

// What the collector takes as a request head; a GA4 query near it is refused.
constexpr int CollectorHeadLimit = 60 * 1024;

// A text as it crosses the transport boundary: UTF-8 up to its first NUL.
QString boundary(const QString &text)
{
    // fromUtf8 gets a bare char pointer here and so measures the text up to the first NUL:
    // "before", U+0000, "after" becomes "before". Whatever toUtf8 makes of a lone surrogate is
    // applied to the expected value as well, so the comparison stays fair for those rows.
    return QString::fromUtf8(text.toUtf8().constData());
}

// A GA4 value: percent-encoded whole in the query, NULs and "&" included.
QString ga4Value(const QString &text)
{
    // With the size passed along, a NUL is an ordinary character: "before", U+0000, "after" keeps
    // its 12 characters, where boundary() leaves 6.
    const QByteArray utf8 = text.toUtf8();
    return QString::fromUtf8(utf8.constData(), utf8.size()); // the QByteArray form stops at NUL
}

// `unit` repeated until its UTF-8 form reaches `bytes`.
QString repeated(const QString &unit, int bytes)
{
    // The division rounds up, so the result is never shorter than asked and may overshoot by less
    // than one unit. An emoji plus "ü" takes 4 + 2 = 6 bytes; for 1,048,576 bytes that gives
    // 174,763 repeats, or 1,048,578 bytes. `unit` must not be empty, as its size is the divisor.
    const int unitBytes = unit.toUtf8().size();
    return unit.repeated((bytes + unitBytes - 1) / unitBytes);
}

// Builds a text from raw UTF-16 units. The rows need this for unpaired surrogates, which a string
// literal cannot spell with a universal character name.
QString text16(std::initializer_list<char16_t> units)
{
    QString s;
    for (char16_t u : units)
        s += QChar(u);
    return s;
}

// A missing or differently typed member yields an empty object, so a later comparison fails on an
// empty text instead of crashing. The same holds for document().
QJsonObject params(const CollectorHost::Request &request)
{
    return request.record.value(QLatin1String("params")).toObject();
}

QJsonObject document(const CollectorHost::Request &request)
{
    return request.record.value(QLatin1String("body")).toObject();
}

// Qt's JSON reader, which parsed the body for the collector, drops a U+FEFF
// that opens a string; the document itself keeps it (see hasRawMember).
QString asReadByQt(const QString &text)
{
    // Strips one U+FEFF and only at the start; the same character further on in the text is
    // expected to survive the reader.
    return text.startsWith(QChar(0xfeff)) ? text.mid(1) : text;
}

// Whether the document's own text holds "key":"value", for values that the
// writer leaves unescaped.
bool hasRawMember(const CollectorHost::Request &request, const QString &key, const QString &value)
{
    // Values that JSON may write as escapes are passed without a search, so for them this function
    // proves nothing and the comparison of parsed values in records() carries the check.
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c == QLatin1Char('"') || c == QLatin1Char('\\')
            || c.isSurrogate())
            return true; // escaped: only the parsed value can tell
    }
    // The search text has no space after the colon, so it relies on the compact form of the
    // document. The closing quote makes it match the whole value: looking for "ab" does not
    // succeed on "abc". An empty value is searched for as "key":"".
    const QString member
        = QLatin1Char('"') + key + QStringLiteral("\":\"") + value + QLatin1Char('"');
    return request.record.value(QLatin1String("rawBody")).toString().contains(member);
}

// The requests of one sink in the order they were read, up to the marker.
QList<CollectorHost::Request> beforeMarker(const CollectorHost &collector, const QString &sink)
{
    // Each sink is read separately because the order is only meaningful within one sink: the
    // marker may reach one of them while another still works on the record under test. Call
    // waitForMarker() first; without a marker the loop returns whatever has arrived so far.
    QList<CollectorHost::Request> found;
    for (const CollectorHost::Request &r : collector.requests()) {
        if (CollectorHost::sinkOf(r.record) != sink)
            continue;
        if (CollectorHost::eventCategory(r.record) == Marker)
            break;
        found.append(r);
    }
    return found;
}

// The name becomes the title of a data row and has to be unique in the list. It points to a string
// literal, so nothing owns or frees it.
struct NamedValue
{
    const char *name;
    QVariant value;
};

// A value of (nearly) every type a QVariant can hold.
QList<NamedValue> everyKindOfValue()
{
    // Each pass wraps the previous value in a new list beside its index: first ["core", 0], then
    // [["core", 0], 1], up to index 63 on the outside.
    QVariant nested = QStringLiteral("core");
    for (int i = 0; i < 64; ++i)
        nested = QVariantList {nested, i};
    // QImage's constructor leaves the pixels uninitialised, so fill() gives them a defined value
    // before the image is copied around.
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    // initTestCase() spreads these values over the filler map by index and specialMaps_data()
    // makes one row of each. The text with the id separator is there because it splits into two
    // ids, UA-T and G-T, when it stands as "tid". The byte array needs its explicit length of 9,
    // as a NUL sits in its middle.
    return {
        {"invalid", QVariant()},
        {"null pointer", QVariant::fromValue(nullptr)},
        {"true", true},
        {"false", false},
        {"zero", 0},
        {"int minimum", INT_MIN},
        {"uint maximum", UINT_MAX},
        {"qlonglong minimum", qlonglong(LLONG_MIN)},
        {"qulonglong maximum", qulonglong(ULLONG_MAX)},
        {"NaN", qQNaN()},
        {"infinity", qInf()},
        {"negative zero", -0.0},
        {"huge double", 1.7e308},
        {"float", 0.1f},
        {"char", QChar(0x263A)},
        {"char U+0000", QChar(0)},
        {"text true", QStringLiteral("true")},
        {"text holding the id separator", QStringLiteral("UA-T*Morvik*G-T")},
        {"1 MiB text", repeated(QStringLiteral("x"), 1 << 20)},
        {"bytes that are not UTF-8", QByteArray("\xff\xfe\0\x80 tail", 9)},
        {"list of one text", QStringList {QStringLiteral("one")}},
        {"list of two texts", QStringList {QStringLiteral("one"), QStringLiteral("two")}},
        {"list nested 64 deep", nested},
        {"map", QVariantMap {{QStringLiteral("tid"), QStringLiteral("inner")}}},
        {"hash", QVariantHash {{QStringLiteral("sendIt"), true}}},
        {"date", QDate(2024, 2, 29)},
        {"time", QTime(23, 59, 59, 999)},
        {"date and time", QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC)},
        {"url", QUrl(QStringLiteral("https://example.invalid/a?b=c&d#e"))},
        {"uuid", QUuid(QStringLiteral("{67c8770b-44f1-410a-ab9a-f9b5446f13ee}"))},
        {"locale", QLocale(QLocale::Arabic, QLocale::Egypt)},
        {"regular expression", QRegularExpression(QStringLiteral("[a-z]+"))},
        {"bit array", QBitArray(9, true)},
        {"rect", QRect(1, 2, 3, 4)},
        {"size", QSizeF(1.5, -2)},
        {"point", QPoint(-1, 1)},
        {"line", QLineF(0, 0, 1, 1)},
        {"easing curve", QEasingCurve(QEasingCurve::InOutQuad)},
        {"JSON value", QJsonValue(QStringLiteral("jv"))},
        {"JSON object", QJsonObject {{QStringLiteral("a"), 1}}},
        {"JSON array", QJsonArray {1, QStringLiteral("a")}},
        {"JSON document", QJsonDocument(QJsonArray {true})},
        {"model index", QModelIndex()},
        {"color", QColor(Qt::red)},
        {"font", QFont(QStringLiteral("Sans"), 9)},
        {"key sequence", QKeySequence(QStringLiteral("Ctrl+S"))},
        {"image", image},
        {"the record type", QVariant::fromValue(QraBag())},
        {"object pointer", QVariant::fromValue(static_cast<QObject *>(nullptr))},
        {"void pointer", QVariant::fromValue(static_cast<void *>(nullptr))},
    };
}

} // namespace

// Qt Test runs initTestCase() once, and init() and cleanup() around each data row. A row therefore
// starts with a cleared store and no plug-in instance, while the plug-in host and the filler map
// are shared by all rows. The private helpers are not slots, so that they are not run as tests.
class tst_E2eBadInput : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void records_data();
    void records();
    void productIdentity_data();
    void productIdentity();
    void specialMaps_data();
    void specialMaps();
    void loneSurrogatesStored();
    void settingsStore_data();
    void settingsStore();

private:
    // Returns null when either the collector or the plug-in could not be started. Callers print
    // both error strings, since the null does not tell which one failed.
    QraInterface *start(CollectorHost &collector, const QString &product = QStringLiteral("Bad"),
                        const QString &version = QStringLiteral("1.0"));
    void waitForMarker(const CollectorHost &collector, bool ga4 = true);

    PluginHost mHost;
    // Built once and then only copied: specialMaps() adds the keys that count to its own copies.
    QVariantMap mFiller;
};

void tst_E2eBadInput::initTestCase()
{
    E2e::clearTransportEnvironment();
    // Ten thousand entries of every type, some with names close to the keys
    // that count.
    const QList<NamedValue> values = everyKindOfValue();
    // The list has 50 kinds of value, so each is stored 200 times; the 1 MiB text, at index 18, is
    // under "filler 18", "filler 68" and so on. Implicit sharing lets those entries use one
    // buffer, which keeps the map affordable.
    for (int i = 0; i < 10000; ++i)
        mFiller.insert(QStringLiteral("filler %1").arg(i), values.at(i % values.size()).value);
    // QVariantMap tells these keys from "tid" and "sendIt", so they can stand beside them. If a
    // lookup ignored case or trimmed spaces, a WRONG id or a false flag would take effect, and the
    // ids and document counts compared in specialMaps() would show it.
    mFiller.insert(QStringLiteral("TID"), QStringLiteral("UA-WRONG*Morvik*G-WRONG"));
    mFiller.insert(QStringLiteral("tid "), QStringLiteral("G-WRONG"));
    mFiller.insert(QStringLiteral("sendit"), false);
    mFiller.insert(QString(), QStringLiteral("empty key"));
    mFiller.insert(QString(1024, QLatin1Char('k')), QStringLiteral("long key"));
}

void tst_E2eBadInput::init()
{
    // productIdentity() expects its first start to be an install, which holds only if no version
    // is stored from an earlier row; settingsStore() likewise relies on finding just what it wrote
    // itself.
    qraClearTestStore();
}

void tst_E2eBadInput::cleanup()
{
    // Qt Test calls this after a failed row too, so the early returns in the tests need no
    // clean-up of their own. The instance is deleted before the environment changes.
    mHost.destroy();
    E2e::clearTransportEnvironment();
}

QraInterface *tst_E2eBadInput::start(CollectorHost &collector, const QString &product,
                                     const QString &version)
{
    // The order matters: the URLs need a running collector, and the environment has to name them
    // before init(), which is when the transport reads it. Endpoints set later would not reach
    // this instance.
    if (!collector.start())
        return nullptr;
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    QraInterface *qra = mHost.create();
    if (qra)
        qra->init(QStringLiteral("UA-B"), QStringLiteral("G-B"), product, version, QUrl(), QUrl());
    return qra;
}

// The marker follows the record under test into both dealers' threads: once
// it is in, the record before it has been sent or given up.
void tst_E2eBadInput::waitForMarker(const CollectorHost &collector, bool ga4)
{
    // Needs a live instance from create(). The counts below must be exactly 1, so this can be
    // called once per collector. On a timeout the QTRY macros return from this function alone,
    // which is why callers ask QTest::currentTestFailed() afterwards.
    mHost.qra()->dataReport(E2e::record(Marker), false);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ua, Marker), 1, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, Marker), 1, E2e::WaitMs);
    if (ga4)
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, Marker), 1, E2e::WaitMs);
}

void tst_E2eBadInput::records_data()
{
    QTest::addColumn<QraBag>("record");

    // Puts one text into every text field at once, so a row covers each path the text can take. It
    // stands twice in the labels, so that joining and numbering them is exercised too.
    const auto everywhere = [](const QString &text) {
        QraBag bag;
        bag.eventType = text;
        bag.pid = text;
        bag.account = text;
        bag.category = text;
        bag.action = text;
        bag.labels = QStringList {text, text};
        bag.dimension = text;
        bag.keyPoint = text;
        bag.coreFuncName = text;
        bag.funcStep = 1;
        return bag;
    };
    // U+0000 is left out because it cuts a text short at the transport boundary and so has a row
    // of its own. The four units added below are line breaks or controls to some readers, though
    // JSON does not require them to be escaped.
    QString controls;
    for (char16_t c = 1; c < 0x20; ++c)
        controls += QChar(c);
    controls += text16({0x7f, 0x85, 0x2028, 0x2029});

    // These characters lie mostly outside the basic plane, so each takes a surrogate pair in a
    // QString and four bytes in UTF-8; some are joined by U+200D into one visible sign.
    QTest::newRow("emoji") << everywhere(QString::fromUtf8(
        "\xf0\x9f\x98\x80 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91"
        "\xa7 \xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88"));
    QTest::newRow("right-to-left")
        << everywhere(text16({0x202e, 0x0639, 0x0631, 0x0628, 0x064a, ' ', 0x05e2, 0x05d1, 0x05e8,
                              0x05d9, 0x05ea, 0x202c, 0x200f}));
    QTest::newRow("combining marks")
        << everywhere(text16({'Z', 0x0351, 0x0362, 0x0334, 'a', 0x0300, 0x0301, 0x0302, 0x0303, 'l',
                              0x20dd, 'g', 0x0489, 'o'}));
    QTest::newRow("control characters") << everywhere(controls);
    // The sinks differ on this row: the UA hit is expected to carry "before", while the GA4 query
    // and the big-data document keep the whole text.
    QTest::newRow("U+0000") << everywhere(QStringLiteral("before") + QChar(0)
                                          + QStringLiteral("after"));
    QTest::newRow("lone high surrogate") << everywhere(text16({'a', 0xd800, 'b'}));
    QTest::newRow("lone low surrogate") << everywhere(text16({'a', 0xdc00, 'b'}));
    QTest::newRow("surrogates the wrong way round") << everywhere(text16({0xdc00, 0xd800}));
    // The last two units are a valid pair, U+10FFFF, the highest code point and itself a
    // noncharacter.
    QTest::newRow("noncharacters and byte order mark")
        << everywhere(text16({0xfeff, 0xfffe, 0xffff, 0xdbff, 0xdfff}));
    // "%1" and "%2" would be replaced if a text went through QString::arg as a pattern, "%41"
    // would turn into "A" if it were decoded once too often, and "%zz" is no valid percent escape.
    QTest::newRow("URL, JSON and placeholder syntax")
        << everywhere(QStringLiteral("&=?#%+ \"\\/<>{}|^`'%1%2%zz%41\t;"));
    // The labels are two empty texts here, not an empty list, so the document still has to hold
    // event_label1 and event_label2. The empty event type is expected to arrive as "event".
    QTest::newRow("nothing at all") << everywhere(QString());

    QraBag bigLabel = E2e::record(QStringLiteral("big label"));
    bigLabel.labels = QStringList {repeated(QStringLiteral("a"), 1 << 20)};
    QTest::newRow("1 MiB label") << bigLabel;
    bigLabel.labels
        = QStringList {repeated(QString::fromUtf8("\xf0\x9f\x98\x80\xc3\xbc"), 1 << 20)};
    QTest::newRow("1 MiB label of multibyte text") << bigLabel;

    // The label names alone put this row and the next beyond the GA4 limit: records() counts 19
    // bytes for each, so 10,000 labels come to at least 190,000 bytes against 61,440, even when
    // all of them are empty.
    QraBag manyLabels = E2e::record(QStringLiteral("many labels"));
    manyLabels.labels.clear();
    for (int i = 1; i <= 10000; ++i)
        manyLabels.labels.append(QStringLiteral("label%1").arg(i));
    QTest::newRow("10,000 labels") << manyLabels;
    manyLabels.labels = QStringList();
    for (int i = 0; i < 10000; ++i)
        manyLabels.labels.append(QString());
    QTest::newRow("10,000 empty labels") << manyLabels;

    // Both ends of the int range fit exactly into the double that a JSON number is read as, so
    // records() can compare them without rounding.
    QraBag step = E2e::record(QStringLiteral("step"));
    step.funcStep = INT_MAX;
    QTest::newRow("step at the int maximum") << step;
    step.funcStep = INT_MIN;
    QTest::newRow("step at the int minimum") << step;

    // records() does not compare the dimension itself. What these rows ask for is one hit at each
    // sink and a request that the outside parser accepts, however malformed the fragment is.
    const char *const dimensions[] = {
        "plain words, not a fragment", "cd1=no-ampersand", "&&&===&&", "&cd",
        "&cd1=a&cd1=b&CD2=upper",      "?q=1#fragment",    "%zz%4%",   "&cd1=a b+c&cd2=%41%00",
    };
    for (const char *dimension : dimensions) {
        QraBag bag = E2e::record(QStringLiteral("dimension"));
        bag.dimension = QString::fromLatin1(dimension);
        // The dimension is passed as an argument to the format, so its own percent signs are not
        // taken as format directives.
        QTest::addRow("dimension %s", dimension) << bag;
    }
    QraBag bag = E2e::record(QStringLiteral("dimension"));
    // The loop adds 88,890 bytes: five fixed characters for each parameter plus 38,890 digits.
    // That is above the GA4 limit, so no GA4 hit is expected for this row.
    for (int i = 0; i < 10000; ++i)
        bag.dimension += QStringLiteral("&cd%1=v").arg(i);
    QTest::newRow("dimension of 10,000 parameters") << bag;
}

void tst_E2eBadInput::records()
{
    QFETCH(QraBag, record);
    CollectorHost collector;
    QraInterface *qra = start(collector);
    QVERIFY2(qra, qPrintable(collector.errorString() + mHost.errorString()));

    qra->dataReport(record, false);
    waitForMarker(collector);
    // A failed QTRY has left waitForMarker() but not this function. Going on would call first() on
    // lists that may be empty.
    if (QTest::currentTestFailed())
        return;

    const QList<CollectorHost::Request> uaHits = beforeMarker(collector, Ua);
    const QList<CollectorHost::Request> ga4Hits = beforeMarker(collector, Ga4);
    const QList<CollectorHost::Request> documents = beforeMarker(collector, BigData);
    // Exactly one, not at least one: a record sent twice fails here as well.
    QCOMPARE(uaHits.size(), 1);
    QCOMPARE(documents.size(), 1);
    for (const CollectorHost::Request &r : collector.requests())
        QCOMPARE(r.record.value(QLatin1String("status")).toInt(), 204);

    // The big-data document carries every text unchanged.
    const QJsonObject doc = document(documents.first());
    const QJsonObject actions = doc.value(QLatin1String("actions")).toObject();
    QCOMPARE(actions.value(QLatin1String("event_category")).toString(),
             asReadByQt(record.category));
    QCOMPARE(actions.value(QLatin1String("event_action")).toString(), asReadByQt(record.action));
    QCOMPARE(doc.value(QLatin1String("pid")).toString(), asReadByQt(record.pid));
    QVERIFY(hasRawMember(documents.first(), QStringLiteral("event_category"), record.category));
    QVERIFY(hasRawMember(documents.first(), QStringLiteral("pid"), record.pid));
    // This mirrors the fallback for a record without an event type. Reports made through
    // reportSpecial() differ: specialMaps() expects their type to stay empty.
    const QString expectedType
        = record.eventType.isEmpty() ? QStringLiteral("event") : record.eventType;
    QCOMPARE(actions.value(QLatin1String("event_type")).toString(), asReadByQt(expectedType));
    QCOMPARE(actions.value(QLatin1String("func_step")).toInt(), record.funcStep);
    for (int i = 0; i < record.labels.size(); ++i) {
        const QJsonValue label = actions.value(QStringLiteral("event_label%1").arg(i + 1));
        QVERIFY2(label.isString() && label.toString() == asReadByQt(record.labels.at(i)),
                 qPrintable(QStringLiteral("label %1").arg(i + 1)));
    }
    // Four of the six fixed members are compared by name above; the total catches one that is
    // missing or stray. A record with two labels gives 8, the one with 10,000 labels gives 10,006.
    QCOMPARE(actions.size(), 6 + record.labels.size());

    // The UA hit carries each text as the boundary hands it over.
    const QJsonObject ua = params(uaHits.first());
    QCOMPARE(ua.value(QLatin1String("ec")).toString(), boundary(record.category));
    QCOMPARE(ua.value(QLatin1String("ea")).toString(), boundary(record.action));
    // The boundary applies after the labels are joined with "_", not to each one. For two labels
    // of "before", U+0000, "after" the expected text is therefore "before", not "before_before".
    // Rows with an empty label are left out of this comparison.
    if (!record.labels.contains(QString()))
        QCOMPARE(ua.value(QLatin1String("el")).toString(),
                 boundary(record.labels.join(QLatin1Char('_'))));

    // A GA4 query the size of a large record is more than servers take in a
    // request head: the collector refuses it, and it is not tried again.
    qsizetype querySize = 0;
    // An estimate: percent-encoding, the pid and the account are not counted. It suffices because
    // the rows lie far from the limit. The control characters come to 5 × 40 + 2 × (40 + 19) = 318
    // bytes, while the smallest of the large rows has over 88,000. A new row near 61,440 would
    // need an exact sum.
    for (const QString &text : QStringList {record.category, record.action, record.dimension,
                                            record.keyPoint, record.coreFuncName})
        querySize += text.toUtf8().size();
    for (const QString &label : record.labels)
        querySize += label.toUtf8().size() + int(sizeof("&ep.zu_label00000="));
    if (querySize > CollectorHeadLimit) {
        QCOMPARE(ga4Hits.size(), 0);
    } else {
        QCOMPARE(ga4Hits.size(), 1);
        const QJsonObject ga4 = params(ga4Hits.first());
        QCOMPARE(ga4.value(QLatin1String("tid")).toString(), QStringLiteral("G-B"));
        QCOMPARE(ga4.value(QLatin1String("ep.zu_category")).toString(), ga4Value(record.category));
    }

    // The rows with lone surrogates pass through this check as well, so in the documents such
    // units must not have been turned into U+FFFD.
    const QString problems
        = checkRecordsExternally(collector.outputFile(), {QStringLiteral("--no-replacement")});
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// Each row is started twice under the same name, first as an install with `version` and then with
// `nextVersion`. Equal versions make the second start an ordinary one; the later rows store an odd
// version and follow it with a plain one to see how the two compare.
void tst_E2eBadInput::productIdentity_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("nextVersion");
    QTest::addColumn<int>("nextEntry"); // what a second start with nextVersion is

    const QString ten = QStringLiteral("10");
    QTest::newRow("emoji name") << QString::fromUtf8("\xf0\x9f\x98\x80 App") << ten << ten
                                << int(EntryIcon);
    QTest::newRow("name with U+0000")
        << (QStringLiteral("Na") + QChar(0) + QStringLiteral("me")) << ten << ten << int(EntryIcon);
    QTest::newRow("name with a lone surrogate")
        << text16({'N', 0xd800, 'e'}) << ten << ten << int(EntryIcon);
    QTest::newRow("name with group separators and INI syntax")
        << QStringLiteral("a/b\\c=d;e,f[g]#h") << ten << ten << int(EntryIcon);
    // At 65,536 bytes this name exceeds the GA4 limit by itself, so the row is checked at the
    // other two sinks only.
    QTest::newRow("name of 64 KiB")
        << QString(65536, QLatin1Char('n')) << ten << ten << int(EntryIcon);
    // An empty stored version reads as never installed.
    QTest::newRow("empty name and version")
        << QString() << QString() << QString() << int(EntryInstall);
    QTest::newRow("version of 10,000 dots")
        << QStringLiteral("DotsApp") << QString(10000, QLatin1Char('.')) << QStringLiteral("1.0")
        << int(EntryUpdate);
    // The expected entries fit a part that is too large for an int counting as 0. "99999999999.1"
    // then ranks as 0.1, and 1.0 is an update; in the next row "1." with 65,536 nines ranks as
    // 1.0, and 1.0 is an ordinary start.
    QTest::newRow("version whose parts overflow")
        << QStringLiteral("BigApp") << QStringLiteral("99999999999.1") << QStringLiteral("1.0")
        << int(EntryUpdate);
    QTest::newRow("version of 64 KiB of digits")
        << QStringLiteral("LongApp") << (QStringLiteral("1.") + QString(65536, QLatin1Char('9')))
        << QStringLiteral("1.0") << int(EntryIcon);
    QTest::newRow("version with negative parts")
        << QStringLiteral("NegApp") << QStringLiteral("-1.-2") << QStringLiteral("0")
        << int(EntryUpdate);
    QTest::newRow("version that is not a number")
        << QStringLiteral("TextApp") << QString::fromUtf8("\xe2\x9a\xa0 beta")
        << QStringLiteral("0.0.0.1") << int(EntryUpdate);
}

void tst_E2eBadInput::productIdentity()
{
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, nextVersion);
    QFETCH(int, nextEntry);

    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    // Decided once, from the first version, for both starts. For the version of 64 KiB the second
    // start's hit would fit, but the first one's never arrives, so a total of 2 could not be
    // reached.
    const bool ga4Fits = name.toUtf8().size() + version.toUtf8().size() < CollectorHeadLimit;

    // Indexed by the value init() returns, so the order must follow EntryIcon, EntryInstall,
    // EntryUpdate. The same holds for the table in settingsStore().
    const char *const entryNames[] = {"icon", "install", "update"};
    // One start of the product: create() deletes the previous instance, init() has to return the
    // expected entry, and one tagged record shows what is reported. expectedCount is the running
    // total of GA4 hits over both starts, not the number for this one. A failed check leaves only
    // the lambda, so the caller looks at currentTestFailed() after each run.
    const auto run = [&](const QString &currentVersion, int expectedEntry, const QString &tag,
                         int expectedCount) {
        QraInterface *qra = mHost.create();
        QVERIFY(qra);
        QCOMPARE(qra->init(QStringLiteral("UA-B"), QStringLiteral("G-B"), name, currentVersion,
                           QUrl(), QUrl()),
                 expectedEntry);
        qra->dataReport(E2e::record(tag), false);
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, tag), 1, E2e::WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ua, tag), 1, E2e::WaitMs);
        // Counted by sink, as the UA hit's texts end at their first NUL
        // across the boundary (the GA4 query's are encoded whole).
        if (ga4Fits)
            QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4), expectedCount, E2e::WaitMs);
        const QJsonObject doc = document(collector.requests(BigData, tag).first());
        QCOMPARE(doc.value(QLatin1String("product")).toString(), name);
        QCOMPARE(doc.value(QLatin1String("product_version")).toString(), currentVersion);
        QCOMPARE(doc.value(QLatin1String("entry")).toString(),
                 QLatin1String(entryNames[expectedEntry]));
        const QJsonObject ua = params(collector.requests(Ua, tag).first());
        QCOMPARE(ua.value(QLatin1String("an")).toString(), boundary(name));
        QCOMPARE(ua.value(QLatin1String("av")).toString(), boundary(currentVersion));
        if (ga4Fits) {
            // The hits of both starts are in the list, in the order they were read, so the last is
            // the current one. The wait above guarantees that it is not empty.
            QList<CollectorHost::Request> ga4Hits;
            for (const CollectorHost::Request &r : collector.requests()) {
                if (CollectorHost::sinkOf(r.record) == Ga4)
                    ga4Hits.append(r);
            }
            QCOMPARE(
                params(ga4Hits.constLast()).value(QLatin1String("ep.zu_productname")).toString(),
                ga4Value(name));
        }
    };
    run(version, EntryInstall, QStringLiteral("first"), 1);
    if (QTest::currentTestFailed())
        return;
    // The version stored under this name is read back by the next start.
    run(nextVersion, nextEntry, QStringLiteral("second"), 2);
    if (QTest::currentTestFailed())
        return;

    const QString problems
        = checkRecordsExternally(collector.outputFile(), {QStringLiteral("--no-replacement")});
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void tst_E2eBadInput::specialMaps_data()
{
    QTest::addColumn<QVariant>("value");
    for (const NamedValue &v : everyKindOfValue())
        QTest::newRow(v.name) << v.value;
}

void tst_E2eBadInput::specialMaps()
{
    QFETCH(QVariant, value);
    CollectorHost collector;
    QraInterface *qra = start(collector);
    QVERIFY2(qra, qPrintable(collector.errorString() + mHost.errorString()));

    // Every text the map gives holds the value; the ids are sound.
    QVariantMap texts = mFiller;
    // These ids split into UA-S and G-S. insert() works on a copy, so mFiller stays as it was for
    // the next row.
    texts.insert(QStringLiteral("tid"), QStringLiteral("UA-S*Morvik*G-S"));
    texts.insert(QStringLiteral("sendGa3"), true);
    texts.insert(QStringLiteral("sendIt"), true);
    for (const char *key :
         {"name", "version", "pid", "category", "action", "label", "dimension", "account"})
        texts.insert(QLatin1String(key), value);
    qra->reportSpecial(texts);

    // The ids and both flags hold the value.
    QVariantMap ids = mFiller;
    // "tid" and both flags now come from the value itself, which decides how many hits this second
    // map causes. Its category is a plain text.
    ids.insert(QStringLiteral("tid"), value);
    ids.insert(QStringLiteral("sendGa3"), value);
    ids.insert(QStringLiteral("sendIt"), value);
    ids.insert(QStringLiteral("category"), QStringLiteral("ids"));
    qra->reportSpecial(ids);

    waitForMarker(collector);
    if (QTest::currentTestFailed())
        return;

    // Texts come from Qt's conversion to text, flags from its conversion to
    // bool; the id text splits into a UA and a GA4 id at the separator.
    const QString asText = value.toString();
    const bool asBool = value.toBool();
    // Exactly one separator gives two parts. Without one, or with several, the whole text is taken
    // as the GA4 id and there is no UA id. "UA-T*Morvik*G-T" converts to true, so it yields UA-T
    // and G-T.
    const QStringList parts = asText.split(QStringLiteral("*Morvik*"));
    const QString gaId = parts.size() == 2 && asBool ? parts.first() : QString();
    const QString ga4Id = parts.size() == 2 ? parts.last() : asText;
    // Eight keys of the first map hold the same text, hence the factor: a text fits while it is
    // shorter than 7,680 bytes.
    const bool textsGa4Fits = asText.toUtf8().size() * 8 < CollectorHeadLimit;

    const QList<CollectorHost::Request> uaHits = beforeMarker(collector, Ua);
    const QList<CollectorHost::Request> ga4Hits = beforeMarker(collector, Ga4);
    const QList<CollectorHost::Request> documents = beforeMarker(collector, BigData);
    // The first map always gives one UA hit, the second adds one if it has a UA id and a true
    // flag. For 0 (text "0", false) the totals are 1 UA hit, 2 GA4 hits and 1 document; for the 1
    // MiB text 1, 0 and 2; for an invalid value 1, 1 and 1.
    QCOMPARE(uaHits.size(), gaId.isEmpty() ? 1 : 2);
    const bool idsGa4 = !ga4Id.isEmpty() && ga4Id.toUtf8().size() < CollectorHeadLimit;
    QCOMPARE(ga4Hits.size(), (textsGa4Fits ? 1 : 0) + (idsGa4 ? 1 : 0));
    QCOMPARE(documents.size(), asBool ? 2 : 1);

    // The maps were reported in the order texts, ids, so the first hit belongs to the texts and,
    // where there are two, the last belongs to the ids.
    const QJsonObject ua = params(uaHits.first());
    QCOMPARE(ua.value(QLatin1String("tid")).toString(), QStringLiteral("UA-S"));
    for (const char *field : {"an", "av", "ec", "ea", "el"})
        QCOMPARE(ua.value(QLatin1String(field)).toString(), boundary(asText));
    if (!gaId.isEmpty())
        QCOMPARE(params(uaHits.last()).value(QLatin1String("tid")).toString(), boundary(gaId));
    if (textsGa4Fits)
        QCOMPARE(params(ga4Hits.first()).value(QLatin1String("tid")).toString(),
                 QStringLiteral("G-S"));

    const QJsonObject doc = document(documents.first());
    const QJsonObject actions = doc.value(QLatin1String("actions")).toObject();
    QCOMPARE(doc.value(QLatin1String("product")).toString(), asText);
    QCOMPARE(doc.value(QLatin1String("pid")).toString(), asText);
    QCOMPARE(actions.value(QLatin1String("event_category")).toString(), asText);
    QCOMPARE(actions.value(QLatin1String("event_label1")).toString(), asText);
    QCOMPARE(actions.value(QLatin1String("event_type")).toString(), QString());
    // The account is filed under "email" when it holds an "@" and under "phone" otherwise, so the
    // member to look in depends on the value.
    const bool isEmail = asText.contains(QLatin1Char('@'));
    QCOMPARE(doc.value(QLatin1String(isEmail ? "email" : "phone")).toString(), asText);

    // Values that are not UTF-8 themselves turn into U+FFFD on the way in.
    const QString problems = checkRecordsExternally(collector.outputFile());
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

// What UTF-8 cannot say reaches the service's store as U+FFFD, which every
// reader of the file takes, not as the bytes of a surrogate.
void tst_E2eBadInput::loneSurrogatesStored()
{
    // Declared before the collector and therefore destroyed after it, so the folder with the
    // database outlasts the object that uses it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString store = dir.filePath(QStringLiteral("store.db"));
    CollectorHost collector(QString(), QString(), QStringLiteral("sqlite:") + store);
    QraInterface *qra = start(collector);
    QVERIFY2(qra, qPrintable(collector.errorString() + mHost.errorString()));
    // Each field has its lone unit in a different place: in the middle of the category, at the
    // start of the action, as the whole pid, and in the label after a complete pair, which has to
    // survive beside it.
    QraBag bag = E2e::record(text16({'a', 0xd800, 'b'}));
    bag.action = text16({0xdbff, 'x'});
    bag.pid = text16({0xdc00});
    bag.labels = QStringList {text16({0xd83d, 0xde00, 0xd83d})};
    qra->dataReport(bag, false);
    waitForMarker(collector);
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(beforeMarker(collector, BigData).size(), 1, E2e::WaitMs);
    QCOMPARE(
        beforeMarker(collector, BigData).first().record.value(QLatin1String("stored")).toString(),
        QStringLiteral("new"));

    QString stored;
    {
        // The inner block ends the life of the connection and its query before removeDatabase() is
        // called; Qt warns about a connection still in use otherwise.
        QSqlDatabase db
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("surrogates"));
        db.setDatabaseName(store);
        QVERIFY(db.open());
        QSqlQuery query(db);
        // hex() shows the bytes as they are stored; reading the text itself would send it through
        // another decoder that could put U+FFFD in on its own. The lowest id is the record under
        // test, since the marker was sent after it.
        QVERIFY(query.exec(QStringLiteral(
            "SELECT hex(category) || '|' || hex(action) || '|' || hex(pid) || '|' || labels "
            "FROM documents ORDER BY id LIMIT 1")));
        QVERIFY(query.next());
        stored = query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("surrogates"));
    QCOMPARE(stored, QStringLiteral("61EFBFBD62|EFBFBD78|EFBFBD|[\"\U0001F600\\ud83d\"]"));
}

void tst_E2eBadInput::settingsStore_data()
{
    QTest::addColumn<QVariant>("version"); // stored under Store_version
    QTest::addColumn<QVariant>("date"); // stored under Store_date
    QTest::addColumn<QByteArray>("file"); // written as the store's file instead
    QTest::addColumn<int>("entry"); // -1: whichever, as long as it is reported
    QTest::addColumn<int>("isNew"); // -1: whichever

    const QDate today = QDate::currentDate();
    const QVariant none;
    const QByteArray typed;
    // settingsStore() starts version 9.9, and the entries are 0 for icon, 1 for install, 2 for
    // update. The number 7 reads as "7", older than 9.9, so it is an update. A list of two, a map
    // or a rect has no text form and counts as never installed; a list of one reads as its element
    // "99", newer than 9.9, so the start is ordinary.
    QTest::newRow("version as a number") << QVariant(7) << none << typed << 2 << 1;
    QTest::newRow("version as a list of two")
        << QVariant(QStringList {QStringLiteral("1"), QStringLiteral("2")}) << none << typed << 1
        << 1;
    QTest::newRow("version as a list of one")
        << QVariant(QStringList {QStringLiteral("99")}) << none << typed << 0 << 1;
    QTest::newRow("version as a map")
        << QVariant(QVariantMap {{QStringLiteral("v"), 1}}) << none << typed << 1 << 1;
    QTest::newRow("version as bytes that are not UTF-8")
        << QVariant(QByteArray("\xff\0garbage", 9)) << none << typed << 2 << 1;
    QTest::newRow("version as a bool") << QVariant(true) << none << typed << 2 << 1;
    QTest::newRow("version as a date") << QVariant(QDate(2030, 1, 1)) << none << typed << 2 << 1;
    QTest::newRow("version as a rect") << QVariant(QRect(1, 2, 3, 4)) << none << typed << 1 << 1;
    QTest::newRow("version as a color") << QVariant(QColor(Qt::blue)) << none << typed << -1 << 1;

    // The same version that settingsStore() starts, so the entry is 0 throughout the date rows and
    // is_new depends on the date alone. A value that converts to today gives 0, and the others
    // give 1, tomorrow's date included.
    const QVariant stored(QStringLiteral("9.9"));
    QTest::newRow("date as text") << stored << QVariant(QStringLiteral("yesterday")) << typed << 0
                                  << 1;
    QTest::newRow("date as a number") << stored << QVariant(20240101) << typed << 0 << 1;
    QTest::newRow("date as today's text")
        << stored << QVariant(today.toString(Qt::ISODate)) << typed << 0 << 0;
    QTest::newRow("date as today with a time")
        << stored << QVariant(QDateTime(today, QTime(12, 0))) << typed << 0 << 0;
    QTest::newRow("date in the future") << stored << QVariant(today.addDays(1)) << typed << 0 << 1;
    QTest::newRow("date as a list")
        << stored << QVariant(QStringList {today.toString(Qt::ISODate)}) << typed << 0 << 1;

    QTest::newRow("file: value of a type nobody knows")
        << none << none
        << QByteArray("[General]\nStore_version=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\vNoSuchType\\0)\n"
                      "Store_date=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\vNoSuchType\\0)\n")
        << 1 << 1;
    QTest::newRow("file: unterminated values")
        << none << none
        << QByteArray("[General]\nStore_version=@ByteArray(9.9\nStore_date=@Variant(\\0\\0\n") << -1
        << 1;
    // The multiplier is odd, so each run of 256 bytes holds every byte value once, line ends and
    // NULs among them. The sequence is the same on each run, which keeps a failure repeatable.
    QByteArray junk;
    for (int i = 0; i < 65536; ++i)
        junk += char((i * 7919) % 256);
    QTest::newRow("file: binary junk") << none << none << junk << -1 << -1;
    QTest::newRow("file: 1 MiB of dots as the version")
        << none << none << "[General]\nStore_version=" + QByteArray(1 << 20, '.') + '\n'
        << 2 << 1;
    // The version is appended after the 100,000 other keys, so it is found only if the whole file
    // is read. 1.0 is older than 9.9, hence an update.
    QByteArrayList lines {QByteArrayLiteral("[General]")};
    for (int i = 0; i < 100000; ++i)
        lines.append("key" + QByteArray::number(i) + "=value");
    QByteArray many = lines.join('\n') + '\n';
    many += "Store_version=1.0\n";
    QTest::newRow("file: 100,000 other keys") << none << none << many << 2 << 1;
}

void tst_E2eBadInput::settingsStore()
{
    QFETCH(QVariant, version);
    QFETCH(QVariant, date);
    QFETCH(QByteArray, file);
    QFETCH(int, entry);
    QFETCH(int, isNew);

    QString fileName;
    {
        // The block matters: QSettings writes its changes when it is destroyed, and that must
        // happen before the file is replaced below and before the plug-in reads it.
        QSettings store = qraTestStore();
        if (version.isValid())
            store.setValue(QStringLiteral("Store_version"), version);
        if (date.isValid())
            store.setValue(QStringLiteral("Store_date"), date);
        fileName = store.fileName();
    }
    // Rows with a file leave version and date invalid, so nothing was stored through QSettings and
    // the raw bytes are all the plug-in finds. The file is closed at the end of this block, which
    // flushes it before init().
    if (!file.isEmpty()) {
        QFile raw(fileName);
        QVERIFY(raw.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(raw.write(file), qint64(file.size()));
    }

    CollectorHost collector;
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                      collector.url("/bigdata"));
    QraInterface *qra = mHost.create();
    QVERIFY(qra);
    const int kind = qra->init(QStringLiteral("UA-B"), QStringLiteral("G-B"),
                               QStringLiteral("Store"), QStringLiteral("9.9"), QUrl(), QUrl());
    if (entry >= 0)
        QCOMPARE(kind, entry);
    // Also needed in rows that accept whichever entry, because the value serves as an index into
    // entryNames below.
    QVERIFY(kind == EntryIcon || kind == EntryInstall || kind == EntryUpdate);

    qra->dataReport(E2e::record(QStringLiteral("stored")), false);
    waitForMarker(collector);
    if (QTest::currentTestFailed())
        return;
    const QJsonObject doc = document(collector.requests(BigData, QStringLiteral("stored")).first());
    const char *const entryNames[] = {"icon", "install", "update"};
    QCOMPARE(doc.value(QLatin1String("entry")).toString(), QLatin1String(entryNames[kind]));
    // The default of -1 makes a missing or non-numeric is_new fail the range check below, instead
    // of passing as 0.
    const int reportedNew = doc.value(QLatin1String("is_new")).toInt(-1);
    if (isNew >= 0)
        QCOMPARE(reportedNew, isNew);
    QVERIFY(reportedNew == 0 || reportedNew == 1);

    // What the start wrote: its version when it was not an ordinary one,
    // today once a report went through on the day's first start.
    QSettings store = qraTestStore();
    // After an ordinary start the stored version may rightly be something else, such as the list
    // holding "99", so it is not compared.
    if (kind != EntryIcon)
        QCOMPARE(store.value(QStringLiteral("Store_version")).toString(), QStringLiteral("9.9"));
    if (reportedNew == 1)
        QCOMPARE(store.value(QStringLiteral("Store_date")).toDate(), QDate::currentDate());

    const QString problems
        = checkRecordsExternally(collector.outputFile(), {QStringLiteral("--no-replacement")});
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

QRA_TEST_MAIN(tst_E2eBadInput)
#include "tst_e2e_badinput.moc"
