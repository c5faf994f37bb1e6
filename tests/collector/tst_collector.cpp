/*
 * Runs the collector behind real sockets, in the test's process or as the built program, and
 * checks what clients are answered against what is recorded. In-process tests share one collector
 * and one list of records: init() empties the list and starts a default collector, a signal
 * appends to the list for each recorded request, and cleanup() destroys the collector. A test that
 * needs other options calls start() again, which puts a new collector in the default one's place.
 * Tests that talk to the program read its port from the first line it prints.
 */
#include "qracollector.h"
#include "testclient.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

using Sink = QraCollector::Sink;

namespace {

// Gives a well-formed request for the sink, one that a healthy collector answers with 204. The
// tests use it both as the subject and as proof that the collector still serves others.
QByteArray requestFor(Sink sink)
{
    switch (sink) {
    case Sink::Ua:
        return post("/collect", "application/x-www-form-urlencoded", "v=1&t=event&ec=a");
    case Sink::Ga4:
        // The parameters travel in the query and the body is empty, so this sink is also exercised
        // without any body bytes.
        return post("/g/collect?v=2&en=page_view", "text/plain", QByteArray());
    case Sink::Bigdata:
        break;
    }
    return post("/v1/events", "application/json", R"({"event":"start"})");
}

// The text must be a valid JSON object. Anything else parses to an empty object, and records()
// would then find no keys to compare.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// QJsonDocument holds only an array or an object, so the value is wrapped in an array to make
// scalars and null printable: 204 becomes [204]. An absent key turns into null here, so the two
// can be told apart only with contains().
QByteArray compact(const QJsonValue &value)
{
    return QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
}

QString testData(const char *name)
{
    return QStringLiteral(QRA_COLLECTOR_TEST_DATA "/") + QLatin1String(name);
}

} // namespace

// Qt Test calls init() and cleanup() around every data row too, so each row begins with a new
// collector whose sequence and connection numbers start at 1.
class TestCollector : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void records_data();
    void records();
    void expectContinue();
    void keepAliveAndClose();
    void pipelinedAnswersKeepTheirOrder();
    void slowAndIdleConnectionsEnd_data();
    void slowAndIdleConnectionsEnd();
    void bufferedBytesAreBounded();
    void smallClientsServedWhileBigBodiesHoldTheBound();
    void routes_data();
    void routes();
    void status_data();
    void status();
    void malformedInput_data();
    void malformedInput();
    void https();
    void runsInItsOwnThread();
    void program_data();
    void program();
    void programListensOnAddress();
    void programRejectsBadOptions_data();
    void programRejectsBadOptions();
    void listenErrorNamesAddress();

private:
    void start(const QraCollector::Options &options = {});

    std::unique_ptr<QraCollector> m_collector;
    // In the order the signals arrive. Only init() clears it; a second start() within a test
    // leaves it as it is.
    QList<QJsonObject> m_records;
};

// A failed QVERIFY in here returns from this function only, and the calling test goes on. A caller
// that must not continue has to ask QTest::currentTestFailed(), as https() does.
void TestCollector::start(const QraCollector::Options &options)
{
    // The assignment destroys the previous collector once the new one is built and before the new
    // one listens.
    m_collector = std::make_unique<QraCollector>(options);
    connect(m_collector.get(), &QraCollector::requestRecorded, this,
            [this](const QJsonObject &record) { m_records.append(record); });
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // clients then ask port() for the number.
    QVERIFY2(m_collector->listen(0), qPrintable(m_collector->errorString()));
    QVERIFY(m_collector->port() != 0);
}

void TestCollector::init()
{
    m_records.clear();
    start();
}

void TestCollector::cleanup()
{
    m_collector.reset();
}

// Each row gives a request, the status it must get, and the part of the record that matters for
// it. Keys left out of the expected object are not compared.
void TestCollector::records_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonObject>("expected"); // the record holds at least these
    QTest::addColumn<bool>("hasBody");

    // A repeated name keeps its last value in "params" ("el" is "last"), while "pairs" keeps both
    // in the order sent. A plus sign becomes a space, and "cd1", which has no equals sign, gets an
    // empty value.
    QTest::newRow("ua form POST")
        << post("/collect", "application/x-www-form-urlencoded",
                "v=1&tid=UA-1-1&ec=Menu%20Bar&ea=open+file&el=%E2%9C%93&el=last&cd1")
        << 204
        << object(R"({"seq":1,"sink":"ua","method":"POST","path":"/collect","target":"/collect",
                      "params":{"v":"1","tid":"UA-1-1","ec":"Menu Bar","ea":"open file",
                                "el":"last","cd1":""},
                      "pairs":[["v","1"],["tid","UA-1-1"],["ec","Menu Bar"],["ea","open file"],
                               ["el","✓"],["el","last"],["cd1",""]],
                      "contentType":"application/x-www-form-urlencoded","connection":1,
                      "status":204})")
        << false;
    // Decoding and raw text are checked side by side: %FF is not valid UTF-8 and decodes to
    // U+FFFD, whereas "rawBody" keeps the percent signs just as they were sent.
    QTest::newRow("ua POST with text that JSON escapes")
        << post("/collect", "application/x-www-form-urlencoded",
                "q=%22a%5Cb%0A%01%C3%A9%FF&raw=\"x\\y\"\t")
        << 204 << object(R"({"params":{"q":"\"a\\b\n\u0001é\ufffd","raw":"\"x\\y\"\t"},
                      "rawBody":"q=%22a%5Cb%0A%01%C3%A9%FF&raw=\"x\\y\"\t"})")
        << false;
    QTest::newRow("ua GET with a query")
        << QByteArray("GET /collect?v=1&t=pageview&dp=%2Fhome HTTP/1.1\r\nHost: x\r\n\r\n") << 204
        << object(R"({"sink":"ua","method":"GET","params":{"v":"1","t":"pageview","dp":"/home"},
                      "rawBody":"","contentType":"","status":204})")
        << false;
    // The query's pairs come first, then those of each body line, whether it ends in CRLF or LF.
    // "en" therefore runs page_view, scroll, click, and "params" ends with click. Unlike in the
    // form body above, the plus sign in "a+b" stays.
    QTest::newRow("ga4 POST with query and batch lines")
        << post("/g/collect?v=2&tid=G-ABC&en=page_view&ep.q=a+b", "text/plain",
                "en=scroll&epn.percent=90\r\nen=click\n")
        << 204 << object(R"({"sink":"ga4","path":"/g/collect",
                      "target":"/g/collect?v=2&tid=G-ABC&en=page_view&ep.q=a+b",
                      "params":{"v":"2","tid":"G-ABC","en":"click","ep.q":"a+b",
                                "epn.percent":"90"},
                      "pairs":[["v","2"],["tid","G-ABC"],["en","page_view"],["ep.q","a+b"],
                               ["en","scroll"],["epn.percent","90"],["en","click"]]})")
        << false;
    // The body is recorded twice, parsed and as raw text; the key in the query still lands in
    // "params".
    QTest::newRow("bigdata JSON POST")
        << post("/v1/events?key=k1", "application/json", R"({"event":"start","n":[1,2.5]})") << 204
        << object(R"({"sink":"bigdata","path":"/v1/events","params":{"key":"k1"},
                      "body":{"event":"start","n":[1,2.5]},
                      "rawBody":"{\"event\":\"start\",\"n\":[1,2.5]}",
                      "contentType":"application/json","status":204})")
        << true;
    // The chunks of 7 and 4 bytes split the document inside its array, so they have to be joined,
    // giving {"n":[1,2]}, before the JSON is parsed.
    QTest::newRow("bigdata chunked JSON")
        << QByteArray("POST /v1/events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n7\r\n{\"n\":[1\r\n4\r\n,2]}\r\n0\r\n\r\n")
        << 204 << object(R"({"sink":"bigdata","body":{"n":[1,2]},"status":204})") << true;
    // A document is an object; other JSON is refused, and recorded as it came.
    QTest::newRow("bigdata lone JSON string")
        << post("/v1/events", "application/json", R"( "text" )") << 400
        << object(R"({"body":"text","status":400})") << true;
    QTest::newRow("bigdata JSON array") << post("/v1/events", "application/json", "[1,2,3]") << 400
                                        << object(R"({"body":[1,2,3],"status":400})") << true;
    // Null is a parsed body as well: the key must be present with the value null, which the true
    // in the last column checks.
    QTest::newRow("bigdata JSON null") << post("/v1/events", "application/json", "null") << 400
                                       << object(R"({"body":null,"status":400})") << true;
    // What cannot be parsed gets no "body" key, but the raw text is still recorded.
    QTest::newRow("bigdata invalid JSON")
        << post("/v1/events", "application/json", R"({"event":)") << 400
        << object(R"({"sink":"bigdata","rawBody":"{\"event\":","status":400})") << false;
    QTest::newRow("bigdata with the idempotency headers")
        << post("/v1/events", "application/json", R"({"event":"start"})",
                "Idempotency-Key: 0b9d2c4e-8f1a-4c3b-9e2d-5a6f7b8c9d0e\r\n"
                "First-Attempt: 2026-12-23T23:10:00.123Z\r\n")
        << 204 << object(R"({"idempotencyKey":"0b9d2c4e-8f1a-4c3b-9e2d-5a6f7b8c9d0e",
                      "firstAttempt":"2026-12-23T23:10:00.123Z","status":204})")
        << true;
    // Absent headers are compared with null, not with an empty string.
    QTest::newRow("bigdata without the idempotency headers")
        << post("/v1/events", "application/json", R"({"event":"start"})") << 204
        << object(R"({"idempotencyKey":null,"firstAttempt":null})") << true;
    QTest::newRow("bigdata empty body") << post("/v1/events", "application/json", QByteArray())
                                        << 400 << object(R"({"status":400})") << false;

    // The numbers 0 to 199999 have 1,088,890 digits and 199,999 commas between them. With the 8
    // bytes around them the body is 1,288,897 bytes, above 1 MiB and well below the 16 MiB limit.
    QByteArrayList numbers;
    for (int i = 0; i < 200000; ++i)
        numbers.append(QByteArray::number(i));
    const QByteArray large = "{\"n\":[" + numbers.join(',') + "]}";
    QTest::newRow("bigdata 1 MiB body") << post("/v1/events", "application/json", large) << 204
                                        << object(R"({"sink":"bigdata","status":204})") << true;
}

// Sends one request to the default collector and compares answer and record with the row.
void TestCollector::records()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QJsonObject, expected);
    QFETCH(bool, hasBody);

    Client client(m_collector->port());
    client.send(request);
    // The collector lives in this thread, so waiting has to run the event loop, as the QTRY_
    // macros do. A blocking wait would keep the collector from handling its events.
    QTRY_COMPARE(client.responseCount(), 1);
    QCOMPARE(client.responses().first().status, status);
    // A 204 has no body, and says no length (RFC 9110).
    if (status == 204)
        QVERIFY(!client.responses().first().head.contains("Content-Length: "));
    // Recorded before it is answered.
    QCOMPARE(m_records.size(), 1);
    const QJsonObject record = m_records.first();
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QCOMPARE(compact(record.value(it.key())), compact(it.value()));
    // Catches what the comparison above cannot: a "body" that is missing where null was expected,
    // or present where there should be none.
    QCOMPARE(record.contains(QStringLiteral("body")), hasBody);
}

// A client that asks for permission holds its body back until the interim answer arrives, so the
// collector has to send that on the head alone.
void TestCollector::expectContinue()
{
    Client client(m_collector->port());
    client.send("POST /v1/events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Expect: 100-continue\r\nContent-Length: 11\r\n\r\n");
    QTRY_COMPARE(client.interim(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    QCOMPARE(client.responseCount(), 0);
    // Ten bytes of JSON and a line end make the 11 bytes announced.
    client.send("{\"a\":true}\n");
    QTRY_COMPARE(client.responseCount(), 1);
    QCOMPARE(client.responses().first().status, 204);
    // The outer brackets come from compact(), not from the request.
    QCOMPARE(compact(m_records.first().value(QStringLiteral("body"))),
             QByteArray(R"([{"a":true}])"));
}

// Two requests on one connection and one on another show that connections are reused and numbered,
// and that closing one leaves the other open.
void TestCollector::keepAliveAndClose()
{
    Client first(m_collector->port());
    first.send(requestFor(Sink::Ua));
    QTRY_COMPARE(first.responseCount(), 1);
    first.send(requestFor(Sink::Ga4));
    QTRY_COMPARE(first.responseCount(), 2);
    Client second(m_collector->port());
    second.send(requestFor(Sink::Bigdata));
    QTRY_COMPARE(second.responseCount(), 1);

    QCOMPARE(m_records.size(), 3);
    QList<int> connections;
    for (const QJsonObject &record : qAsConst(m_records))
        connections.append(record.value(QStringLiteral("connection")).toInt());
    // The first client's requests share number 1 and the second client gets 2. The extra
    // parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(connections, (QList<int> {1, 1, 2}));
    QVERIFY(!first.isClosed());
    QVERIFY(!first.responses().at(1).head.contains("Connection: close"));

    // The header is slipped in ahead of Host, which keeps the rest of the request as it was.
    first.send(requestFor(Sink::Ua).replace("Host:", "Connection: close\r\nHost:"));
    QTRY_COMPARE(first.responseCount(), 3);
    QVERIFY(first.responses().at(2).head.contains("\r\nConnection: close"));
    QTRY_VERIFY(first.isClosed());
    QVERIFY(!second.isClosed());
}

void TestCollector::pipelinedAnswersKeepTheirOrder()
{
    // The first answer waits for its commit while the second, refused, is
    // ready at once: an answer overtaking another would show.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QraCollector::Options options;
    // Only with a store is there a commit for the first answer to wait for, so the default
    // collector would not do.
    options.store = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("s.db"));
    start(options);
    Client client(m_collector->port());
    // All three go out in one write. The outer two both expect 204, so it is the place of the 400
    // that shows the order.
    client.send(requestFor(Sink::Bigdata) + post("/v1/events", "application/json", "[1]")
                + requestFor(Sink::Ga4));
    QTRY_COMPARE(client.responseCount(), 3);
    QCOMPARE(client.responses().at(0).status, 204);
    QCOMPARE(client.responses().at(1).status, 400);
    QCOMPARE(client.responses().at(2).status, 204);
    QTRY_COMPARE(m_records.size(), 3);
}

void TestCollector::slowAndIdleConnectionsEnd_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("trickle"); // one more byte every 100 ms, never the last
    QTest::addColumn<int>("outcome"); // of Client::outcome()

    // The HTTP library cannot answer a request whose head or body has begun:
    // the slow ones are closed unanswered.
    QTest::newRow("silent from the start") << QByteArray() << false << 0;
    QTest::newRow("silent after an answer") << requestFor(Sink::Ua) << false << 204;
    QTest::newRow("half a head, then silent")
        << QByteArray("POST /collect HTTP/1.1\r\nHost: x\r\n") << false << 0;
    // Three of the 1000 bytes are sent at first. At about ten more a second the body would take
    // well over a minute, so the request's time limit has to end it.
    QTest::newRow("body trickling in")
        << QByteArray("POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nv=1")
        << true << 0;
}

void TestCollector::slowAndIdleConnectionsEnd()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, trickle);
    QFETCH(int, outcome);
    QraCollector::Options options;
    // The idle limit lies well above the 100 ms pause between trickled bytes and well below the
    // request limit, so each row can be ended by just one of the two.
    options.idleTimeoutMs = 300;
    options.requestTimeoutMs = 1000;
    start(options);

    Client client(m_collector->port());
    client.send(request);
    // Started after the first bytes were sent, so the last check asks for 900 ms and not for the
    // full 1000 ms of the request limit.
    QElapsedTimer timer;
    timer.start();
    // Idle and slow clients end; the others are served all the while.
    while (!client.isClosed() && timer.elapsed() < 10000) {
        if (trickle)
            client.send("&");
        // A new connection on each pass shows that the slow client does not hold up newcomers.
        Client other(m_collector->port());
        other.send(requestFor(Sink::Ga4));
        QTRY_COMPARE(other.responseCount(), 1);
        // The wait runs the event loop, so the collector's timers and the client's socket go on
        // working. It also sets the pace of the trickle.
        QTest::qWait(100);
    }
    QVERIFY(client.isClosed());
    QCOMPARE(client.outcome(), outcome);
    // Bytes that keep coming hold off the idle timeout, not the request's own.
    if (trickle)
        QVERIFY(timer.elapsed() >= 900);
}

void TestCollector::bufferedBytesAreBounded()
{
    QraCollector::Options options;
    options.maxBufferedBytes = 4 * 1024 * 1024;
    start(options);
    // Two unfinished requests of 1.5 MiB fit, a third does not.
    const QByteArray body = "v=1&x=" + QByteArray(3 * 512 * 1024, 'a');
    const QByteArray request = post("/collect", "application/x-www-form-urlencoded", body);
    // Without its last byte a request stays unfinished, and the collector has to keep holding what
    // has arrived of it.
    const QByteArray allButLast = request.left(request.size() - 1);
    Client first(m_collector->port());
    Client second(m_collector->port());
    Client third(m_collector->port());
    first.send(allButLast);
    second.send(allButLast);
    // Gives the collector time to take in the first two. Were all three read together, the one
    // refused need not be the third.
    QTest::qWait(300);
    third.send(allButLast);
    QTRY_COMPARE(third.responseCount(), 1);
    QCOMPARE(third.responses().first().status, 503);
    QVERIFY(third.responses().first().head.contains("\r\nRetry-After: "));
    QTRY_VERIFY(third.isClosed());

    // 3 MiB of the 4 MiB are held at this point, so a small request still finds room.
    Client small(m_collector->port());
    small.send(requestFor(Sink::Bigdata));
    QTRY_COMPARE(small.responseCount(), 1);
    QCOMPARE(small.responses().first().status, 204);
    // The held ones complete, and what they held is free again.
    first.send(request.right(1));
    second.send(request.right(1));
    QTRY_COMPARE(first.responseCount(), 1);
    QTRY_COMPARE(second.responseCount(), 1);
    QCOMPARE(first.responses().first().status, 204);
    QCOMPARE(second.responses().first().status, 204);
    // Shows that the bytes were given back: if the earlier 3 MiB still counted, another 1.5 MiB
    // would come to 4.5 MiB and be refused.
    Client again(m_collector->port());
    again.send(request);
    QTRY_COMPARE(again.responseCount(), 1);
    QCOMPARE(again.responses().first().status, 204);
}

// Differs from the test before in that the big uploads leave practically no room at all, and a
// small request must be served even so.
void TestCollector::smallClientsServedWhileBigBodiesHoldTheBound()
{
    QraCollector::Options options;
    options.maxBufferedBytes = 4 * 1024 * 1024;
    start(options);
    // Four uploads of 1 MiB, each one byte short, fill the bound exactly.
    const QByteArray head = post("/v1/events", "application/json", QByteArray());
    // The 14 bytes are the 8 of JSON around the filler and 6 more digits in the length, which
    // grows from "0" to seven digits. The check below fails if the head ever changes in a way that
    // upsets this sum.
    const QByteArray body = "{\"a\":\"" + QByteArray(1024 * 1024 - head.size() - 14, 'a') + "\"}";
    const QByteArray request = post("/v1/events", "application/json", body);
    QCOMPARE(request.size(), 1024 * 1024);
    // Held by pointer, so the vector can grow without moving a connected client.
    std::vector<std::unique_ptr<Client>> big;
    for (int i = 0; i < 4; ++i) {
        big.push_back(std::make_unique<Client>(m_collector->port()));
        // Four times 1,048,575 bytes are 4,194,300, just 4 bytes below the bound. The last bytes,
        // sent further down, take it to the bound itself.
        big.back()->send(request.chopped(1));
    }
    QTest::qWait(500);

    // This request is larger than the 4 bytes left, yet it has to be answered and not refused with
    // 503.
    Client small(m_collector->port());
    small.send(requestFor(Sink::Bigdata));
    QTRY_COMPARE(small.responseCount(), 1);
    QCOMPARE(small.responses().first().status, 204);
    // Another big one is still refused.
    Client fifth(m_collector->port());
    fifth.send(request.chopped(1));
    QTRY_COMPARE(fifth.responseCount(), 1);
    QCOMPARE(fifth.responses().first().status, 503);
    // None of the four may have been answered so far, not even with a refusal. All the last bytes
    // are sent before any answer is awaited, so the four finish together.
    for (const auto &client : big) {
        QCOMPARE(client->responseCount(), 0);
        client->send(request.right(1));
    }
    for (const auto &client : big) {
        QTRY_COMPARE(client->responseCount(), 1);
        QCOMPARE(client->responses().first().status, 204);
    }
}

void TestCollector::routes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // Empty where no Allow header is expected.
    QTest::addColumn<QByteArray>("allow");

    // The declared return type makes the concatenation a QByteArray even where Qt's string builder
    // is switched on.
    auto request = [](const char *method, const char *target) -> QByteArray {
        return QByteArray(method) + ' ' + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    QTest::newRow("GET /") << request("GET", "/") << 404 << QByteArray();
    // A GET finds nothing at this path, while the PUT two rows on is told that POST would be
    // allowed.
    QTest::newRow("GET of a big-data path") << request("GET", "/v1/events") << 404 << QByteArray();
    QTest::newRow("HEAD /") << request("HEAD", "/") << 404 << QByteArray();
    QTest::newRow("PUT to a big-data path")
        << request("PUT", "/v1/events") << 405 << QByteArray("POST");
    QTest::newRow("DELETE of the UA path")
        << request("DELETE", "/collect") << 405 << QByteArray("GET, POST");
    QTest::newRow("OPTIONS of the GA4 path")
        << request("OPTIONS", "/g/collect") << 405 << QByteArray("GET, POST");
    QTest::newRow("GET of the status") << request("GET", "/status") << 200 << QByteArray();
    // Not taken for a big-data upload.
    QTest::newRow("POST to the status")
        << request("POST", "/status") << 405 << QByteArray("GET, HEAD");
}

void TestCollector::routes()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, allow);

    // Answered in its place on a connection that stays usable.
    Client client(m_collector->port());
    client.send(request + requestFor(Sink::Ua));
    QTRY_COMPARE(client.responseCount(), 2);
    const Response &answer = client.responses().first();
    QCOMPARE(answer.status, status);
    // One comparison serves both kinds of row: with a method list the exact header line must be
    // found, and with an empty one the search for an Allow line without a value must fail.
    QCOMPARE(answer.head.contains("\r\nAllow: " + allow + "\r\n"), !allow.isEmpty());
    if (request.startsWith("HEAD "))
        QVERIFY(answer.body.isEmpty());
    QCOMPARE(client.responses().last().status, 204);
    // The one record is that of the good request; the request under test leaves none, whatever its
    // status.
    QCOMPARE(m_records.size(), 1);
}

void TestCollector::status_data()
{
    QTest::addColumn<bool>("withStore");
    QTest::addColumn<bool>("withWarehouse");
    QTest::addColumn<QString>("lastError");

    QTest::newRow("no store") << false << false << QString();
    QTest::newRow("a store, no warehouse") << true << false << QString();
    QTest::newRow("a warehouse shipping") << true << true << QString();
    // The text names a host on purpose, so that status() can look for it in the answer.
    QTest::newRow("a warehouse failing")
        << true << true << QStringLiteral("shard 1, 10.0.0.5:8443: HTTP 503 (attempt 3)");
}

// What a monitor reads at GET /status; the warehouse's error text, which
// names its hosts, never on the ingest port, open to every client.
void TestCollector::status()
{
    QFETCH(bool, withStore);
    QFETCH(bool, withWarehouse);
    QFETCH(QString, lastError);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QraCollector::Options options;
    if (withStore)
        options.store = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("s.db"));
    if (withWarehouse) {
        // The text is captured by value because the collector, and this function with it, lives
        // until cleanup(), after the test's own variables are gone.
        options.warehouseStatus = [lastError] {
            QraServiceStatus::Warehouse warehouse;
            warehouse.rowsPending = 12345;
            warehouse.oldestPendingAgeMs = 2500;
            // Zero stands for nothing shipped yet, and the answer has to turn it into null rather
            // than report it as a time.
            warehouse.lastShippedAtMs = lastError.isEmpty() ? 1798761600000 : 0;
            warehouse.lastError = lastError;
            return warehouse;
        };
    }
    start(options);
    Client client(m_collector->port());
    client.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_COMPARE(client.responseCount(), 1);
    const Response &answer = client.responses().first();
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.head.contains("\r\nContent-Type: application/json\r\n"));
    QJsonParseError error;
    const QJsonObject status = QJsonDocument::fromJson(answer.body, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, answer.body.constData());
    QCOMPARE(status.value(QLatin1String("version")).toString(), QStringLiteral(QRA_VERSION));
    // Null has to be written out: a missing key would give an undefined value, which does not
    // equal null.
    QCOMPARE(status.value(QLatin1String("store")),
             withStore ? QJsonValue(QStringLiteral("sqlite")) : QJsonValue(QJsonValue::Null));
    const QJsonValue warehouse = status.value(QLatin1String("warehouse"));
    if (!withWarehouse) {
        QVERIFY(warehouse.isNull());
    } else {
        const QJsonObject lag = warehouse.toObject();
        QCOMPARE(lag.value(QLatin1String("rowsPending")).toDouble(), 12345.0);
        QCOMPARE(lag.value(QLatin1String("oldestPendingAgeMs")).toDouble(), 2500.0);
        QCOMPARE(lag.value(QLatin1String("lastShippedAt")),
                 lastError.isEmpty() ? QJsonValue(1798761600000.0) : QJsonValue(QJsonValue::Null));
        // Clients learn only that shipping fails; the two checks below make sure that neither the
        // key nor the host in its text gets out.
        QCOMPARE(lag.value(QLatin1String("failing")).toBool(), !lastError.isEmpty());
        QVERIFY(!lag.contains(QLatin1String("lastError")));
        QVERIFY(!answer.body.contains("10.0.0.5"));
    }
    QCOMPARE(m_records.size(), 0); // not a hit
}

// Every row ends with its connection closed. The rows differ in whether an answer comes first and
// in how many good requests went ahead.
void TestCollector::malformedInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("goodBefore"); // requests ahead of the bad one
    // 0: closed unanswered; -S: S, or closed unanswered when the library's
    // close of a body it did not read resets the connection before the client
    // has read the answer.
    QTest::addColumn<int>("status");

    QTest::newRow("text that is not HTTP") << QByteArray("HELLO WORLD\r\n\r\n") << 0 << 400;
    // Without a line end it waits for one, as long as the idle timeout.
    QTest::newRow("TLS hello on the plain port") << QByteArray::fromHex("16030100a5010000a10303")
            + "\r\n\r\n" << 0 << 0;
    // The padding of 200 KiB is well past the limit, and 431 is the status for header fields that
    // are too large.
    QTest::newRow("head over 64 KiB")
        << "GET /collect HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(200 * 1024, 'a') + "\r\n\r\n"
        << 0 << 431;
    QTest::newRow("Content-Length not a number")
        << QByteArray("POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n") << 0
        << 400;
    // 16777217 is 16 x 1024 x 1024 + 1, one byte over the limit. Only a single body byte follows,
    // so the refusal must rest on the announced length.
    QTest::newRow("body over 16 MiB")
        << QByteArray("POST /v1/events HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n{")
        << 0 << 413;
    // With 4 MiB of body on its way the answer may be lost, hence the negative status.
    QTest::newRow("body over 16 MiB, sent anyway")
        << "POST /v1/events HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n"
            + QByteArray(4 * 1024 * 1024, ' ')
        << 0 << -413;
    // The chunk announces 2 bytes but 3 follow, so a bracket stands where the line end is due.
    QTest::newRow("broken chunk") << QByteArray(
        "POST /v1/events HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n2\r\n[1]\r\n")
                                  << 0 << 400;
    // The framings two readers could read differently, each refused.
    const QByteArray upload = "POST /v1/events HTTP/1.1\r\nHost: x\r\n";
    QTest::newRow("length beside chunked")
        << upload + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        << 0 << 400;
    // The body fits the second length and not the first, so a reader that took either one would
    // see a different request.
    QTest::newRow("two different lengths")
        << upload + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n[1]" << 0 << 400;
    QTest::newRow("a coding besides chunked")
        << upload + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
        << 0 << 400;
    QTest::newRow("HTTP/1.1 without Host")
        << QByteArray("GET /collect?v=1 HTTP/1.1\r\n\r\n") << 0 << 400;
    QTest::newRow("two Host headers")
        << QByteArray("GET /collect?v=1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << 0 << 400;
    QTest::newRow("Transfer-Encoding on HTTP/1.0")
        << QByteArray("POST /v1/events HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\n[1]\r\n0\r\n\r\n")
        << 0 << 400;
    // The good request is counted in the third column and gets its answer; the bytes after it get
    // none.
    QTest::newRow("garbage after a good request") << requestFor(Sink::Ua) + "\x01\x02\r\n\r\n"
                                                  << 1 << 0;
}

void TestCollector::malformedInput()
{
    QFETCH(QByteArray, input);
    QFETCH(int, goodBefore);
    QFETCH(int, status);

    Client client(m_collector->port());
    client.send(input);
    QTRY_VERIFY(client.isClosed());
    // Settles a negative status by what arrived: with -413, an answer beyond the good ones must be
    // 413, and without one the row is treated as closed unanswered.
    if (status < 0) {
        status = client.responseCount() > goodBefore ? -status : 0;
    }
    // The good requests each have an answer, and the bad one adds one more only if its status is
    // not 0.
    QCOMPARE(client.responseCount(), goodBefore + (status != 0 ? 1 : 0));
    if (status != 0) {
        const Response &answer = client.responses().last();
        QCOMPARE(answer.status, status);
        QVERIFY(answer.head.contains("\r\nConnection: close"));
    }
    QCOMPARE(m_records.size(), goodBefore);

    // A new client must be served after the bad input, so the damage stays with the one
    // connection.
    Client next(m_collector->port());
    next.send(requestFor(Sink::Ga4));
    QTRY_COMPARE(next.responseCount(), 1);
    QCOMPARE(next.responses().first().status, 204);
}

void TestCollector::https()
{
    QraCollector::Options options;
    options.certificateFile = testData("collector-cert.pem");
    options.keyFile = testData("collector-key.pem");
    start(options);
    // Without this the test would go on with a collector that is not listening, for instance when
    // the certificate could not be loaded.
    if (QTest::currentTestFailed())
        return;

    // FixedString has the path taken literally, so brackets or asterisks in a folder's name are
    // not read as a pattern.
    Client client(m_collector->port(),
                  QSslCertificate::fromPath(options.certificateFile, QSsl::Pem,
                                            QSslCertificate::PatternSyntax::FixedString));
    client.send(requestFor(Sink::Ga4));
    QTRY_COMPARE(client.responseCount(), 1);
    QCOMPARE(client.responses().first().status, 204);
    QCOMPARE(m_records.size(), 1);

    // Plain HTTP on the TLS port must be closed without an answer, and the record count stays at
    // the one from the encrypted request.
    Client plain(m_collector->port());
    plain.send(requestFor(Sink::Ga4));
    QTRY_VERIFY(plain.isClosed());
    QCOMPARE(plain.responseCount(), 0);
    QCOMPARE(m_records.size(), 1);
}

void TestCollector::runsInItsOwnThread()
{
    m_collector.reset();
    QThread thread;
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread.
    auto *collector = new QraCollector;
    collector->moveToThread(&thread);
    // Has the collector destroyed in the thread it lives in, as that thread finishes, and not from
    // this one.
    connect(&thread, &QThread::finished, collector, &QObject::deleteLater);
    // With "this" as the context the function runs in the test's thread, so the list is touched by
    // one thread only.
    connect(collector, &QraCollector::requestRecorded, this,
            [this](const QJsonObject &record) { m_records.append(record); });
    thread.start();
    // Runs on every way out, including a failed check. It is declared after the thread and so runs
    // before the thread's destructor, which must not meet a running thread.
    auto stop = qScopeGuard([&thread] {
        thread.quit();
        thread.wait();
    });

    bool listening = false;
    // Runs listen() in the collector's own thread and waits for its result. The same connection
    // type would deadlock if the collector lived in this thread.
    QVERIFY(QMetaObject::invokeMethod(collector, "listen", Qt::BlockingQueuedConnection,
                                      Q_RETURN_ARG(bool, listening), Q_ARG(quint16, 0)));
    QVERIFY(listening);
    Client client(collector->port());
    client.send(post("/v1/events", "application/json", "[]") + requestFor(Sink::Ga4));
    QTRY_COMPARE(client.responseCount(), 2);
    QCOMPARE(client.responses().at(0).status, 400);
    QCOMPARE(client.responses().at(1).status, 204);
    // The records cross threads through the event queue and may come after the answers, so they
    // are waited for. The refused array is recorded too.
    QTRY_COMPARE(m_records.size(), 2);
}

void TestCollector::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<int>("status");

    QTest::newRow("lines on standard output") << QStringList() << false << 204;
    // The list ends with the option that takes a file name; program() appends the path once it has
    // a temporary folder.
    QTest::newRow("lines in a file, quiet")
        << QStringList {QStringLiteral("--quiet"), QStringLiteral("--output")} << true << 204;
}

void TestCollector::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, toFile);
    QFETCH(int, status);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outputFile = dir.filePath(QStringLiteral("records.jsonl"));
    if (toFile)
        arguments.append(outputFile);

    QProcess process;
    process.start(QStringLiteral(QRA_COLLECTOR_BIN), arguments);
    QVERIFY(process.waitForStarted());
    // A failed check leaves the function early, and the program would otherwise be left running.
    // After the normal end below there is nothing left to kill.
    auto stop = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished();
    });
    QTRY_VERIFY(process.canReadLine());
    const QString portLine = QString::fromUtf8(process.readLine());
    // The first digit cannot be 0, so the program must print the port it was really given, not the
    // 0 that asks for any.
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("^port ([1-9][0-9]*)\n$")).match(portLine);
    QVERIFY2(match.hasMatch(), qPrintable(portLine));

    Client client(quint16(match.captured(1).toUInt()));
    client.send(requestFor(Sink::Ua));
    QTRY_COMPARE(client.responseCount(), 1);
    QCOMPARE(client.responses().first().status, status);

    // Opens the file afresh for each try. While the file does not exist or is empty the result is
    // empty, and the wait goes on.
    auto firstLineOfFile = [&outputFile] {
        QFile file(outputFile);
        return file.open(QIODevice::ReadOnly) ? file.readLine() : QByteArray();
    };
    QByteArray line;
    if (toFile) {
        // The line end comes last, so once it is there the record is complete and can be read
        // again in full.
        QTRY_VERIFY(firstLineOfFile().endsWith('\n'));
        line = firstLineOfFile();
    } else {
        QTRY_VERIFY(process.canReadLine());
        line = process.readLine();
    }
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    QCOMPARE(record.value(QStringLiteral("sink")).toString(), QStringLiteral("ua"));
    QCOMPARE(record.value(QStringLiteral("status")).toInt(), status);
    // Compact, on one line, keys in the documented order.
    QVERIFY2(line.startsWith("{\"seq\":1,\"sink\":\"ua\",\"method\":\"POST\",\"path\":"),
             line.constData());
    QCOMPARE(line.count('\n'), 1);

    const QByteArray readable = "ua POST /collect conn 1 -> " + QByteArray::number(status) + '\n';
    QByteArray errors;
    // Each try takes what has arrived and adds it to the earlier output, so a line that comes in
    // pieces is still found.
    if (!toFile)
        QTRY_VERIFY((errors += process.readAllStandardError()).contains(readable));

    // On Unix this sends SIGTERM, which the program has to handle by ending in an orderly way with
    // exit code 0.
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    if (toFile)
        QCOMPARE(process.readAllStandardError(), QByteArray());
    // The port line was read above, and so was the record if it went here; nothing more may have
    // been printed.
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
}

void TestCollector::programListensOnAddress()
{
    // Another loopback address stands in for a service reached from elsewhere.
    QProcess process;
    process.start(
        QStringLiteral(QRA_COLLECTOR_BIN),
        {QStringLiteral("--address"), QStringLiteral("127.0.0.2"), QStringLiteral("--quiet")});
    QVERIFY(process.waitForStarted());
    auto stop = qScopeGuard([&process] {
        process.kill();
        process.waitForFinished();
    });
    QTRY_VERIFY(process.canReadLine());
    const QByteArray portLine = process.readLine();
    QVERIFY2(portLine.startsWith("port "), portLine.constData());
    const quint16 port = quint16(portLine.mid(5).trimmed().toUInt());
    QVERIFY(port != 0);

    // The server is another process, so blocking waits work here, unlike in the tests that run the
    // collector in this thread.
    QTcpSocket there;
    there.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), port);
    QVERIFY(there.waitForConnected(5000));
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QHostAddress::LocalHost, port);
    // Refusal at the usual loopback address shows that the program listens on the given address
    // alone and not on all of them.
    QVERIFY(!elsewhere.waitForConnected(5000));
    QCOMPARE(elsewhere.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestCollector::programRejectsBadOptions_data()
{
    QTest::addColumn<QStringList>("arguments");

    // Makes a row of one option and its value, passed as two separate arguments.
    auto row = [](const char *name, const char *option, const char *value) {
        QTest::newRow(name) << QStringList {QLatin1String(option), QLatin1String(value)};
    };
    row("a fault option, which the fault peer has", "--fail", "ua=503x1");
    row("--port not a number", "--port", "http");
    row("--address not an address", "--address", "collector.example");
    row("--cert without --key", "--cert", QRA_COLLECTOR_TEST_DATA "/collector-cert.pem");
    row("--store of an unknown engine", "--store", "mysql://host/db");
    row("--store in a folder that is not there", "--store", "sqlite:/nonexistent/folder/s.db");
    // The number itself is fine; it is the option without a store to apply it to that has to be
    // refused.
    row("--retention-days without --store", "--retention-days", "7");
    row("--idle-timeout-ms of zero", "--idle-timeout-ms", "0");
}

void TestCollector::programRejectsBadOptions()
{
    QFETCH(QStringList, arguments);
    QProcess process;
    process.start(QStringLiteral(QRA_COLLECTOR_BIN), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    // A bad option must be noticed before the port is announced, as whoever started the program
    // takes that line to mean it is ready.
    QCOMPARE(process.readAllStandardOutput(), QByteArray()); // no "port" line
    QVERIFY(!process.readAllStandardError().isEmpty());
}

// "address in use" alone leaves the user guessing which of the service's
// listeners it was.
void TestCollector::listenErrorNamesAddress()
{
    // Holds a port the system chose for as long as the test runs, so the collector is sure to find
    // it in use.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    // A separate collector is used because start() demands that listening succeeds. Only the
    // beginning of its message is compared, as the system's own text follows the colon.
    QraCollector collector;
    QVERIFY(!collector.listen(taken.serverPort()));
    QVERIFY2(collector.errorString().startsWith(
                 QStringLiteral("cannot listen on 127.0.0.1:%1: ").arg(taken.serverPort())),
             qPrintable(collector.errorString()));
}

QTEST_GUILESS_MAIN(TestCollector)
#include "tst_collector.moc"
