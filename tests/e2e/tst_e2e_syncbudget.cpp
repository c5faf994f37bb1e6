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
#include <QtCore/QStandardPaths>
#include <QtNetwork/QTcpSocket>
#include <QtNetwork/QUdpSocket>

#include <cstdio>

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");
const QString Budgeted = QStringLiteral("budgeted");
constexpr int BudgetMs = 1000;
// What follows the budget: the spool's writes of the records it cut off, each
// synced. A sanitized build, which CI runs beside others, gets more room for
// them; the budget itself is the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int MarginMs = 1000;
#else
constexpr int MarginMs = 250;
#endif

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

// The name whose look-up never gets an answer, until /etc/hosts gives it.
const char *const StalledName = "budget.qra.test";

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

bool bindOver(const QString &source, const char *target)
{
    return ::mount(QFile::encodeName(source).constData(), target, nullptr, MS_BIND, nullptr) == 0;
}

int childFailure(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

// Run in network and mount namespaces of its own: a veth pair as the
// default route (so that the network counts as usable), a name server on
// loopback that never answers, and the collector behind that name.
int dnsChild(int argc, char **argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QGuiApplication app(argc, argv);
    for (const QStringList &step :
         {QStringList {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                       QStringLiteral("up")},
          QStringList {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("qra0"),
                       QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                       QStringLiteral("name"), QStringLiteral("qra1")},
          QStringList {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qra1"),
                       QStringLiteral("up")},
          QStringList {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("qra0"),
                       QStringLiteral("up")},
          QStringList {QStringLiteral("addr"), QStringLiteral("add"),
                       QStringLiteral("10.213.0.1/24"), QStringLiteral("dev"),
                       QStringLiteral("qra0")},
          QStringList {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
                       QStringLiteral("dev"), QStringLiteral("qra0")}}) {
        if (!run(QStringLiteral("ip"), step))
            return childFailure("ip failed in the namespace");
    }
    QUdpSocket silent; // takes the queries, answers none
    if (!silent.bind(QHostAddress::LocalHost, 53))
        return childFailure("no name server socket");

    QTemporaryDir etc;
    const QString hosts = etc.filePath(QStringLiteral("hosts"));
    const QString named = etc.filePath(QStringLiteral("hosts-named"));
    const QString resolv = etc.filePath(QStringLiteral("resolv.conf"));
    const QString certificate = etc.filePath(QStringLiteral("cert.pem"));
    const QString key = etc.filePath(QStringLiteral("key.pem"));
    if (!writeFile(hosts, "127.0.0.1 localhost\n")
        || !writeFile(named, QByteArray("127.0.0.1 localhost ") + StalledName + '\n')
        || !writeFile(resolv, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n")
        || !bindOver(hosts, "/etc/hosts") || !bindOver(resolv, "/etc/resolv.conf"))
        return childFailure("could not replace the resolver's files");
    if (!run(QStringLiteral("openssl"),
             {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
              QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
              QStringLiteral("2"), QStringLiteral("-subj"),
              QStringLiteral("/CN=") + QLatin1String(StalledName), QStringLiteral("-addext"),
              QStringLiteral("subjectAltName=DNS:") + QLatin1String(StalledName),
              QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate}))
        return childFailure("openssl could not make a certificate");

    CollectorHost collector(certificate, key);
    if (!collector.start())
        return childFailure("the collector did not start");
    const QByteArray base
        = QByteArray("https://") + StalledName + ':' + QByteArray::number(collector.port());
    E2e::setEndpoints(base + "/collect", base + "/g/collect", base + "/bigdata");
    qputenv("BREVANT_CA_FILE", QFile::encodeName(certificate));
    E2e::setTimeouts(30000, 30000);

    PluginHost host;
    QraInterface *qra = host.create();
    if (!qra)
        return childFailure("the module did not load");
    if (!host.networkAccessible())
        return childFailure("the namespace's network does not count as usable");
    qra->init(QStringLiteral("UA-B"), QStringLiteral("G-B"), QStringLiteral("Budget"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    QElapsedTimer clock;
    clock.start();
    qra->dataReport(E2e::record(Budgeted), true);
    const qint64 took = clock.elapsed();
    if (took >= BudgetMs + MarginMs) {
        std::fprintf(stderr, "the synchronous report took %lld ms\n", static_cast<long long>(took));
        return 1;
    }

    // The name resolves now.
    if (!bindOver(named, "/etc/hosts"))
        return childFailure("could not give the name");
    qra->dataReport(E2e::record(QStringLiteral("after")), false);
    const QString spool = qEnvironmentVariable("BREVANT_SPOOL_DIR");
    for (clock.restart(); clock.elapsed() < E2e::WaitMs;) {
        QCoreApplication::processEvents();
        if (collector.count(BigData, Budgeted) == 1 && collector.count(Ga4, Budgeted) == 1
            && QDir(spool).entryList(QDir::Files).isEmpty()) {
            host.destroy();
            return 0;
        }
        QThread::msleep(20);
    }
    return childFailure("the records did not come back from the spool");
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
    QTest::newRow("a name server that never answers") << QStringLiteral("dns");
}

void tst_E2eSyncBudget::budgetThenSpool()
{
    QFETCH(QString, fault);
    if (fault == QLatin1String("dns")) {
        if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
            || !run(QStringLiteral("unshare"),
                    {QStringLiteral("-n"), QStringLiteral("-m"), QStringLiteral("true")}))
            QSKIP("no network and mount namespaces here (unshare -n -m needs root)");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("-n"), QStringLiteral("-m"),
                     QCoreApplication::applicationFilePath(), QStringLiteral("--dns-child")});
        QVERIFY(child.waitForFinished(E2e::WaitMs * 3));
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(errors));
        return;
    }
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

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--dns-child") == 0)
        return dnsChild(argc, argv);
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_RUNTIME_DIR", config.path().toUtf8());
    QGuiApplication app(argc, argv);
    tst_E2eSyncBudget test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_e2e_syncbudget.moc"
