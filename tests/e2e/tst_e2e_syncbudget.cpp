// A synchronous report against a network that does not answer: the real
// module and libBrevant, the collector on loopback. The report returns within
// its budget, whatever holds the transport call (a server that stalls, a
// connect that hangs, a name server that never answers), and what the budget
// cut off arrives later from the transport's spool, once the server answers.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "pluginhost.h"
#include "qratestenvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QTcpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");
const QString Budgeted = QStringLiteral("budgeted");
constexpr int BudgetMs = 1000;
constexpr int MarginMs = 250;

// A listener on loopback whose accept queue is full: the kernel drops every
// further SYN, so a connect to it hangs until its caller gives up.
class HangingListener
{
public:
    ~HangingListener() { close(); }
    bool open()
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(mFd, 0) != 0
            || ::getsockname(mFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        mPort = ntohs(address.sin_port);
        // The one connection a backlog of 0 takes, never accepted.
        mFiller.connectToHost(QHostAddress::LocalHost, mPort);
        return mFiller.waitForConnected(5000);
    }
    quint16 port() const { return mPort; }
    void close()
    {
        mFiller.abort();
        if (mFd >= 0)
            ::close(std::exchange(mFd, -1));
    }

private:
    int mFd = -1;
    quint16 mPort = 0;
    QTcpSocket mFiller;
};

QByteArray url(quint16 port, const char *path)
{
    return "http://127.0.0.1:" + QByteArray::number(port) + path;
}

} // namespace

class tst_E2eSyncBudget : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void budgetThenSpool_data();
    void budgetThenSpool();

private:
    QTemporaryDir mSpool;
};

void tst_E2eSyncBudget::initTestCase()
{
    E2e::clearTransportEnvironment();
    QVERIFY(mSpool.isValid());
    // The spool on, in a folder of this test's own.
    qunsetenv("BREVANT_SPOOL");
    qputenv("BREVANT_SPOOL_DIR", QFile::encodeName(mSpool.path()));
    qputenv("QRA_SYNC_BUDGET_MS", QByteArray::number(BudgetMs));
}

void tst_E2eSyncBudget::cleanup()
{
    E2e::clearTransportEnvironment();
}

void tst_E2eSyncBudget::budgetThenSpool_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("a server that stalls") << QStringLiteral("stall");
    QTest::newRow("a connect that hangs") << QStringLiteral("connect");
}

void tst_E2eSyncBudget::budgetThenSpool()
{
    QFETCH(QString, fault);
    CollectorHost collector;
    HangingListener hanging;
    if (fault == QLatin1String("stall")) {
        QVERIFY2(collector.start(), qPrintable(collector.errorString()));
        collector.collector()->setDelay(QraCollector::Sink::Any, 600000);
        E2e::setEndpoints(collector.url("/collect"), collector.url("/g/collect"),
                          collector.url("/bigdata"));
    } else {
        QVERIFY(hanging.open());
        E2e::setEndpoints(url(hanging.port(), "/collect"), url(hanging.port(), "/g/collect"),
                          url(hanging.port(), "/bigdata"));
    }
    // Far longer than the budget: only the budget ends the calls.
    E2e::setTimeouts(30000, 30000);

    PluginHost host;
    QraInterface *qra = host.create();
    QVERIFY2(qra, qPrintable(host.errorString()));
    if (!host.networkAccessible())
        QSKIP("no interface with a default route here: a synchronous report would be queued");
    qra->init(QStringLiteral("UA-B"), QStringLiteral("G-B"), QStringLiteral("Budget"),
              QStringLiteral("1.0"), QUrl(), QUrl());

    QElapsedTimer clock;
    clock.start();
    qra->dataReport(E2e::record(Budgeted), true);
    const qint64 took = clock.elapsed();
    QVERIFY2(took < BudgetMs + MarginMs, qPrintable(QStringLiteral("took %1 ms").arg(took)));

    // The server answers now.
    if (fault == QLatin1String("stall")) {
        collector.collector()->clearFaults();
    } else {
        const quint16 port = hanging.port();
        hanging.close();
        QVERIFY2(collector.start(port), qPrintable(collector.errorString()));
    }
    // A success of its own makes the transport try its spool early.
    qra->dataReport(E2e::record(QStringLiteral("after")), false);

    // The GA4 hit and the document, once each, replayed from the spool.
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(BigData, Budgeted), 1, E2e::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(Ga4, Budgeted), 1, E2e::WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(QDir(mSpool.path()).entryList(QDir::Files).isEmpty(), E2e::WaitMs);
    QCOMPARE(collector.count(BigData, Budgeted), 1);
    const CollectorHost::Request document = collector.requests(BigData, Budgeted).first();
    QVERIFY(!document.record.value(QLatin1String("firstAttempt")).toString().isEmpty());
    QVERIFY(!document.record.value(QLatin1String("idempotencyKey")).toString().isEmpty());
    host.destroy();
}

QRA_TEST_MAIN(tst_E2eSyncBudget)
#include "tst_e2e_syncbudget.moc"
