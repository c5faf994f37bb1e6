// The texts the dealers send and the records the plug-in builds, from values
// alone.
#include "qrabag.h"
#include "qragooglepayload.h"
#include "qrakelvarodocument.h"
#include "qrakelvarodocumentqt.h"
#include "qrareports.h"
#include "qratextdiff.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>
#include <QtTest/QtTest>

#include <limits>

// Checks the pure functions that turn a QraBag into a GA4 query or a Kelvaro JSON document, and
// those that complete a record, split a track id or read a report map. Each test works on values
// built on the spot, so no state passes from one to the next. Most of them come as a pair: the
// _data slot fills a table, and the slot of the same name fetches one row, calls the function and
// compares the result. Most expected texts are written out literally, while the largest Kelvaro
// table compares two writers with each other. The two macros let contexts and identities be
// columns of those tables.
Q_DECLARE_METATYPE(QraKelvaroContext)
Q_DECLARE_METATYPE(QraIdentity)

class tst_Payloads : public QObject
{
    Q_OBJECT
private slots:
    void googleWorkedExample();
    // Qt Test finds the table of a slot by its name plus "_data", so the two have to be renamed
    // together. A slot without such a partner runs once.
    void labels_data();
    void labels();
    void ga4Query_data();
    void ga4Query();
    void ga4Values_data();
    void ga4Values();
    void kelvaroWorkedExample();
    void kelvaroMembers_data();
    void kelvaroMembers();
    void kelvaroLabelOrder();
    void kelvaroSameAsQt_data();
    void kelvaroSameAsQt();
    void filledRecord_data();
    void filledRecord();
    void coreFuncRecord_data();
    void coreFuncRecord();
    void splitTrackIds_data();
    void splitTrackIds();
    void specialReport_data();
    void specialReport();
};

namespace {
// Sets both track ids, so that the worked example also shows which one reaches the GA4 query:
// "g4-demo" becomes tid, and "ua-demo" does not appear.
QraBag exampleGoogleRecord()
{
    QraBag r;
    r.gaTrackId = QStringLiteral("ua-demo");
    r.ga4TrackId = QStringLiteral("g4-demo");
    r.productName = QStringLiteral("Editor");
    r.productVersion = QStringLiteral("2.0.1");
    r.category = QStringLiteral("Export");
    r.action = QStringLiteral("Click");
    r.labels = QStringList {QStringLiteral("pdf"), QStringLiteral("a4")};
    // The dimension is a ready-made piece of query with its own ampersands. The query builder
    // renames "&cd1" to "&ep.cd1" and leaves the rest of it alone.
    r.dimension = QStringLiteral("&cd1=trial&cd2=mac");
    r.coreFuncName = QStringLiteral("convert");
    r.funcStep = 3;
    return r;
}

// Leaves keyPoint, coreFuncName, funcStep and isVip at their defaults. The expected document
// depends on that: the first three come out as null and is_vip as 0.
QraBag exampleKelvaroRecord()
{
    QraBag r;
    r.productName = QStringLiteral("DemoApp");
    r.productVersion = QStringLiteral("2.1.0");
    r.eventType = QStringLiteral("event");
    r.pid = QStringLiteral("1001");
    // Without an "@" this account is written as "phone", and "email" stays an empty string.
    r.account = QStringLiteral("555-123");
    r.isLogin = true;
    r.category = QStringLiteral("Export");
    r.action = QStringLiteral("Save");
    r.labels = QStringList {QStringLiteral("PDF"), QStringLiteral("A4")};
    return r;
}

// The starting point for the Kelvaro tables. Rows that need another entry kind or flag change a
// copy of it.
QraKelvaroContext exampleContext()
{
    QraKelvaroContext c;
    c.isNew = true;
    c.withEntry = true;
    // Entry 1 is written as "install"; the kinds with a name are 0 to 2.
    c.entry = 1;
    c.brand = QStringLiteral("MacBookPro");
    c.model = QStringLiteral("MacBookPro16,1");
    c.trackId = QStringLiteral("c-42");
    return c;
}

// Labels carry their own 1-based number, "l1", "l2" and so on, so a label that lands under the
// wrong key shows in the comparison. A count of 0 gives an empty list.
QStringList numbered(int count)
{
    QStringList labels;
    for (int i = 1; i <= count; ++i)
        labels << QStringLiteral("l%1").arg(i);
    return labels;
}
} // namespace

void tst_Payloads::googleWorkedExample()
{
    const QraBag r = exampleGoogleRecord();
    QCOMPARE(qraJoinLabels(r.labels), QStringLiteral("pdf_a4"));
    // The order of the parameters is part of what is checked. The category appears twice, as
    // ep.zu_category and again as the event name en, and the labels are numbered from 1 between
    // the action and en.
    QCOMPARE(qraGa4Query(r),
             QStringLiteral("&tid=g4-demo&ep.zu_productname=Editor&ep.zu_productversion=2.0.1"
                            "&ep.zu_category=Export&ep.zu_action=Click&ep.zu_label1=pdf"
                            "&ep.zu_label2=a4&en=Export&ep.cd1=trial&ep.cd2=mac"
                            "&ep.core_func_name=convert&ep.func_step=3"));
    // The UTF-8 function has to give the same bytes as converting the text version, so a change to
    // one of the two needs the same change in the other.
    QCOMPARE(qraGa4QueryUtf8(r), qraGa4Query(r).toUtf8());
}

void tst_Payloads::labels_data()
{
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("joined");
    QTest::addColumn<QString>("fragment");

    // QString compares null and empty as equal, so this row accepts either of them for "no text".
    QTest::newRow("no labels") << QStringList() << QString() << QString();
    // An empty label at the front leaves no underscore behind, so the joined text is "b" and not
    // "_b". The GA4 fragment still writes it as label 1, so "b" keeps number 2.
    QTest::newRow("empty first label")
        << QStringList {QString(), QStringLiteral("b")} << QStringLiteral("b")
        << QStringLiteral("&ep.zu_label1=&ep.zu_label2=b");
    QTest::newRow("empty middle label doubles the separator")
        << QStringList {QStringLiteral("a"), QString(), QStringLiteral("c")}
        << QStringLiteral("a__c") << QStringLiteral("&ep.zu_label1=a&ep.zu_label2=&ep.zu_label3=c");
    // Label text that looks like a QString place marker must come through as text. In the GA4 form
    // each percent sign turns into %25 and the space into %20, so "%1 %2" ends as "%251%20%252".
    QTest::newRow("placeholder text encoded in GA4, raw in UA")
        << QStringList {QStringLiteral("%1 %2")} << QStringLiteral("%1 %2")
        << QStringLiteral("&ep.zu_label1=%251%20%252");
    QTest::newRow("ampersand and equals encoded in GA4, raw in UA")
        << QStringList {QStringLiteral("a&b=c"), QStringLiteral("d")} << QStringLiteral("a&b=c_d")
        << QStringLiteral("&ep.zu_label1=a%26b%3Dc&ep.zu_label2=d");

    // One call of arg() replaces both "%1" markers, so i = 11 gives "&ep.zu_label11=l11". Eleven
    // labels take the numbering past one digit.
    QString eleven;
    for (int i = 1; i <= 11; ++i)
        eleven += QStringLiteral("&ep.zu_label%1=l%1").arg(i);
    QTest::newRow("eleven labels")
        << numbered(11) << QStringLiteral("l1_l2_l3_l4_l5_l6_l7_l8_l9_l10_l11") << eleven;
}

void tst_Payloads::labels()
{
    QFETCH(QStringList, labels);
    QFETCH(QString, joined);
    QFETCH(QString, fragment);
    QCOMPARE(qraJoinLabels(labels), joined);
    QCOMPARE(qraGa4LabelFragment(labels), fragment);
}

// Each row gives the fields that vary and the end of the query they lead to. The tail starts with
// the encoded action, because the fixed front part in ga4Query() stops right after
// "ep.zu_action=".
void tst_Payloads::ga4Query_data()
{
    QTest::addColumn<QString>("dimension");
    QTest::addColumn<QString>("keyPoint");
    QTest::addColumn<QString>("coreFuncName");
    QTest::addColumn<int>("funcStep");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("tail"); // what follows "&ep.zu_category=C&ep.zu_action="

    QTest::newRow("nothing extra") << QString() << QString() << QString() << 0
                                   << QStringLiteral("A") << QStringLiteral("A&en=C");
    QTest::newRow("dimension rewritten")
        << QStringLiteral("&cd1=x&cd2=y") << QString() << QString() << 0 << QStringLiteral("A")
        << QStringLiteral("A&en=C&ep.cd1=x&ep.cd2=y");
    // The search for "&cd" minds the case, so "&CD1" is passed on without the "ep." prefix.
    QTest::newRow("upper-case dimension kept")
        << QStringLiteral("&CD1=x") << QString() << QString() << 0 << QStringLiteral("A")
        << QStringLiteral("A&en=C&CD1=x");
    // The dimension is appended directly behind en=C with no separator added. A dimension
    // therefore has to bring its own leading ampersand to become a parameter of its own.
    QTest::newRow("dimension without &cd kept")
        << QStringLiteral("cd1=x") << QString() << QString() << 0 << QStringLiteral("A")
        << QStringLiteral("A&en=Ccd1=x");
    // GA4 writes func_step for positive steps and leaves out 0 and -1. The Kelvaro document
    // differs here: there a negative step is written as a number.
    QTest::newRow("negative step adds nothing") << QString() << QString() << QString() << -1
                                                << QStringLiteral("A") << QStringLiteral("A&en=C");
    QTest::newRow("step last, after key point and core function")
        << QString() << QStringLiteral("kp") << QStringLiteral("cf") << 12 << QStringLiteral("A")
        << QStringLiteral("A&en=C&ep.key_point=kp&ep.core_func_name=cf&ep.func_step=12");
    QTest::newRow("placeholder in action")
        << QString() << QString() << QString() << 0 << QStringLiteral("%1%8")
        << QStringLiteral("%251%258&en=C");
    QTest::newRow("dimension is a fragment: not encoded")
        << QStringLiteral("&cd1=R&D%41 x") << QString() << QString() << 0 << QStringLiteral("A")
        << QStringLiteral("A&en=C&ep.cd1=R&D%41 x");
    // The high and the low surrogate are kept apart by "&cd2=", so they do not form a pair. In the
    // action a lone surrogate is encoded as %3F, but the dimension keeps its raw code units in the
    // text version. The comparison with toUtf8() then checks that the UTF-8 version replaces them
    // in the same way.
    const QString lone = QStringLiteral("&cd1=a") + QChar(0xd800) + QStringLiteral("&cd2=")
        + QChar(0xdc00) + QString::fromUtf8("\xc3\xbc");
    QTest::newRow("dimension with lone surrogates and non-ASCII")
        << lone << QString() << QString() << 0 << (QChar(0xdfff) + QStringLiteral("b"))
        << QStringLiteral("%3Fb&en=C")
            + QString(lone).replace(QLatin1String("&cd"), QLatin1String("&ep.cd"));
}

// The fields that do not vary get one-letter values, which keeps the front of the expected query
// fixed. No label is set, so the category and action are followed directly by en.
void tst_Payloads::ga4Query()
{
    QFETCH(QString, dimension);
    QFETCH(QString, keyPoint);
    QFETCH(QString, coreFuncName);
    QFETCH(int, funcStep);
    QFETCH(QString, action);
    QFETCH(QString, tail);

    QraBag r;
    r.ga4TrackId = QStringLiteral("G");
    r.productName = QStringLiteral("N");
    r.productVersion = QStringLiteral("V");
    r.category = QStringLiteral("C");
    r.action = action;
    r.dimension = dimension;
    r.keyPoint = keyPoint;
    r.coreFuncName = coreFuncName;
    r.funcStep = funcStep;
    QCOMPARE(qraGa4Query(r),
             QStringLiteral("&tid=G&ep.zu_productname=N&ep.zu_productversion=V&ep.zu_category=C"
                            "&ep.zu_action=")
                 + tail);
    QCOMPARE(qraGa4QueryUtf8(r), qraGa4Query(r).toUtf8());
}

void tst_Payloads::ga4Values_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("encoded");

    QTest::newRow("unreserved unchanged")
        << QStringLiteral("Az09-._~") << QStringLiteral("Az09-._~");
    QTest::newRow("ampersand") << QStringLiteral("R&D") << QStringLiteral("R%26D");
    // The percent sign itself has to be encoded. If "%41" were passed through, the receiver would
    // decode it to "A" instead of the three characters the host gave.
    QTest::newRow("escape-looking text") << QStringLiteral("%41") << QStringLiteral("%2541");
    // An unencoded ampersand here would end the value and start a second tid parameter.
    QTest::newRow("second tid") << QStringLiteral("x&tid=G-OTHER")
                                << QStringLiteral("x%26tid%3DG-OTHER");
    // A space becomes %20 and a plus %2B. Some decoders read a bare plus as a space, and this form
    // leaves them no choice between the two.
    QTest::newRow("space and plus") << QStringLiteral("a b+c") << QStringLiteral("a%20b%2Bc");
    QTest::newRow("URL delimiters")
        << QStringLiteral("#?/:;,@!$'()*[]")
        << QStringLiteral("%23%3F%2F%3A%3B%2C%40%21%24%27%28%29%2A%5B%5D");
    QTest::newRow("controls and quote")
        << QStringLiteral("\t\n\"\x7f") << QStringLiteral("%09%0A%22%7F");
    // Each UTF-8 byte is escaped by itself: the two letters after "Gr" take two bytes each, and
    // the line separator U+2028 takes three, E2 80 A8.
    QTest::newRow("non-ASCII as UTF-8, upper-case hex")
        << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f\xe2\x80\xa8")
        << QStringLiteral("Gr%C3%BC%C3%9F%E2%80%A8");
    // In a QString this character is a surrogate pair. It has to be joined to one code point
    // before encoding, which gives four bytes and not two separately encoded halves.
    QTest::newRow("emoji") << QString::fromUtf8("\xf0\x9f\x98\x80")
                           << QStringLiteral("%F0%9F%98%80");
}

// Each value the plug-in puts into the GA4 query, in each of its places:
// encoded there, Google Analytics decodes exactly the host's text, and no
// value adds or hides a parameter.
void tst_Payloads::ga4Values()
{
    QFETCH(QString, value);
    QFETCH(QString, encoded);

    // The enum, names and places are parallel lists: field 5 is Label, its parameter is
    // ep.zu_label2 and its place is labels[1]. A new field needs an entry at the same position in
    // all three, before FieldCount, which ends the loop.
    enum Field { Ga4Id, Name, Version, Category, Action, Label, KeyPoint, CoreFunc, FieldCount };
    const char *const names[]
        = {"tid",          "ep.zu_productname", "ep.zu_productversion", "ep.zu_category",
           "ep.zu_action", "ep.zu_label2",      "ep.key_point",         "ep.core_func_name"};
    for (int field = 0; field < FieldCount; ++field) {
        // A fresh record for each pass, so that only one place holds the tested value and the
        // others have their plain letters.
        QraBag r;
        r.ga4TrackId = QStringLiteral("G");
        r.productName = QStringLiteral("N");
        r.productVersion = QStringLiteral("V");
        r.category = QStringLiteral("C");
        r.action = QStringLiteral("A");
        r.labels = QStringList {QStringLiteral("L"), QStringLiteral("L")};
        r.dimension = QStringLiteral("&cd1=d");
        r.keyPoint = QStringLiteral("K");
        r.coreFuncName = QStringLiteral("F");
        r.funcStep = 2;
        // The addresses are taken after the labels are assigned, since labels[1] needs a second
        // element. The list must not be changed between here and the write through the pointer, or
        // that address could go stale.
        QString *const places[]
            = {&r.ga4TrackId, &r.productName, &r.productVersion, &r.category,
               &r.action,     &r.labels[1],   &r.keyPoint,       &r.coreFuncName};
        *places[field] = value;

        const QString query = qraGa4Query(r);
        QCOMPARE(qraGa4QueryUtf8(r), query.toUtf8());
        const QString name = QLatin1String(names[field]);
        QVERIFY2(query.contains(QLatin1Char('&') + name + QLatin1Char('=') + encoded),
                 qPrintable(name + QLatin1String(": ") + query));

        // mid(1) drops the leading ampersand, so the parse starts at the first name. FullyDecoded
        // turns the percent escapes back into characters, which lets the value be compared with
        // the host's text.
        const QList<QPair<QString, QString>> items
            = QUrlQuery(query.mid(1)).queryItems(QUrl::FullyDecoded);
        QStringList itemNames;
        for (const auto &item : items)
            itemNames << item.first;
        // Compares the full list of names in order. With the value "x&tid=G-OTHER", a missing
        // escape would put a second tid into this list, and a swallowed separator would make a
        // name disappear.
        QCOMPARE(itemNames.join(QLatin1Char(' ')),
                 QStringLiteral("tid ep.zu_productname ep.zu_productversion ep.zu_category "
                                "ep.zu_action ep.zu_label1 ep.zu_label2 en ep.cd1 ep.key_point "
                                "ep.core_func_name ep.func_step"));
        QCOMPARE(items.at(itemNames.indexOf(name)).second, value);
        // The category is also sent as the event name, so its second copy needs the same encoding.
        if (field == Category)
            QCOMPARE(items.at(itemNames.indexOf(QLatin1String("en"))).second, value);
    }
}

void tst_Payloads::kelvaroWorkedExample()
{
    // Compact JSON with the keys of both objects in sorted order. Flags are the numbers 0 and 1,
    // an unset key point, core function or step is null, and the labels become numbered keys
    // inside "actions".
    const QByteArray expected
        = "{\"actions\":{\"core_func_name\":null,\"event_action\":\"Save\","
          "\"event_category\":\"Export\",\"event_label1\":\"PDF\","
          "\"event_label2\":\"A4\",\"event_type\":\"event\","
          "\"func_step\":null,\"key_point\":null},"
          "\"brand\":\"MacBookPro\",\"cross_end_id\":\"c-42\",\"email\":\"\","
          "\"entry\":\"install\",\"is_login\":1,\"is_new\":1,\"is_vip\":0,"
          "\"model\":\"MacBookPro16,1\",\"phone\":\"555-123\",\"pid\":\"1001\","
          "\"product\":\"DemoApp\",\"product_version\":\"2.1.0\","
          "\"source_type\":\"product\"}";
    QraKelvaroContext context = exampleContext();
    QCOMPARE(qraKelvaroDocument(context, exampleKelvaroRecord()), expected);

    // After the run's first success: the same line without "entry".
    context.withEntry = false;
    // The pattern includes the comma behind the entry, so the remaining text is again a
    // well-formed document with just that one member gone.
    QByteArray withoutEntry = expected;
    withoutEntry.replace("\"entry\":\"install\",", "");
    QCOMPARE(qraKelvaroDocument(context, exampleKelvaroRecord()), withoutEntry);
}

// Each row names one member and the JSON value it must have. QJsonValue::Undefined stands for a
// key that must be missing, which is not the same as a key holding null.
void tst_Payloads::kelvaroMembers_data()
{
    QTest::addColumn<QraBag>("record");
    QTest::addColumn<QraKelvaroContext>("context");
    QTest::addColumn<QString>("member"); // "actions/x" for the nested object
    QTest::addColumn<QJsonValue>("value");

    const QraKelvaroContext plain = exampleContext();
    QraBag r;

    r = QraBag();
    r.account = QStringLiteral("ann@example.org");
    QTest::newRow("account with @ is email")
        << r << plain << QStringLiteral("email") << QJsonValue(QStringLiteral("ann@example.org"));
    QTest::newRow("account with @ leaves phone empty")
        << r << plain << QStringLiteral("phone") << QJsonValue(QString());
    // Streaming into a row stores a copy, so r can be changed here without touching the rows
    // above.
    r.account = QStringLiteral("555-123");
    QTest::newRow("account without @ is phone")
        << r << plain << QStringLiteral("phone") << QJsonValue(QStringLiteral("555-123"));
    QTest::newRow("account without @ leaves email empty")
        << r << plain << QStringLiteral("email") << QJsonValue(QString());
    r.account.clear();
    QTest::newRow("no account: empty email")
        << r << plain << QStringLiteral("email") << QJsonValue(QString());
    QTest::newRow("no account: empty phone")
        << r << plain << QStringLiteral("phone") << QJsonValue(QString());

    // A default record has none of the optional values. Their keys stay in the document and hold
    // null.
    r = QraBag();
    QTest::newRow("empty key point is null")
        << r << plain << QStringLiteral("actions/key_point") << QJsonValue(QJsonValue::Null);
    QTest::newRow("empty core function is null")
        << r << plain << QStringLiteral("actions/core_func_name") << QJsonValue(QJsonValue::Null);
    QTest::newRow("step 0 is null")
        << r << plain << QStringLiteral("actions/func_step") << QJsonValue(QJsonValue::Null);
    // Here 0 alone means "no step": -2 is written as a number, although the GA4 query leaves out
    // negative steps.
    r.funcStep = -2;
    QTest::newRow("negative step is a number")
        << r << plain << QStringLiteral("actions/func_step") << QJsonValue(-2);

    r = QraBag();
    r.isVip = true;
    QTest::newRow("vip flag is number 1")
        << r << plain << QStringLiteral("is_vip") << QJsonValue(1);
    QTest::newRow("login flag is number 0")
        << r << plain << QStringLiteral("is_login") << QJsonValue(0);
    QraKelvaroContext notNew = plain;
    notNew.isNew = false;
    QTest::newRow("is_new 0") << r << notNew << QStringLiteral("is_new") << QJsonValue(0);
    QTest::newRow("source type") << r << plain << QStringLiteral("source_type")
                                 << QJsonValue(QStringLiteral("product"));

    // The spaces around the first label must survive, and the empty second label must still get
    // its key with an empty string rather than being skipped.
    r.labels = QStringList {QStringLiteral(" padded "), QString()};
    QTest::newRow("label kept untrimmed") << r << plain << QStringLiteral("actions/event_label1")
                                          << QJsonValue(QStringLiteral(" padded "));
    QTest::newRow("empty label kept")
        << r << plain << QStringLiteral("actions/event_label2") << QJsonValue(QString());

    // The position in this list is the entry number that the context carries: 0 is icon, 1 install
    // and 2 update.
    const QStringList entries {QStringLiteral("icon"), QStringLiteral("install"),
                               QStringLiteral("update")};
    for (int entry = 0; entry < 3; ++entry) {
        QraKelvaroContext c = plain;
        c.entry = entry;
        QTest::addRow("entry %d in first report", entry)
            << QraBag() << c << QStringLiteral("entry") << QJsonValue(entries.at(entry));
        // The same entry kind with the switch off: the key has to go away entirely, whatever the
        // kind.
        c.withEntry = false;
        QTest::addRow("entry %d after first success", entry)
            << QraBag() << c << QStringLiteral("entry") << QJsonValue(QJsonValue::Undefined);
    }
    // Number 3 is just past the known kinds. Even with withEntry set, the member is left out and
    // no text is made up for it.
    QraKelvaroContext unknown = plain;
    unknown.entry = 3;
    QTest::newRow("unknown entry kind")
        << QraBag() << unknown << QStringLiteral("entry") << QJsonValue(QJsonValue::Undefined);
}

void tst_Payloads::kelvaroMembers()
{
    QFETCH(QraBag, record);
    QFETCH(QraKelvaroContext, context);
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);

    const QByteArray text = qraKelvaroDocument(context, record);
    // The document has no spaces between its parts, so a space can come from the labels alone. A
    // new row with a space in another field would fail here.
    QVERIFY(!text.contains(' ') || record.labels.join(QString()).contains(QLatin1Char(' ')));
    // A JSON boolean in the place of a 0 or 1 flag would show up as one of these words. For the
    // same reason no row may use "true" or "false" inside a text.
    QVERIFY(!text.contains("true") && !text.contains("false"));
    QJsonObject object = QJsonDocument::fromJson(text).object();
    QVERIFY(!object.isEmpty());
    // Walks down the nested objects: "actions/func_step" first enters "actions" and then looks up
    // "func_step". A name without a slash is looked up at the top.
    QStringList path = member.split(QLatin1Char('/'));
    while (path.size() > 1)
        object = object.value(path.takeFirst()).toObject();
    // value() returns Undefined for a missing key, which is how the rows for a left-out entry are
    // matched.
    QCOMPARE(object.value(path.first()), value);
    // The two account keys are always there.
    const QJsonObject top = QJsonDocument::fromJson(text).object();
    QVERIFY(top.contains(QLatin1String("email")) && top.contains(QLatin1String("phone")));
}

void tst_Payloads::kelvaroLabelOrder()
{
    QraBag r;
    r.labels = numbered(12);
    const QByteArray text = qraKelvaroDocument(exampleContext(), r);
    QByteArray order;
    // Keys are sorted as text, not by number, so event_label10 to event_label12 come between
    // event_label1 and event_label2. The comma after the last one is there because event_type
    // follows the labels.
    for (int i : {1, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9})
        order += "\"event_label" + QByteArray::number(i) + "\":\"l" + QByteArray::number(i) + "\",";
    QVERIFY2(text.contains(order), text.constData());
    QVERIFY(qraKelvaroDocument(exampleContext(), QraBag()).indexOf("event_label") < 0);
}

namespace {
// Every text of the record and of the context set to one value.
void setEveryText(QraKelvaroContext &c, QraBag &r, const QString &text)
{
    // The two Google track ids and the dimension stay as they were. The account is among the
    // fields, so a text with an "@" ends up in "email" and any other in "phone".
    for (QString *field :
         {&c.brand, &c.model, &c.trackId, &r.productName, &r.productVersion, &r.eventType, &r.pid,
          &r.account, &r.category, &r.action, &r.keyPoint, &r.coreFuncName})
        *field = text;
    // An empty label between two filled ones checks that the numbering goes on past it.
    r.labels = QStringList {text, QString(), text};
}
} // namespace

void tst_Payloads::kelvaroSameAsQt_data()
{
    QTest::addColumn<QraKelvaroContext>("context");
    QTest::addColumn<QraBag>("record");

    QTest::newRow("empty record, empty context") << QraKelvaroContext() << QraBag();
    QTest::newRow("worked example") << exampleContext() << exampleKelvaroRecord();

    // Each text through the writer's escapes (tst_jsonwriter has the
    // hostile texts one by one).
    QString everyUnit; // all 65,536 code units in order, surrogates alone and paired
    for (uint u = 0; u <= 0xffff; ++u)
        everyUnit.append(QChar(ushort(u)));
    QraKelvaroContext c = exampleContext();
    QraBag r = exampleKelvaroRecord();
    setEveryText(c, r, everyUnit);
    QTest::newRow("every UTF-16 code unit") << c << r;

    // Texts far beyond the document's estimate.
    r = exampleKelvaroRecord();
    r.labels = QStringList {QString(1 << 20, QLatin1Char('x')), QString(1 << 20, QChar(0x00e9)),
                            QString(1 << 20, QChar(0x0001)), QString(1 << 19, QChar(0xd800))};
    QTest::newRow("huge labels") << exampleContext() << r;

    r = exampleKelvaroRecord();
    r.labels.clear();
    for (int i = 1; i <= 10000; ++i)
        r.labels << QString::number(i * 7);
    QTest::newRow("10,000 labels") << exampleContext() << r;
    for (int count : {9, 10, 11, 99, 100, 101, 1000}) {
        r.labels = numbered(count);
        QTest::addRow("%d labels", count) << exampleContext() << r;
    }

    for (int step : {1, -1, 2, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
                     std::numeric_limits<int>::min() + 1}) {
        r = exampleKelvaroRecord();
        r.funcStep = step;
        QTest::addRow("func step %d", step) << exampleContext() << r;
    }

    for (int entry : {-1, 0, 1, 2, 3, std::numeric_limits<int>::min()}) {
        for (bool withEntry : {true, false}) {
            for (bool isNew : {true, false}) {
                QraKelvaroContext e = exampleContext();
                e.entry = entry;
                e.withEntry = withEntry;
                e.isNew = isNew;
                QraBag flags = exampleKelvaroRecord();
                flags.isLogin = !isNew;
                flags.isVip = withEntry;
                QTest::addRow("entry %d, with entry %d, new %d", entry, withEntry, isNew)
                    << e << flags;
            }
        }
    }

    for (const QString &account : {QStringLiteral("@"), QStringLiteral("a@b"), QStringLiteral("12"),
                                   QStringLiteral(" "), QString()}) {
        r = exampleKelvaroRecord();
        r.account = account;
        QTest::addRow("account '%s'", qPrintable(account)) << exampleContext() << r;
    }

    r = QraBag();
    r.productName = QStringLiteral(""); // empty but not null
    r.keyPoint = QStringLiteral("");
    r.coreFuncName = QString();
    r.labels = QStringList {QStringLiteral(""), QString()};
    QTest::newRow("empty and null texts") << QraKelvaroContext() << r;
}

void tst_Payloads::kelvaroSameAsQt()
{
    QFETCH(QraKelvaroContext, context);
    QFETCH(QraBag, record);

    const QByteArray direct = qraKelvaroDocument(context, record);
    const QByteArray qt = qraKelvaroDocumentQt(context, record);
    QVERIFY2(direct == qt, qPrintable(qraFirstDifference(direct, qt)));
}

void tst_Payloads::filledRecord_data()
{
    QTest::addColumn<QraBag>("record");
    QTest::addColumn<QraIdentity>("identity");
    QTest::addColumn<QraBag>("expected");

    QraIdentity identity;
    identity.gaTrackId = QStringLiteral("UA-1");
    identity.ga4TrackId = QStringLiteral("G-1");
    identity.productName = QStringLiteral("Editor");
    identity.productVersion = QStringLiteral("3.0");

    QraBag in;
    QraBag out;
    // An empty record takes both track ids, the name and the version from the identity. The event
    // type does not come from there: without a core function it becomes "event".
    out.gaTrackId = QStringLiteral("UA-1");
    out.ga4TrackId = QStringLiteral("G-1");
    out.productName = QStringLiteral("Editor");
    out.productVersion = QStringLiteral("3.0");
    out.eventType = QStringLiteral("event");
    QTest::newRow("empty identity filled, event type event") << in << identity << out;

    in.productName = QStringLiteral("Own");
    out.productName = QStringLiteral("Own");
    QTest::newRow("own product name kept") << in << identity << out;

    in = QraBag();
    in.coreFuncName = QStringLiteral("convert");
    // The function under test supplies the expected defaults here, since the first row has already
    // checked them against literal values. What this row adds is the event type.
    out = qraFilledRecord(QraBag(), identity);
    out.coreFuncName = QStringLiteral("convert");
    out.eventType = QStringLiteral("CoreFuncEvent");
    QTest::newRow("core function gives CoreFuncEvent") << in << identity << out;

    // The core function name is still set in this record, so the row shows that an event type
    // given by the host wins over "CoreFuncEvent".
    in.eventType = QStringLiteral("custom");
    out.eventType = QStringLiteral("custom");
    QTest::newRow("own event type kept") << in << identity << out;

    // A cleared name in the identity is used as it is; the name "QraPlugin" from a fresh identity
    // does not come back.
    QraIdentity emptyName = identity;
    emptyName.productName.clear();
    in = QraBag();
    out = qraFilledRecord(QraBag(), identity);
    out.productName.clear();
    QTest::newRow("empty default product name stays empty") << in << emptyName << out;

    // The expected record is built by a lambda called on the spot. An untouched identity supplies
    // the name and version and no track ids.
    QTest::newRow("construction defaults") << QraBag() << QraIdentity() << [] {
        QraBag b;
        b.productName = QStringLiteral("QraPlugin");
        b.productVersion = QStringLiteral("1.0.0");
        b.eventType = QStringLiteral("event");
        return b;
    }();
}

namespace {
// A failing QCOMPARE records the failure and returns from this helper, but not from the slot that
// called it, so the caller's later checks still run. A field added to QraBag has to be added here
// as well, or the tests using this helper will not notice a difference in it.
void compareBags(const QraBag &actual, const QraBag &expected)
{
    QCOMPARE(actual.gaTrackId, expected.gaTrackId);
    QCOMPARE(actual.ga4TrackId, expected.ga4TrackId);
    QCOMPARE(actual.productName, expected.productName);
    QCOMPARE(actual.productVersion, expected.productVersion);
    QCOMPARE(actual.eventType, expected.eventType);
    QCOMPARE(actual.pid, expected.pid);
    QCOMPARE(actual.account, expected.account);
    QCOMPARE(actual.isLogin, expected.isLogin);
    QCOMPARE(actual.isVip, expected.isVip);
    QCOMPARE(actual.category, expected.category);
    QCOMPARE(actual.action, expected.action);
    QCOMPARE(actual.labels, expected.labels);
    QCOMPARE(actual.dimension, expected.dimension);
    QCOMPARE(actual.keyPoint, expected.keyPoint);
    QCOMPARE(actual.funcStep, expected.funcStep);
    QCOMPARE(actual.coreFuncName, expected.coreFuncName);
}
} // namespace

void tst_Payloads::filledRecord()
{
    QFETCH(QraBag, record);
    QFETCH(QraIdentity, identity);
    QFETCH(QraBag, expected);
    compareBags(qraFilledRecord(record, identity), expected);
}

void tst_Payloads::coreFuncRecord_data()
{
    QTest::addColumn<bool>("start");
    QTest::addColumn<QString>("action");
    QTest::newRow("start") << true << QStringLiteral("CoreFuncStart");
    QTest::newRow("end") << false << QStringLiteral("CoreFuncEnd");
}

// The identity supplies the track ids, name and version, the host record supplies who the user is
// and which function ran, and the function itself sets the category, action and event type.
void tst_Payloads::coreFuncRecord()
{
    QFETCH(bool, start);
    QFETCH(QString, action);

    QraIdentity identity;
    identity.gaTrackId = QStringLiteral("UA-1");
    identity.ga4TrackId = QStringLiteral("G-1");
    identity.productName = QStringLiteral("Editor");
    identity.productVersion = QStringLiteral("3.0");

    // A host record full of fields, of which only five may pass.
    QraBag host;
    // Each host value differs from what the identity or the function sets, so a field copied by
    // mistake shows. The five that pass are pid, account, isLogin, isVip and coreFuncName.
    host.gaTrackId = QStringLiteral("UA-host");
    host.ga4TrackId = QStringLiteral("G-host");
    host.productName = QStringLiteral("HostName");
    host.productVersion = QStringLiteral("9.9");
    host.eventType = QStringLiteral("hostEvent");
    host.pid = QStringLiteral("p-7");
    host.account = QStringLiteral("ann@example.org");
    host.isLogin = true;
    host.isVip = true;
    host.category = QStringLiteral("HostCategory");
    host.action = QStringLiteral("HostAction");
    host.labels = QStringList {QStringLiteral("x")};
    host.dimension = QStringLiteral("&cd1=y");
    host.keyPoint = QStringLiteral("kp");
    host.funcStep = 4;
    host.coreFuncName = QStringLiteral("convert");

    // Labels, dimension, key point and step are left at their defaults, which demands that the
    // host's values for them are dropped.
    QraBag expected;
    expected.gaTrackId = QStringLiteral("UA-1");
    expected.ga4TrackId = QStringLiteral("G-1");
    expected.productName = QStringLiteral("Editor");
    expected.productVersion = QStringLiteral("3.0");
    expected.eventType = QStringLiteral("CoreFuncEvent");
    expected.pid = QStringLiteral("p-7");
    expected.account = QStringLiteral("ann@example.org");
    expected.isLogin = true;
    expected.isVip = true;
    expected.category = QStringLiteral("BigdataBasic");
    expected.action = action;
    expected.coreFuncName = QStringLiteral("convert");

    const QraBag built = qraCoreFuncRecord(host, start, identity);
    compareBags(built, expected);
    // Filling in defaults afterwards changes nothing.
    compareBags(qraFilledRecord(built, identity), expected);
}

void tst_Payloads::splitTrackIds_data()
{
    QTest::addColumn<QString>("tid");
    QTest::addColumn<bool>("sendGa3");
    QTest::addColumn<QString>("ga");
    QTest::addColumn<QString>("ga4");

    QTest::newRow("two parts, sendGa3")
        << QStringLiteral("A*Morvik*B") << true << QStringLiteral("A") << QStringLiteral("B");
    // The first part is given out only when sendGa3 is set. The GA4 id is the second part either
    // way.
    QTest::newRow("two parts, no sendGa3")
        << QStringLiteral("A*Morvik*B") << false << QString() << QStringLiteral("B");
    QTest::newRow("no separator") << QStringLiteral("G-1") << true << QString()
                                  << QStringLiteral("G-1");
    // Three parts do not count as a pair of ids. The whole text, separators included, then becomes
    // the GA4 id.
    QTest::newRow("separator twice") << QStringLiteral("A*Morvik*B*Morvik*C") << true << QString()
                                     << QStringLiteral("A*Morvik*B*Morvik*C");
    QTest::newRow("separator in small letters")
        << QStringLiteral("A*morvik*B") << true << QString() << QStringLiteral("A*morvik*B");
    QTest::newRow("separator alone")
        << QStringLiteral("*Morvik*") << true << QString() << QString();
    // The first separator uses up the star it would share with the second. What remains is
    // "Morvik*", which has no leading star and so holds no further separator.
    QTest::newRow("overlapping separators are two parts")
        << QStringLiteral("*Morvik*Morvik*") << true << QString() << QStringLiteral("Morvik*");
    QTest::newRow("empty") << QString() << true << QString() << QString();
}

void tst_Payloads::splitTrackIds()
{
    QFETCH(QString, tid);
    QFETCH(bool, sendGa3);
    QFETCH(QString, ga);
    QFETCH(QString, ga4);
    const QraTrackIds ids = qraSplitTrackIds(tid, sendGa3);
    QCOMPARE(ids.gaTrackId, ga);
    QCOMPARE(ids.ga4TrackId, ga4);
    // Qt's own split is the reference for what counts as two parts.
    const QStringList parts = tid.split(QStringLiteral("*Morvik*"), Qt::KeepEmptyParts);
    // KeepEmptyParts matters for "*Morvik*" alone: it gives two empty parts, so the expected id is
    // empty rather than the separator itself.
    QCOMPARE(ids.ga4TrackId, parts.size() == 2 ? parts.at(1) : tid);
}

void tst_Payloads::specialReport_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QraBag>("expected");
    QTest::addColumn<bool>("sendIt");

    // The values have mixed types on purpose of the conversion: the number 1001 must become the
    // text "1001", and the text "true" must count as a set flag. Keys are matched by exact case,
    // so "Category" does not replace "category", and "keyPoint" is not read at all.
    QVariantMap full {{QStringLiteral("tid"), QStringLiteral("UA-9*Morvik*G-9")},
                      {QStringLiteral("sendGa3"), true},
                      {QStringLiteral("name"), QStringLiteral("Editor")},
                      {QStringLiteral("version"), QStringLiteral("2.0")},
                      {QStringLiteral("pid"), 1001},
                      {QStringLiteral("category"), QStringLiteral("Cat")},
                      {QStringLiteral("action"), QStringLiteral("Act")},
                      {QStringLiteral("label"), QStringLiteral("Lab")},
                      {QStringLiteral("dimension"), QStringLiteral("&cd1=v")},
                      {QStringLiteral("account"), QStringLiteral("ann@example.org")},
                      {QStringLiteral("sendIt"), QStringLiteral("true")},
                      {QStringLiteral("Category"), QStringLiteral("wrong case, ignored")},
                      {QStringLiteral("keyPoint"), QStringLiteral("not a key")}};
    // The event type is left empty, since reading the map does not fill in defaults the way
    // qraFilledRecord() does.
    QraBag expected;
    expected.gaTrackId = QStringLiteral("UA-9");
    expected.ga4TrackId = QStringLiteral("G-9");
    expected.productName = QStringLiteral("Editor");
    expected.productVersion = QStringLiteral("2.0");
    expected.pid = QStringLiteral("1001");
    expected.category = QStringLiteral("Cat");
    expected.action = QStringLiteral("Act");
    expected.labels = QStringList {QStringLiteral("Lab")};
    expected.dimension = QStringLiteral("&cd1=v");
    expected.account = QStringLiteral("ann@example.org");
    QTest::newRow("every key, number pid, text flag") << full << expected << true;

    // The label list has one element even when the map has no label, so an absent label gives a
    // list with an empty string and not an empty list.
    QraBag empty;
    empty.labels = QStringList {QString()};
    QTest::newRow("empty map: one empty label, nothing filled") << QVariantMap() << empty << false;

    // Without the sendGa3 key the first id is dropped, the same as when the key is false, which
    // the next row checks.
    QVariantMap noGa3 {{QStringLiteral("tid"), QStringLiteral("UA-9*Morvik*G-9")},
                       {QStringLiteral("sendIt"), false}};
    QraBag ga4Only = empty;
    ga4Only.ga4TrackId = QStringLiteral("G-9");
    QTest::newRow("sendGa3 absent, sendIt false") << noGa3 << ga4Only << false;
    noGa3.insert(QStringLiteral("sendGa3"), false);
    QTest::newRow("sendGa3 false") << noGa3 << ga4Only << false;
    // insert() replaces the value already stored under the key, so this row differs from the one
    // above in sendIt alone.
    noGa3.insert(QStringLiteral("sendIt"), 1);
    QTest::newRow("sendIt as number 1") << noGa3 << ga4Only << true;
}

void tst_Payloads::specialReport()
{
    QFETCH(QVariantMap, map);
    QFETCH(QraBag, expected);
    QFETCH(bool, sendIt);
    // The record and the flag come back together: the flag says whether to send and does not
    // change how the record is filled.
    const QraSpecialReport report = qraSpecialReport(map);
    compareBags(report.record, expected);
    QCOMPARE(report.sendIt, sendIt);
}

// This main creates no application object, so the functions tested here must work without one and
// without an event loop. The .moc file is included below because the Q_OBJECT class is defined in
// a source file and not in a header.
QTEST_APPLESS_MAIN(tst_Payloads)
#include "tst_payloads.moc"
