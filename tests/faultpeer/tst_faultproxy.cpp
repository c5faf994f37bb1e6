// The fault proxy in front of the real service: each fault reaches the
// client as asked, what it faults never reaches the service, and what it
// lets through does.
#include "faultproxy.h"
#include "qracollector.h"
#include "testclient.h"

#include <QtTest/QtTest>

#include <memory>
#include <mutex>

using Sink = FaultProxy::Sink;

namespace {

// A POST whose path places it in the given sink. Any has no path of its own: it shares Bigdata's
// break and yields the /v1/events request, so a row may pass any Sink value.
QByteArray requestFor(Sink sink)
{
    switch (sink) {
    case Sink::Ua:
        return post("/collect", "application/x-www-form-urlencoded", "v=1&t=event&ec=a");
    case Sink::Ga4:
        return post("/g/collect?v=2&en=page_view", "text/plain", QByteArray());
    case Sink::Any:
    case Sink::Bigdata:
        break;
    }
    return post("/v1/events", "application/json", R"({"event":"start"})");
}

enum class Fault { Fail, Close, Garbage };

} // namespace

// addColumn() and QFETCH find a column's type by its metatype, so both enums must be declared, at
// global scope.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(FaultProxy::Sink)

class TestFaultProxy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void faults_data();
    void faults();
    void delayLeavesOtherConnectionsServed();
    void pipelinedAnswersKeepTheirOrder();

private:
    std::unique_ptr<QraCollector> m_collector;
    std::unique_ptr<FaultProxy> m_proxy;
    // Filled by a lambda that runs in the test's own thread, so unlike m_faulted it needs no lock.
    QList<QJsonObject> m_records; // of the service
    std::mutex m_mutex;
    QList<int> m_faulted; // statuses the proxy answered itself, under m_mutex

    QList<int> faulted()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        return m_faulted;
    }
};

// The service listens first because the proxy needs its port. Clearing m_faulted takes no lock:
// cleanup() has already destroyed the previous proxy.
void TestFaultProxy::init()
{
    m_records.clear();
    m_faulted.clear();
    m_collector = std::make_unique<QraCollector>();
    connect(m_collector.get(), &QraCollector::requestRecorded, this,
            [this](const QJsonObject &record) { m_records.append(record); });
    QVERIFY2(m_collector->listen(0), qPrintable(m_collector->errorString()));
    m_proxy = std::make_unique<FaultProxy>();
    m_proxy->setObserver([this](const FaultProxy::Faulted &faulted) {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_faulted.append(faulted.status);
    });
    QVERIFY(m_proxy->listen(m_collector->port()));
}

// The proxy goes first: it forwards to the collector, and its observer writes to this object's
// members.
void TestFaultProxy::cleanup()
{
    m_proxy.reset();
    m_collector.reset();
}

// Each outcome stands for one request on a fresh connection: an HTTP status, 0 for a close without
// an answer, -1 for garbage. The entry past `count` checks that the fault is used up: status 500
// with a count of 2 gives 500, 500, 204.
void TestFaultProxy::faults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Sink>("faultSink");
    QTest::addColumn<int>("status"); // for Fault::Fail
    QTest::addColumn<int>("count");
    QTest::addColumn<Sink>("requestSink");
    QTest::addColumn<QList<int>>("outcomes"); // see Client::outcome()

    QTest::newRow("fail bigdata 500x2")
        << Fault::Fail << Sink::Bigdata << 500 << 2 << Sink::Bigdata << QList<int> {500, 500, 204};
    QTest::newRow("fail any 503x1, seen by ga4")
        << Fault::Fail << Sink::Any << 503 << 1 << Sink::Ga4 << QList<int> {503, 204};
    QTest::newRow("fail ga4, ua spared")
        << Fault::Fail << Sink::Ga4 << 503 << 1 << Sink::Ua << QList<int> {204, 204};
    QTest::newRow("close ua once")
        << Fault::Close << Sink::Ua << 0 << 1 << Sink::Ua << QList<int> {0, 204};
    QTest::newRow("close any twice")
        << Fault::Close << Sink::Any << 0 << 2 << Sink::Bigdata << QList<int> {0, 0, 204};
    QTest::newRow("garbage ga4 once")
        << Fault::Garbage << Sink::Ga4 << 0 << 1 << Sink::Ga4 << QList<int> {-1, 204};
}

void TestFaultProxy::faults()
{
    QFETCH(Fault, fault);
    QFETCH(Sink, faultSink);
    QFETCH(int, status);
    QFETCH(int, count);
    QFETCH(Sink, requestSink);
    QFETCH(QList<int>, outcomes);

    switch (fault) {
    case Fault::Fail:
        QVERIFY(m_proxy->failNext(faultSink, status, count));
        break;
    case Fault::Close:
        m_proxy->closeNext(faultSink, count);
        break;
    case Fault::Garbage:
        m_proxy->garbageNext(faultSink, count);
        break;
    }
    QList<int> seen;
    QList<int> faultedExpected;
    int served = 0;
    for (int i = 0; i < outcomes.size(); ++i) {
        Client client(m_proxy->port());
        client.send(requestFor(requestSink));
        QTRY_VERIFY(client.responseCount() > 0 || client.isClosed());
        seen.append(client.outcome());
        // 204 is the service's answer; the other outcomes come from the proxy, which records
        // status 0 for garbage as well as for a close. So -1 becomes 0: the garbage row expects
        // {0} after its first request and still {0} after its second, with served at 1.
        if (outcomes.at(i) == 204)
            ++served;
        else
            faultedExpected.append(qMax(outcomes.at(i), 0));
        // Only what got through reached the service, and it answered.
        QTRY_COMPARE(m_records.size(), served);
        QCOMPARE(faulted(), faultedExpected);
    }
    QCOMPARE(seen, outcomes);
    for (const QJsonObject &record : qAsConst(m_records))
        QCOMPARE(record.value(QStringLiteral("status")).toInt(), 204);
}

void TestFaultProxy::delayLeavesOtherConnectionsServed()
{
    // Every answer is late but ga4's, which overrides the delay for itself.
    m_proxy->setDelay(Sink::Any, 2000);
    m_proxy->setDelay(Sink::Ga4, 0);
    Client slow(m_proxy->port());
    slow.send(requestFor(Sink::Ua));
    QTRY_COMPARE(m_records.size(), 1); // at the service on arrival, not on answer
    Client fast(m_proxy->port());
    fast.send(requestFor(Sink::Ga4));
    QTRY_COMPARE(fast.responseCount(), 1);
    // Holds as long as ga4's answer takes less than the 2000 ms ua's is held back. A proxy that
    // waited out one connection's delay before serving the next would have answered slow first.
    QCOMPARE(slow.responseCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(slow.responseCount(), 1, 10000);
    QCOMPARE(slow.responses().first().status, 204);
}

void TestFaultProxy::pipelinedAnswersKeepTheirOrder()
{
    // The first answer is held back and differs from the second.
    m_proxy->setDelay(Sink::Ua, 300);
    QVERIFY(m_proxy->failNext(Sink::Ua, 503, 1));
    Client client(m_proxy->port());
    // One write puts all three on a single connection. Ua's answer is held for 300 ms and the
    // other two have no delay, so answers sent as soon as they were ready would put the 503 last.
    client.send(requestFor(Sink::Ua) + requestFor(Sink::Ga4) + requestFor(Sink::Bigdata));
    QTRY_COMPARE(client.responseCount(), 3);
    QCOMPARE(client.responses().at(0).status, 503);
    QCOMPARE(client.responses().at(1).status, 204);
    QCOMPARE(client.responses().at(2).status, 204);
    // The faulted ua request never got to the service, so its first record is the second request
    // sent.
    QCOMPARE(m_records.at(0).value(QStringLiteral("sink")).toString(), QStringLiteral("ga4"));
}

QTEST_GUILESS_MAIN(TestFaultProxy)
#include "tst_faultproxy.moc"
