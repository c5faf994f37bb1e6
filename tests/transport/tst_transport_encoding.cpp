// Table tests of the transport library's pure pieces: the encoders, the
// endpoint check and the setting parsers.
#include "endpoint.h"
#include "settings.h"
#include "urlencoding.h"

#include <QtTest>

#include <map>

using namespace brevant;

// Lets an EndpointCheck be stored in a test table cell, which addColumn and QFETCH need in
// endpoint_data() and endpoint(). The macro specialises a template of the global namespace, so it
// has to stand outside every namespace and spell the type in full.
Q_DECLARE_METATYPE(brevant::EndpointCheck)

namespace {

// Copies by length, so a zero byte inside the string would survive. Comparing as QByteArray gives
// both sides of QCOMPARE the same type and makes a mismatch print readably.
QByteArray bytes(const std::string &s)
{
    return QByteArray::fromStdString(s);
}

// Borrows the array's storage without copying. The result is valid only while the array lives
// unchanged, so pass a named variable or use the view within the same expression.
std::string_view view(const QByteArray &a)
{
    return std::string_view(a.constData(), static_cast<size_t>(a.size()));
}

} // namespace

// Qt Test runs the private slots and pairs them by name: a slot ending in _data fills the table,
// then the slot without that suffix runs once per row. Renaming one of a pair without the other
// breaks the link, and QFETCH then finds no data.
class TestTransportEncoding : public QObject
{
    Q_OBJECT

private slots:
    void formEncoding_data();
    void formEncoding();
    void urlSafe_data();
    void urlSafe();
    void endpoint_data();
    void endpoint();
    void loopbackHost_data();
    void loopbackHost();
    void milliseconds_data();
    void milliseconds();
    void settings_data();
    void settings();
};

void TestTransportEncoding::formEncoding_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("unreserved kept") << QByteArray("AZaz09-._~") << QByteArray("AZaz09-._~");
    QTest::newRow("space as plus") << QByteArray("a b  c") << QByteArray("a+b++c");
    // The separators of a form body must not survive inside a value: & is byte 0x26 and = is 0x3D,
    // so a&b=c stays one value instead of splitting into two pairs.
    QTest::newRow("separators encoded") << QByteArray("a&b=c") << QByteArray("a%26b%3Dc");
    // Since a space is written as +, a literal plus has to become %2B or it would be read back as
    // a space.
    QTest::newRow("plus encoded") << QByteArray("1+1") << QByteArray("1%2B1");
    QTest::newRow("percent encoded") << QByteArray("100%") << QByteArray("100%25");
    // The input is taken as raw text, never as already encoded: the % becomes %25 and the digits
    // 41 follow unchanged. urlSafe() does the opposite with the same three bytes.
    QTest::newRow("escape encoded again") << QByteArray("%41") << QByteArray("%2541");
    QTest::newRow("hash") << QByteArray("#x") << QByteArray("%23x");
    // Encoding works byte by byte on UTF-8, with upper-case hex: é is C3 A9 and € is E2 82 AC,
    // giving five escapes for two characters.
    QTest::newRow("non-ASCII UTF-8")
        << QString::fromUtf8("é€").toUtf8() << QByteArray("%C3%A9%E2%82%AC");
    QTest::newRow("control bytes")
        << QByteArray("\x01\t\n\x1f\x7f") << QByteArray("%01%09%0A%1F%7F");
    QTest::newRow("query punctuation") << QByteArray("/?:@") << QByteArray("%2F%3F%3A%40");
}

void TestTransportEncoding::formEncoding()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    // QCOMPARE returns from the slot on a mismatch, so the append check below runs only for rows
    // that pass here.
    QCOMPARE(bytes(formEncoded(view(input))), expected);

    // Appending keeps what the buffer held.
    std::string out = "x=";
    appendFormEncoded(out, view(input));
    QCOMPARE(bytes(out), QByteArray("x=") + expected);
}

void TestTransportEncoding::urlSafe_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    // The input is a piece of query that is already assembled, so & and = keep their meaning and
    // pass through, unlike in form encoding.
    QTest::newRow("parameters kept")
        << QByteArray("&cd1=trial&cd2=mac") << QByteArray("&cd1=trial&cd2=mac");
    QTest::newRow("space") << QByteArray("&en=a b") << QByteArray("&en=a%20b");
    QTest::newRow("plus kept") << QByteArray("&x=a+b") << QByteArray("&x=a+b");
    // A percent sign followed by two hex digits counts as an existing escape and is copied as it
    // is, including the lower-case f; it is neither decoded nor normalised.
    QTest::newRow("escape kept") << QByteArray("&x=%41%2f") << QByteArray("&x=%41%2f");
    // As z is not a hex digit, this % is plain text and becomes %25, while zz is kept.
    QTest::newRow("bad escape") << QByteArray("&x=%zz") << QByteArray("&x=%25zz");
    // An escape needs both digits. Here the input ends after one, so the check must not read past
    // the end; the same holds for the two rows below, where nothing follows the percent sign.
    QTest::newRow("half escape") << QByteArray("&x=%4") << QByteArray("&x=%254");
    QTest::newRow("trailing percent") << QByteArray("&x=50%") << QByteArray("&x=50%25");
    QTest::newRow("lone percent") << QByteArray("%") << QByteArray("%25");
    QTest::newRow("placeholder text") << QByteArray("&x=%1") << QByteArray("&x=%251");
    QTest::newRow("hash") << QByteArray("&x=#1") << QByteArray("&x=%231");
    QTest::newRow("non-ASCII UTF-8")
        << QString::fromUtf8("&x=é").toUtf8() << QByteArray("&x=%C3%A9");
    // Carriage return and line feed come out as %0D and %0A, so no raw line break can reach a URL.
    QTest::newRow("control bytes")
        << QByteArray("&x=\x01\t\r\n\x7f") << QByteArray("&x=%01%09%0D%0A%7F");
    QTest::newRow("not allowed in a query")
        << QByteArray("\"<>[\\]^`{|}") << QByteArray("%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D");
    QTest::newRow("allowed in a query")
        << QByteArray("?/:@!$'()*,;~") << QByteArray("?/:@!$'()*,;~");
}

void TestTransportEncoding::urlSafe()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    // The namespace is needed: inside this class the plain name urlSafe finds the test slot, which
    // takes no arguments and hides the library function.
    QCOMPARE(bytes(brevant::urlSafe(view(input))), expected);

    // What comes out is already URL-safe: a second pass changes nothing.
    QCOMPARE(bytes(brevant::urlSafe(view(expected))), expected);
}

void TestTransportEncoding::endpoint_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<EndpointCheck>("expected");

    // Refused is for URLs that can be read but are not permitted, such as plain http to a remote
    // host. Invalid is for text that cannot be accepted as an endpoint URL at all. settings()
    // depends on the difference.
    const auto accepted = EndpointCheck::Accepted;
    const auto refused = EndpointCheck::Refused;
    const auto invalid = EndpointCheck::Invalid;

    QTest::newRow("loopback") << QByteArray("http://127.0.0.1") << accepted;
    // The whole 127.x.x.x range counts as loopback, not just 127.0.0.1.
    QTest::newRow("loopback net, port, path") << QByteArray("http://127.5.6.7:8/x") << accepted;
    QTest::newRow("IPv6 loopback") << QByteArray("http://[::1]:9/") << accepted;
    QTest::newRow("IPv6 loopback, long form")
        << QByteArray("http://[0:0:0:0:0:0:0:1]/") << accepted;
    QTest::newRow("IPv4-mapped loopback") << QByteArray("http://[::ffff:127.0.0.1]/") << accepted;
    QTest::newRow("localhost") << QByteArray("http://localhost/") << accepted;
    // Scheme and host are matched without regard to case.
    QTest::newRow("localhost, upper case") << QByteArray("HTTP://LocalHost:80/c?x=1") << accepted;
    QTest::newRow("query without path") << QByteArray("http://127.0.0.1:5?v=1") << accepted;
    QTest::newRow("https name") << QByteArray("https://www.google-analytics.com/g/collect")
                                << accepted;
    // The loopback rule applies to plain http only; over https a private address passes too.
    QTest::newRow("https address") << QByteArray("https://10.1.2.3:8443/x") << accepted;
    QTest::newRow("https IPv6") << QByteArray("https://[2001:db8::1]/x") << accepted;
    QTest::newRow("https escape in path") << QByteArray("https://h.example/a%20b") << accepted;

    QTest::newRow("plain http elsewhere") << QByteArray("http://example.com") << refused;
    QTest::newRow("plain http, private address") << QByteArray("http://10.0.0.1/x") << refused;
    QTest::newRow("plain http, 128.0.0.1") << QByteArray("http://128.0.0.1/") << refused;
    // The host must equal localhost as a whole. Matching only its beginning would let this name
    // through, and matching only its end would let the next row through.
    QTest::newRow("plain http, localhost lookalike")
        << QByteArray("http://localhost.example.com/") << refused;
    QTest::newRow("plain http, subdomain of localhost")
        << QByteArray("http://a.localhost/") << refused;
    QTest::newRow("plain http, short loopback form") << QByteArray("http://127.1/") << refused;
    QTest::newRow("plain http, IPv6 elsewhere") << QByteArray("http://[2001:db8::1]/") << refused;
    // The text before @ is user information, so the real host is example.com. A check that stopped
    // at the loopback address would judge the wrong host.
    QTest::newRow("credentials") << QByteArray("http://127.0.0.1@example.com/") << refused;
    QTest::newRow("credentials over https") << QByteArray("https://u:p@example.com/") << refused;
    // The C++ literal holds a single backslash. With an @ after it the answer is Refused, whereas
    // the later row with a backslash and no @ is Invalid.
    QTest::newRow("credentials behind backslash")
        << QByteArray("http://127.0.0.1\\@example.com/") << refused;
    QTest::newRow("other scheme") << QByteArray("ftp://127.0.0.1/") << refused;

    QTest::newRow("empty") << QByteArray() << invalid;
    QTest::newRow("garbage") << QByteArray("not a url") << invalid;
    QTest::newRow("no scheme") << QByteArray("127.0.0.1:80/x") << invalid;
    QTest::newRow("no host") << QByteArray("https:///x") << invalid;
    QTest::newRow("empty port") << QByteArray("http://127.0.0.1:/x") << invalid;
    QTest::newRow("port zero") << QByteArray("http://127.0.0.1:0/") << invalid;
    // One above 65535, the highest port number.
    QTest::newRow("port too big") << QByteArray("http://127.0.0.1:65536/") << invalid;
    QTest::newRow("port not a number") << QByteArray("http://127.0.0.1:8a/") << invalid;
    QTest::newRow("unbracketed IPv6") << QByteArray("http://::1/") << invalid;
    QTest::newRow("unclosed bracket") << QByteArray("http://[::1/") << invalid;
    // Brackets are reserved for IPv6 addresses, so even a name that is accepted bare is invalid
    // inside them.
    QTest::newRow("bracketed name") << QByteArray("http://[localhost]/") << invalid;
    QTest::newRow("fragment") << QByteArray("https://h.example/x#y") << invalid;
    QTest::newRow("space") << QByteArray("https://h.example/a b") << invalid;
    QTest::newRow("backslash in host") << QByteArray("http://127.0.0.1\\x/") << invalid;
    QTest::newRow("bad escape") << QByteArray("https://h.example/%zz") << invalid;
    QTest::newRow("non-ASCII host")
        << QString::fromUtf8("https://bücher.example/").toUtf8() << invalid;
    QTest::newRow("control byte") << QByteArray("https://h.example/\x01") << invalid;
    // The prefix is 18 bytes, so this URL has 4114. Its characters are all legal, which leaves
    // length as the only ground for rejecting it.
    QTest::newRow("too long") << QByteArray("https://h.example/") + QByteArray(4096, 'a')
                              << invalid;
}

void TestTransportEncoding::endpoint()
{
    QFETCH(QByteArray, url);
    QFETCH(EndpointCheck, expected);
    QCOMPARE(checkEndpoint(view(url)), expected);
}

void TestTransportEncoding::loopbackHost_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("loopback");

    QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1") << true;
    QTest::newRow("127.255.255.254") << QByteArray("127.255.255.254") << true;
    // The host is given without the brackets it wears in a URL.
    QTest::newRow("::1") << QByteArray("::1") << true;
    QTest::newRow("localhost") << QByteArray("localhost") << true;
    QTest::newRow("126.0.0.1") << QByteArray("126.0.0.1") << false;
    QTest::newRow("0.0.0.0") << QByteArray("0.0.0.0") << false;
    QTest::newRow("::") << QByteArray("::") << false;
    QTest::newRow("::2") << QByteArray("::2") << false;
    // A trailing dot is not stripped before matching, for addresses or for names.
    QTest::newRow("127.0.0.1.") << QByteArray("127.0.0.1.") << false;
    QTest::newRow("localhost.") << QByteArray("localhost.") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestTransportEncoding::loopbackHost()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, loopback);
    QCOMPARE(isLoopbackHost(view(host)), loopback);
}

void TestTransportEncoding::milliseconds_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<long>("expected"); // -1: malformed

    // The L suffix matters: the column is declared as long, and Qt Test rejects a cell whose type
    // differs from its column.
    QTest::newRow("one") << QByteArray("1") << 1L;
    QTest::newRow("plain") << QByteArray("2500") << 2500L;
    // Read as decimal despite the leading zero; as octal it would be 168.
    QTest::newRow("leading zero") << QByteArray("0250") << 250L;
    // The upper bound is inclusive: 10 * 60 * 1000 = 600000 is accepted and the next row, one
    // more, is not.
    QTest::newRow("ten minutes") << QByteArray("600000") << 600000L;
    QTest::newRow("above ten minutes") << QByteArray("600001") << -1L;
    QTest::newRow("zero") << QByteArray("0") << -1L;
    QTest::newRow("negative") << QByteArray("-5") << -1L;
    QTest::newRow("plus sign") << QByteArray("+5") << -1L;
    QTest::newRow("spaces") << QByteArray(" 5 ") << -1L;
    QTest::newRow("fraction") << QByteArray("5.5") << -1L;
    QTest::newRow("unit") << QByteArray("5ms") << -1L;
    QTest::newRow("empty") << QByteArray() << -1L;
    // Too large for a 64-bit integer. It must count as malformed instead of wrapping round to some
    // value in range.
    QTest::newRow("overflow") << QByteArray("99999999999999999999999") << -1L;
}

void TestTransportEncoding::milliseconds()
{
    QFETCH(QByteArray, text);
    QFETCH(long, expected);
    const auto value = parseMilliseconds(view(text));
    // An empty optional is folded into -1, which cannot clash with a good result because accepted
    // values start at 1.
    QCOMPARE(value.value_or(-1L), expected);
}

void TestTransportEncoding::settings_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("compiledBigData");
    QTest::addColumn<QByteArray>("uaUrl");
    QTest::addColumn<QByteArray>("bigDataUrl");
    QTest::addColumn<long>("timeoutMs");
    QTest::addColumn<long>("connectTimeoutMs");

    const QByteArray ua("https://www.google-analytics.com/collect");
    // Serves several columns: no variable set, no compiled default, or, among the expected URLs, a
    // disabled sink.
    const QByteArray none;
    const QByteArray compiled("https://bd.example/report");

    QTest::newRow("nothing set") << none << none << none << ua << none << 10000L << 5000L;
    QTest::newRow("compiled big-data default")
        << none << none << compiled << ua << compiled << 10000L << 5000L;
    QTest::newRow("big-data overridden")
        << QByteArray("BREVANT_BIGDATA_URL") << QByteArray("http://127.0.0.1:7/b") << compiled << ua
        << QByteArray("http://127.0.0.1:7/b") << 10000L << 5000L;
    // A set endpoint that cannot be read disables its sink, never the default.
    QTest::newRow("garbage big-data disables it")
        << QByteArray("BREVANT_BIGDATA_URL") << QByteArray("::nope::") << compiled << ua << none
        << 10000L << 5000L;
    QTest::newRow("empty big-data disables it")
        << QByteArray("BREVANT_BIGDATA_URL") << QByteArray("") << compiled << ua << none << 10000L
        << 5000L;
    QTest::newRow("loopback UA") << QByteArray("BREVANT_UA_URL")
                                 << QByteArray("http://[::1]:9/collect") << none
                                 << QByteArray("http://[::1]:9/collect") << none << 10000L << 5000L;
    // Kept, so that its calls fail instead of going to the default.
    QTest::newRow("refused UA kept")
        << QByteArray("BREVANT_UA_URL") << QByteArray("http://example.com/collect") << none
        << QByteArray("http://example.com/collect") << none << 10000L << 5000L;
    // Without a scheme the text is Invalid, so the URL ends up empty. The row above is merely
    // Refused and is kept as written.
    QTest::newRow("garbage UA disables it") << QByteArray("BREVANT_UA_URL") << QByteArray("collect")
                                            << none << none << none << 10000L << 5000L;
    QTest::newRow("timeout") << QByteArray("BREVANT_TIMEOUT_MS") << QByteArray("300") << none << ua
                             << none << 300L << 5000L;
    // Timeouts treat bad input differently from endpoints: a value that does not parse falls back
    // to the default of 10000.
    QTest::newRow("malformed timeout") << QByteArray("BREVANT_TIMEOUT_MS") << QByteArray("3s")
                                       << none << ua << none << 10000L << 5000L;
    QTest::newRow("connect timeout") << QByteArray("BREVANT_CONNECT_TIMEOUT_MS")
                                     << QByteArray("750") << none << ua << none << 10000L << 750L;
    QTest::newRow("malformed connect timeout")
        << QByteArray("BREVANT_CONNECT_TIMEOUT_MS") << QByteArray("-1") << none << ua << none
        << 10000L << 5000L;
}

void TestTransportEncoding::settings()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, compiledBigData);
    QFETCH(QByteArray, uaUrl);
    QFETCH(QByteArray, bigDataUrl);
    QFETCH(long, timeoutMs);
    QFETCH(long, connectTimeoutMs);

    std::map<std::string, std::string> env;
    // Each row sets at most one variable. The test is on the name, so a variable set to an empty
    // value still gets an entry and differs from an unset one.
    if (!name.isEmpty())
        env[name.toStdString()] = value.toStdString();
    // The environment is replaced by a lookup into the map, so the result does not depend on
    // variables set on the machine running the test.
    const Settings s = Settings::fromLookup(
        [&env](const char *key) -> const char * {
            const auto it = env.find(key);
            // A null pointer means unset, as with getenv. Otherwise the pointer leads into the
            // map's own string, which stays valid because env is not changed and outlives the
            // call.
            return it == env.end() ? nullptr : it->second.c_str();
        },
        view(compiledBigData));

    QCOMPARE(bytes(s.uaUrl), uaUrl);
    // Fixed for all rows, so this also checks that overriding the other endpoints leaves this one
    // alone.
    QCOMPARE(bytes(s.ga4Url), QByteArray("https://www.google-analytics.com/g/collect"));
    QCOMPARE(bytes(s.bigDataUrl), bigDataUrl);
    QCOMPARE(s.timeoutMs, timeoutMs);
    QCOMPARE(s.connectTimeoutMs, connectTimeoutMs);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file instead of a header.
QTEST_GUILESS_MAIN(TestTransportEncoding)
#include "tst_transport_encoding.moc"
