#include "httprequestparser.h"

#include <QtTest/QtTest>

namespace {

// One line per result, so a mismatch shows what differs. Where the next
// request starts is checked by reading several in a row.
QByteArray describe(const HttpParseResult &result)
{
    static const char *const names[] = {"incomplete", "bad", "complete"};
    QByteArray text = names[result.status];
    switch (result.status) {
    case HttpParseResult::Incomplete:
        text += result.wantsContinue ? " wants-continue" : "";
        break;
    case HttpParseResult::Bad:
        if (result.errorStatus != 400)
            text += ' ' + QByteArray::number(result.errorStatus);
        text += " (" + result.error + ')';
        break;
    case HttpParseResult::Complete: {
        const HttpRequest &r = result.request;
        text += ' ' + r.method + ' ' + r.path + " ?" + r.query + " 1."
            + QByteArray::number(r.minorVersion) + (r.keepAlive ? " keep-alive" : " close") + " ["
            + r.body + ']';
        break;
    }
    }
    return text;
}

// A literal with NUL bytes in it, all of them kept.
template<int N> QByteArray bytes(const char (&literal)[N])
{
    // N counts the NUL that ends the literal, hence the minus one. Without an explicit length
    // QByteArray would stop at the first NUL inside the data.
    return QByteArray(literal, N - 1);
}

// Content-Length is taken from the body, so the two agree until a test cuts the result. Extra
// headers are pasted in as they are, and each must bring its own CRLF.
QByteArray post(const QByteArray &target, const QByteArray &body, const QByteArray &headers = {})
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray chunkedHead
    = "POST /v1/upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// Feeds a stream to one parser the way a connection does, `piece` bytes per
// read, and answers what it made of it.
QList<QByteArray> feedInPieces(const QByteArray &stream, int piece)
{
    QList<QByteArray> results;
    HttpRequestParser parser;
    QByteArray buffer;
    // Offset of the first byte not yet consumed. The buffer is never trimmed, and appending may
    // move it, so the pointer handed to the parser is taken afresh for each call.
    qsizetype start = 0;
    for (int at = 0; at < stream.size(); at += piece) {
        buffer += stream.mid(at, piece);
        // One read can finish several requests, so parsing goes on until the parser asks for more.
        // Once all bytes are consumed it is called with length 0, which has to come back as
        // incomplete to end the loop.
        for (;;) {
            const HttpParseResult result
                = parser.parse(buffer.constData() + start, buffer.size() - start);
            if (result.status == HttpParseResult::Incomplete)
                break;
            results.append(describe(result));
            // After a bad request there is no known place where the next one starts, so the rest
            // of the stream is left unread.
            if (result.status == HttpParseResult::Bad)
                return results;
            start += result.consumed;
        }
    }
    return results;
}

} // namespace

class TestHttpRequestParser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void pipelined_data();
    void pipelined();
};

void TestHttpRequestParser::parse_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray pad(70 * 1024, 'a');

    QTest::newRow("GET with a query")
        << QByteArray("GET /collect?v=1&t=pageview HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        << QByteArray("complete GET /collect ?v=1&t=pageview 1.1 keep-alive []");
    QTest::newRow("POST with Content-Length")
        << post("/g/collect?v=2", "en=page_view")
        << QByteArray("complete POST /g/collect ?v=2 1.1 keep-alive [en=page_view]");
    QTest::newRow("line ends without CR")
        << QByteArray("POST /x HTTP/1.1\nHost: h\nContent-Length: 2\n\n{}")
        << QByteArray("complete POST /x ? 1.1 keep-alive [{}]");
    QTest::newRow("empty lines ahead of the request line")
        << QByteArray("\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n")
        << QByteArray("complete GET / ? 1.1 keep-alive []");
    QTest::newRow("absolute target")
        << QByteArray("GET http://127.0.0.1:8080/collect?v=1#top HTTP/1.1\r\nHost: h\r\n\r\n")
        << QByteArray("complete GET /collect ?v=1 1.1 keep-alive []");
    QTest::newRow("HTTP/1.0 closes by default")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << QByteArray("complete GET / ? 1.0 close []");
    QTest::newRow("HTTP/1.0 asking for keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
        << QByteArray("complete GET / ? 1.0 keep-alive []");
    QTest::newRow("Connection close in a list")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nconnection: TE, Close\r\n\r\n")
        << QByteArray("complete GET / ? 1.1 close []");
    QTest::newRow("chunked with extension and trailer")
        << chunkedHead + "4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\nX-Trailer: 1\r\n\r\n"
        << QByteArray("complete POST /v1/upload ? 1.1 keep-alive [Wikipedia]");
    QTest::newRow("chunked, upper-case hex, bare LF")
        << QByteArray(
               "POST / HTTP/1.1\nHost: h\nTransfer-Encoding: Chunked\n\nA\n0123456789\n0\n\n")
        << QByteArray("complete POST / ? 1.1 keep-alive [0123456789]");
    QTest::newRow("Expect 100-continue, head only") << QByteArray(
        "POST /big HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
                                                    << QByteArray("incomplete wants-continue");
    QTest::newRow("Expect 100-continue, body sent anyway")
        << QByteArray("POST /big HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
                      "5\r\n\r\n[1,2]")
        << QByteArray("complete POST /big ? 1.1 keep-alive [[1,2]]");
    QTest::newRow("Expect 100-continue, chunked head only")
        << QByteArray("POST /big HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n")
        << QByteArray("incomplete wants-continue");
    QTest::newRow("head not finished")
        << QByteArray("GET /collect HTTP/1.1\r\nHost: 1") << QByteArray("incomplete");
    QTest::newRow("body not finished")
        << post("/collect", "v=1&t=event").chopped(3) << QByteArray("incomplete");
    QTest::newRow("chunk not finished")
        << chunkedHead + "10\r\nonly part" << QByteArray("incomplete");

    QTest::newRow("head over 64 KiB, unfinished") << "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + pad
                                                  << QByteArray("bad (header section too large)");
    QTest::newRow("head over 64 KiB, finished") << "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + pad
            + "\r\n\r\n" << QByteArray("bad (header section too large)");
    QTest::newRow("Content-Length not a number")
        << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12abc\r\n\r\n")
        << QByteArray("bad (Content-Length is not a number)");
    QTest::newRow("Content-Length negative")
        << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n")
        << QByteArray("bad (Content-Length is not a number)");
    QTest::newRow("Content-Length empty")
        << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n")
        << QByteArray("bad (Content-Length is not a number)");
    QTest::newRow("Content-Length over 16 MiB")
        << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16777217\r\n\r\n")
        << QByteArray("bad 413 (body too large)");
    QTest::newRow("Content-Length past any integer") << QByteArray(
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999999\r\n\r\n")
                                                     << QByteArray("bad 413 (body too large)");
    QTest::newRow("Content-Length twice, different")
        << QByteArray(
               "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc")
        << QByteArray("bad (conflicting Content-Length values)");
    QTest::newRow("Content-Length beside chunked")
        << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n")
        << QByteArray("bad (both Content-Length and Transfer-Encoding)");
    QTest::newRow("gzip transfer coding")
        << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
        << QByteArray("bad (unsupported Transfer-Encoding)");
    QTest::newRow("chunk size not hex") << chunkedHead + "zz\r\n"
                                        << QByteArray("bad (malformed chunk size)");
    QTest::newRow("chunk longer than its size") << chunkedHead + "3\r\nabcd\r\n"
                                                << QByteArray("bad (chunk data not followed by a "
                                                              "line end)");
    QTest::newRow("chunk over 16 MiB") << chunkedHead + "1000001\r\n"
                                       << QByteArray("bad 413 (body too large)");
    QTest::newRow("chunk size line without end")
        << chunkedHead + QByteArray(2000, '0') << QByteArray("bad (chunk size line too long)");
    QTest::newRow("TLS hello on the plain port")
        << bytes("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03")
        << QByteArray("bad (not an HTTP request line)");
    QTest::newRow("text that is not HTTP")
        << QByteArray("HELLO\r\n\r\n") << QByteArray("bad (not an HTTP request line)");
    QTest::newRow("method never ends")
        << QByteArray(40, 'A') << QByteArray("bad (method too long)");
    QTest::newRow("HTTP/2 request line")
        << QByteArray("GET / HTTP/2.0\r\n\r\n") << QByteArray("bad (unsupported HTTP version)");
    QTest::newRow("target without slash") << QByteArray("GET collect HTTP/1.1\r\nHost: h\r\n\r\n")
                                          << QByteArray("bad (unsupported request target)");
    QTest::newRow("control byte in the target")
        << QByteArray("GET /a\x01z HTTP/1.1\r\nHost: h\r\n\r\n")
        << QByteArray("bad (control character in the request target)");
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n")
                                          << QByteArray("bad (malformed header line)");
    QTest::newRow("space before the colon") << QByteArray("GET / HTTP/1.1\r\nHost : x\r\n\r\n")
                                            << QByteArray("bad (malformed header line)");
    QTest::newRow("folded header")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  continued\r\n\r\n")
        << QByteArray("bad (folded header line)");
    QTest::newRow("HTTP/1.1 without Host")
        << QByteArray("GET /collect?v=1 HTTP/1.1\r\n\r\n") << QByteArray("bad (no Host header)");
    QTest::newRow("two Host headers")
        << QByteArray("GET /collect HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n")
        << QByteArray("bad (more than one Host header)");
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /collect HTTP/1.0\r\n\r\n")
                                           << QByteArray("complete GET /collect ? 1.0 close []");
    QTest::newRow("Transfer-Encoding on HTTP/1.0")
        << QByteArray(
               "POST /v1 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n")
        << QByteArray("bad (Transfer-Encoding on HTTP/1.0)");
    QTest::newRow("NUL in a header value")
        << bytes("GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\0002\r\n\r\n")
        << QByteArray("bad (control character in a header value)");
}

// Every input is read three ways that must agree: whole, one byte per read,
// and in two reads split at every position.
void TestHttpRequestParser::parse()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);

    const HttpParseResult whole = parseHttpRequest(input);
    QCOMPARE(describe(whole), expected);

    // Each call gets the input from its beginning, one byte longer than before; the parser is
    // never handed just the new bytes.
    HttpRequestParser parser;
    HttpParseResult last;
    int at = 0;
    while (at < input.size()) {
        last = parser.parse(input.constData(), ++at);
        if (last.status != HttpParseResult::Incomplete)
            break;
    }
    QCOMPARE(describe(last), expected);
    // A complete request must use up all of its input and may not be reported before the last byte
    // is in. A bad one may be refused earlier, so its position is not checked.
    if (whole.status == HttpParseResult::Complete) {
        QCOMPARE(whole.consumed, qsizetype(input.size()));
        QCOMPARE(at, input.size()); // not a byte early
    }

    // Parsing at every split point takes two calls per position, which for the inputs of 70 KiB
    // would mean more than 140000 calls.
    if (input.size() > 4096)
        return;
    for (int split = 1; split < input.size(); ++split) {
        HttpRequestParser twoReads;
        HttpParseResult first = twoReads.parse(input.constData(), split);
        if (first.status == HttpParseResult::Incomplete) {
            QCOMPARE(describe(twoReads.parse(input)), expected);
        } else {
            // Ending on the first part alone is right just for input that is bad as a whole; a
            // good request lacks at least its last byte here.
            QCOMPARE(whole.status, HttpParseResult::Bad);
            QCOMPARE(describe(first), expected);
        }
    }
}

void TestHttpRequestParser::pipelined_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("one byte per read") << 1;
    QTest::newRow("seven bytes per read") << 7;
    QTest::newRow("all at once") << 4096;
}

void TestHttpRequestParser::pipelined()
{
    QFETCH(int, piece);
    const QByteArray stream = post("/collect", "v=1&t=event") + chunkedHead
        + "3\r\n[1]\r\n0\r\n\r\n"
        + "GET /g/collect?v=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + "garbage\r\n\r\n";
    const QList<QByteArray> expected {
        "complete POST /collect ? 1.1 keep-alive [v=1&t=event]",
        "complete POST /v1/upload ? 1.1 keep-alive [[1]]",
        "complete GET /g/collect ?v=2 1.1 close []",
        "bad (not an HTTP request line)",
    };
    QCOMPARE(feedInPieces(stream, piece), expected);
}

QTEST_APPLESS_MAIN(TestHttpRequestParser)
#include "tst_httprequestparser.moc"
