// A resolver that never answers must not hold a transport call past its
// timeout. In a network namespace of the test's own, whose resolv.conf (bound
// over /etc/resolv.conf by `ip netns exec`) names 127.0.0.1, where the helper
// keeps a UDP socket that swallows every query: no real DNS server is ever
// asked. Skipped where namespaces cannot be made.
#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace {

bool run(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok
        = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output)
        *output = p.readAll();
    return ok;
}

} // namespace

class TestTransportResolver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void dnsNeverAnswers_data();
    void dnsNeverAnswers();

private:
    QString mIp;
    QString mNamespace;
    QString mEtcDir;
    bool mReady = false;
};

void TestTransportResolver::initTestCase()
{
    mIp = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (mIp.isEmpty())
        QSKIP("no ip tool: network namespaces cannot be made here");
    if (::geteuid() != 0)
        QSKIP("not root: network namespaces cannot be made here");
    // Only the classic resolver reads the namespace's resolv.conf; a
    // resolver service (nss-resolve) would take the query to the host's
    // real DNS servers instead.
    QFile nsswitch(QStringLiteral("/etc/nsswitch.conf"));
    if (nsswitch.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : nsswitch.readAll().split('\n')) {
            const QByteArray hosts = line.simplified();
            if (hosts.startsWith("hosts:") && hosts.contains("resolve"))
                QSKIP("name lookups go through a resolver service here, not resolv.conf");
        }
    }
    mNamespace = QStringLiteral("qra-dns-%1").arg(QCoreApplication::applicationPid());
    QByteArray output;
    if (!run(mIp, {QStringLiteral("netns"), QStringLiteral("add"), mNamespace}, &output))
        QSKIP(qPrintable(QStringLiteral("cannot make a network namespace: ")
                         + QString::fromLocal8Bit(output)));
    mEtcDir = QStringLiteral("/etc/netns/") + mNamespace;
    QVERIFY(QDir().mkpath(mEtcDir));
    QFile resolv(mEtcDir + QStringLiteral("/resolv.conf"));
    QVERIFY(resolv.open(QIODevice::WriteOnly));
    // A long resolver timeout: libcurl's resolver thread stays busy for minutes.
    resolv.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    resolv.close();
    QVERIFY2(run(mIp,
                 {QStringLiteral("netns"), QStringLiteral("exec"), mNamespace, mIp,
                  QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                  QStringLiteral("up")},
                 &output),
             output.constData());
    mReady = true;
}

void TestTransportResolver::cleanupTestCase()
{
    if (!mEtcDir.isEmpty())
        QDir(mEtcDir).removeRecursively();
    if (!mNamespace.isEmpty())
        run(mIp, {QStringLiteral("netns"), QStringLiteral("delete"), mNamespace});
}

void TestTransportResolver::dnsNeverAnswers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("resolved"); // the name is looked up at all

    // .invalid is never in a hosts file: the name goes to the resolver.
    QTest::newRow("UA over HTTPS") << QStringLiteral("ua") << QByteArray("BREVANT_UA_URL")
                                   << QByteArray("https://collector.qra.invalid/collect") << true;
    QTest::newRow("GA4 over HTTPS")
        << QStringLiteral("ga4") << QByteArray("BREVANT_GA4_URL")
        << QByteArray("https://collector.qra.invalid:8443/g/collect") << true;
    QTest::newRow("big data over HTTPS")
        << QStringLiteral("bigdata") << QByteArray("BREVANT_BIGDATA_URL")
        << QByteArray("https://collector.qra.invalid/bigdata") << true;
    // Set but unusable: the sink is off, and neither its name nor the
    // default endpoint's is ever looked up.
    QTest::newRow("UA set with a leading space")
        << QStringLiteral("ua") << QByteArray("BREVANT_UA_URL")
        << QByteArray(" https://collector.qra.invalid/collect") << false;
    QTest::newRow("GA4 set to off")
        << QStringLiteral("ga4") << QByteArray("BREVANT_GA4_URL") << QByteArray("off") << false;
}

void TestTransportResolver::dnsNeverAnswers()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, url);
    QFETCH(bool, resolved);
    QVERIFY(mReady);

    constexpr int timeoutMs = 1000;
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    // The other endpoints on a closed loopback port, never the defaults.
    environment.insert(QStringLiteral("BREVANT_UA_URL"), QStringLiteral("http://127.0.0.1:9/c"));
    environment.insert(QStringLiteral("BREVANT_GA4_URL"), QStringLiteral("http://127.0.0.1:9/g"));
    environment.insert(QStringLiteral("BREVANT_BIGDATA_URL"),
                       QStringLiteral("http://127.0.0.1:9/b"));
    environment.insert(QString::fromLatin1(variable), QString::fromLatin1(url));
    environment.insert(QStringLiteral("BREVANT_TIMEOUT_MS"), QString::number(timeoutMs));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    child.start(mIp,
                {QStringLiteral("netns"), QStringLiteral("exec"), mNamespace,
                 QStringLiteral(QRA_BREVANT_CALL), QStringLiteral("--swallow-dns"), kind});
    // Far below the resolver's own minutes, with room for a loaded machine.
    const bool ended = child.waitForFinished(20000);
    if (!ended)
        child.kill();
    child.waitForFinished(5000);
    QVERIFY2(ended,
             qPrintable(QStringLiteral("the call had not ended after %1 ms").arg(timer.elapsed())));
    QCOMPARE(child.exitCode(), 0);
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(fields.size(), 8);
    QVERIFY2(fields.at(1) != "0", "a name that never resolves cannot be sent to");
    const int queries = fields.at(7).toInt();
    const int callMs = fields.at(3).toInt();
    const int destroyMs = fields.at(5).toInt();
    if (resolved) {
        QVERIFY2(queries > 0, "the name never reached the namespace's resolver");
        QVERIFY2(callMs < timeoutMs + 2500, fields.at(3).constData());
    } else {
        QCOMPARE(queries, 0);
        QVERIFY2(callMs < 500, "the call must fail at once");
    }
    QVERIFY2(destroyMs < 1000, fields.at(5).constData());
}

QTEST_GUILESS_MAIN(TestTransportResolver)
#include "tst_transport_resolver.moc"
