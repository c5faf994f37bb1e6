// The fault matrix through QraInterface, the real transport and the
// collector: for every fault, on both channels, the Google Analytics dealer
// makes one attempt per hit and the big-data dealer three, every call ends
// within its timeout, and once the fault clears the next record arrives
// while the faulted one never does.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "pluginhost.h"
#include "qratestenvironment.h"
#include "recordcheck.h"
#include "tcpforwarder.h"
#include "testcertificates.h"

#include <QtCore/QScopeGuard>
#include <QtNetwork/QTcpServer>

#include <memory>

namespace {

enum class Fault { Refused, Status, Slow, Closed, Garbage, UntrustedTls };

const QLatin1String Ua("ua");
const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");
const QString Faulted = QStringLiteral("faulted");
const QString Recovered = QStringLiteral("recovered");

constexpr int TimeoutMs = 1500;
// A stalled answer comes this late, well past the transport's timeout.
constexpr int StallMs = 3 * TimeoutMs;
// Room for a loaded machine and the sanitizers on top of a timeout.
constexpr int SlackMs = 3000;
// Attempts of one record: one UA and one GA4 hit, three big-data documents.
constexpr int GaAttempts = 2;
constexpr int BigDataAttempts = 3;
// Stopping the dealers, each allowed 2 s for a send at hand.
constexpr int StopBoundMs = 2 * 2000 + SlackMs;

quint16 unusedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    return probe.serverPort();
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class tst_E2eFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void faultMatrix_data();
    void faultMatrix();

private:
    TestCertificates mCertificates;
    bool mHaveCertificates = false;
    PluginHost mHost;
};

void tst_E2eFaults::initTestCase()
{
    E2e::clearTransportEnvironment();
    mHaveCertificates = mCertificates.make({QStringLiteral("trusted"), QStringLiteral("stranger")});
    if (!mHaveCertificates)
        qWarning("%s", qPrintable(mCertificates.errorString()));
}

void tst_E2eFaults::init()
{
    qraClearTestStore();
}

void tst_E2eFaults::cleanup()
{
    mHost.destroy();
    E2e::clearTransportEnvironment();
}

void tst_E2eFaults::faultMatrix_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status"); // what the collector records per attempt
    QTest::addColumn<bool>("sync");

    const struct
    {
        const char *name;
        Fault fault;
        int status;
    } faults[] = {
        {"connection refused", Fault::Refused, 0},
        {"500", Fault::Status, 500},
        {"503", Fault::Status, 503},
        {"answer slower than the timeout", Fault::Slow, 204},
        {"closed without an answer", Fault::Closed, 0},
        {"garbage answer", Fault::Garbage, 0},
        {"untrusted certificate", Fault::UntrustedTls, 0},
    };
    for (const auto &f : faults) {
        for (const bool sync : {false, true}) {
            QTest::addRow("%s, %s", f.name, sync ? "synchronous" : "queued")
                << f.fault << f.status << sync;
        }
    }
}

void tst_E2eFaults::faultMatrix()
{
    QFETCH(Fault, fault);
    QFETCH(int, status);
    QFETCH(bool, sync);

    // Where the records go while the fault lasts, and where after it.
    CollectorHost plain;
    std::unique_ptr<CollectorHost> stranger; // presents a certificate nobody trusts
    std::unique_ptr<CollectorHost> trusted;
    TcpForwarder gaFront; // UA and GA4, so that their connections count apart
    TcpForwarder bigFront;
    CollectorHost *after = &plain;
    quint16 refusedPort = 0;

    switch (fault) {
    case Fault::Refused:
        refusedPort = unusedPort();
        QVERIFY(refusedPort != 0);
        E2e::setEndpoints("http://127.0.0.1:" + QByteArray::number(refusedPort) + "/collect",
                          "http://127.0.0.1:" + QByteArray::number(refusedPort) + "/g/collect",
                          "http://127.0.0.1:" + QByteArray::number(refusedPort) + "/bigdata");
        break;
    case Fault::UntrustedTls:
        if (!mHaveCertificates)
            QSKIP("openssl could not make the test certificates");
        stranger
            = std::make_unique<CollectorHost>(mCertificates.certificate(QStringLiteral("stranger")),
                                              mCertificates.key(QStringLiteral("stranger")));
        trusted
            = std::make_unique<CollectorHost>(mCertificates.certificate(QStringLiteral("trusted")),
                                              mCertificates.key(QStringLiteral("trusted")));
        QVERIFY2(stranger->start(), qPrintable(stranger->errorString()));
        QVERIFY2(trusted->start(), qPrintable(trusted->errorString()));
        QVERIFY(gaFront.listen());
        QVERIFY(bigFront.listen());
        gaFront.setBackend(stranger->port());
        bigFront.setBackend(stranger->port());
        E2e::setEndpoints(gaFront.url("https", "/collect"), gaFront.url("https", "/g/collect"),
                          bigFront.url("https", "/bigdata"));
        qputenv("BREVANT_CA_FILE",
                QFile::encodeName(mCertificates.certificate(QStringLiteral("trusted"))));
        after = trusted.get();
        break;
    default:
        QVERIFY2(plain.start(), qPrintable(plain.errorString()));
        E2e::setEndpoints(plain.url("/collect"), plain.url("/g/collect"), plain.url("/bigdata"));
        break;
    }
    FaultProxy *faulty = plain.faults();
    const FaultProxy::Sink any = FaultProxy::Sink::Any;
    switch (fault) {
    case Fault::Status:
        QVERIFY(faulty->failNext(any, status, 1000));
        break;
    case Fault::Slow:
        faulty->setDelay(any, StallMs);
        break;
    case Fault::Closed:
        faulty->closeNext(any, 1000);
        break;
    case Fault::Garbage:
        faulty->garbageNext(any, 1000);
        break;
    default:
        break;
    }
    E2e::setTimeouts(TimeoutMs, TimeoutMs);
    // Every attempt of a synchronous report within its budget: the matrix is
    // about the attempts (the budget's own test is tst_e2e_syncbudget).
    const int syncBoundMs = (GaAttempts + BigDataAttempts) * TimeoutMs + SlackMs;
    qputenv("QRA_SYNC_BUDGET_MS", QByteArray::number(syncBoundMs));
    const auto unsetBudget = qScopeGuard([] { qunsetenv("QRA_SYNC_BUDGET_MS"); });

    QraInterface *qra = mHost.create();
    QVERIFY2(qra, qPrintable(mHost.errorString()));
    if (sync && !mHost.networkAccessible())
        QSKIP("no wired or wireless interface with a default route here: a synchronous report "
              "would be queued, which the queued rows cover");
    qra->init(QStringLiteral("UA-F"), QStringLiteral("G-F"), QStringLiteral("Faults"),
              QStringLiteral("1.0"), QUrl(), QUrl());

    QElapsedTimer timer;
    timer.start();
    qra->dataReport(E2e::record(Faulted), sync);
    const qint64 reportMs = timer.elapsed();
    if (sync) {
        QVERIFY2(reportMs <= syncBoundMs,
                 qPrintable(QStringLiteral("a synchronous report took %1 ms").arg(reportMs)));
    } else {
        QVERIFY2(reportMs < TimeoutMs,
                 qPrintable(QStringLiteral("a queued report waited %1 ms").arg(reportMs)));
    }

    // Every attempt made, or at least over, before the fault clears.
    const int attemptsMs = BigDataAttempts * (TimeoutMs + SlackMs);
    switch (fault) {
    case Fault::Refused:
        if (!sync) {
            // A refused connection leaves no trace anywhere to wait for; the
            // stop of the dealers is the one moment after which no attempt
            // can follow. The record is dropped either way.
            timer.restart();
            mHost.destroy();
            QVERIFY2(timer.elapsed() <= StopBoundMs,
                     qPrintable(QStringLiteral("stopping took %1 ms").arg(timer.elapsed())));
        }
        break;
    case Fault::UntrustedTls:
        QTRY_COMPARE_WITH_TIMEOUT(gaFront.connections(), GaAttempts, attemptsMs);
        QTRY_COMPARE_WITH_TIMEOUT(bigFront.connections(), BigDataAttempts, attemptsMs);
        break;
    default:
        QTRY_COMPARE_WITH_TIMEOUT(plain.count(Ua, Faulted), 1, attemptsMs);
        QTRY_COMPARE_WITH_TIMEOUT(plain.count(Ga4, Faulted), 1, attemptsMs);
        QTRY_COMPARE_WITH_TIMEOUT(plain.count(BigData, Faulted), BigDataAttempts, attemptsMs);
        break;
    }

    // The fault clears.
    switch (fault) {
    case Fault::Refused:
        QVERIFY2(plain.start(refusedPort), qPrintable(plain.errorString()));
        if (!sync) {
            qra = mHost.create();
            QVERIFY(qra);
            qra->init(QStringLiteral("UA-F"), QStringLiteral("G-F"), QStringLiteral("Faults"),
                      QStringLiteral("1.0"), QUrl(), QUrl());
        }
        break;
    case Fault::UntrustedTls:
        gaFront.setBackend(trusted->port());
        bigFront.setBackend(trusted->port());
        break;
    default:
        faulty->clearFaults();
        break;
    }
    qra->dataReport(E2e::record(Recovered), sync);
    for (const QLatin1String &sink : {Ua, Ga4, BigData})
        QTRY_COMPARE_WITH_TIMEOUT(after->count(sink, Recovered), 1, E2e::WaitMs);

    // Each dealer sends in order, so by now the faulted record is done with:
    // it was tried exactly as often as designed and never got through.
    if (fault == Fault::UntrustedTls) {
        QCOMPARE(stranger->requests().size(), 0);
        QCOMPARE(trusted->count(Ua, Faulted) + trusted->count(Ga4, Faulted)
                     + trusted->count(BigData, Faulted),
                 0);
        QCOMPARE(gaFront.connections() - 1, GaAttempts); // the recovered hits share one
        QCOMPARE(bigFront.connections() - 1, BigDataAttempts);
    } else if (fault == Fault::Refused) {
        QCOMPARE(plain.requests().size(), 3);
    } else {
        QCOMPARE(plain.count(Ua, Faulted), 1);
        QCOMPARE(plain.count(Ga4, Faulted), 1);
        const QList<CollectorHost::Request> documents = plain.requests(BigData, Faulted);
        QCOMPARE(documents.size(), BigDataAttempts);
        for (const CollectorHost::Request &r : plain.requests()) {
            if (CollectorHost::eventCategory(r.record) == Faulted)
                QCOMPARE(r.record.value(QLatin1String("status")).toInt(), status);
        }
        // Each retry came at once after the attempt before it had ended,
        // which it did within its timeout.
        for (int i = 1; i < documents.size(); ++i) {
            const qint64 gap = documents.at(i).atMs - documents.at(i - 1).atMs;
            QVERIFY2(gap <= TimeoutMs + SlackMs,
                     qPrintable(QStringLiteral("attempt %1 came %2 ms after the one before")
                                    .arg(i + 1)
                                    .arg(gap)));
        }
    }
    const QString problems = checkRecordsExternally(after->outputFile());
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

QRA_TEST_MAIN(tst_E2eFaults)
#include "tst_e2e_faults.moc"
