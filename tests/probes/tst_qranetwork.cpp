#include "qranetwork.h"
#include "qranetwork_p.h"
#include "qrareachability_p.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QNetworkInterface>
#include <QtTest/QtTest>

#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(QraInterfaceInfo)

namespace {
// Started as "tst_qranetwork --isolated-probe" inside a fresh network
// namespace, the binary prints what the two probes answer there.
const char IsolatedProbeArgument[] = "--isolated-probe";

const int FourFlags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
    | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;

QraInterfaceInfo makeInterface(int type, const char *name, int flags)
{
    return {type, QString::fromLatin1(name), flags};
}

int runIsolatedProbe()
{
    std::printf("isnetfaceup=%d isConnectNetwork=%d\n", int(isnetfaceup()),
                int(isConnectNetwork()));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
} // namespace

class tst_QraNetwork : public QObject
{
    Q_OBJECT

private slots:
    void interfaceQualifies_data();
    void interfaceQualifies();
    void anyInterfaceQualifies_data();
    void anyInterfaceQualifies();
    void reachableWithoutConnection_data();
    void reachableWithoutConnection();
#ifdef Q_OS_LINUX
    void routeTable_data();
    void routeTable();
#endif
    void realMachine();
    void isolatedNamespace_data();
    void isolatedNamespace();
};

void tst_QraNetwork::interfaceQualifies_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("qualifies");

    const int ethernet = QNetworkInterface::Ethernet;
    const auto en0 = QStringLiteral("en0");

    QTest::newRow("ethernet en0, four flags") << ethernet << en0 << FourFlags << true;
    QTest::newRow("wifi, four flags")
        << int(QNetworkInterface::Wifi) << QStringLiteral("en1") << FourFlags << true;
    QTest::newRow("without CanMulticast")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::CanMulticast) << false;
    QTest::newRow("without CanBroadcast")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::CanBroadcast) << false;
    QTest::newRow("up but not running")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::IsRunning) << false;
    QTest::newRow("running but not up")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::IsUp) << false;
    QTest::newRow("no flags") << ethernet << en0 << 0 << false;
    QTest::newRow("four flags and IsLoopBack")
        << ethernet << en0 << (FourFlags | QNetworkInterface::IsLoopBack) << false;
    QTest::newRow("four flags and IsPointToPoint")
        << ethernet << en0 << (FourFlags | QNetworkInterface::IsPointToPoint) << true;

    QTest::newRow("name vmware") << ethernet << QStringLiteral("vmware0") << FourFlags << false;
    QTest::newRow("name VMware adapter")
        << ethernet << QStringLiteral("VMware Network Adapter VMnet8") << FourFlags << false;
    QTest::newRow("name VMWARE") << ethernet << QStringLiteral("VMWARE") << FourFlags << false;
    QTest::newRow("name LoopBack")
        << ethernet << QStringLiteral("LoopBack Pseudo-Interface") << FourFlags << false;
    QTest::newRow("name loopback")
        << ethernet << QStringLiteral("myloopback") << FourFlags << false;
    QTest::newRow("name VIRTUAL") << ethernet << QStringLiteral("VIRTUAL bridge") << FourFlags
                                  << false;
    QTest::newRow("name Virtual in the middle")
        << int(QNetworkInterface::Wifi) << QStringLiteral("Hyper-V Virtual Ethernet Adapter")
        << FourFlags << false;
    QTest::newRow("name with a shorter word: virbr0")
        << ethernet << QStringLiteral("virbr0") << FourFlags << true;

    QTest::newRow("type Loopback") << int(QNetworkInterface::Loopback) << en0 << FourFlags << false;
    QTest::newRow("type Virtual") << int(QNetworkInterface::Virtual) << en0 << FourFlags << false;
    QTest::newRow("type Ppp") << int(QNetworkInterface::Ppp) << en0 << FourFlags << false;
    QTest::newRow("type Unknown") << int(QNetworkInterface::Unknown) << en0 << FourFlags << false;
}

void tst_QraNetwork::interfaceQualifies()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(int, flags);
    QFETCH(bool, qualifies);

    QCOMPARE(qraInterfaceQualifies(type, name, flags), qualifies);
}

void tst_QraNetwork::anyInterfaceQualifies_data()
{
    QTest::addColumn<QList<QraInterfaceInfo>>("interfaces");
    QTest::addColumn<bool>("result");

    const QraInterfaceInfo en0 = makeInterface(QNetworkInterface::Ethernet, "en0", FourFlags);
    const QraInterfaceInfo vmnet
        = makeInterface(QNetworkInterface::Ethernet, "VMware Network Adapter", FourFlags);
    const QraInterfaceInfo lo = makeInterface(QNetworkInterface::Loopback, "lo",
                                              FourFlags | QNetworkInterface::IsLoopBack);
    const QraInterfaceInfo en1Down = makeInterface(QNetworkInterface::Wifi, "en1", 0);

    QTest::newRow("empty") << QList<QraInterfaceInfo>() << false;
    QTest::newRow("first excluded, second qualifies")
        << QList<QraInterfaceInfo> {vmnet, en0} << true;
    QTest::newRow("first qualifies") << QList<QraInterfaceInfo> {en0, lo} << true;
    QTest::newRow("loopback only") << QList<QraInterfaceInfo> {lo} << false;
    QTest::newRow("none qualifies") << QList<QraInterfaceInfo> {lo, vmnet, en1Down} << false;
}

void tst_QraNetwork::anyInterfaceQualifies()
{
    QFETCH(QList<QraInterfaceInfo>, interfaces);
    QFETCH(bool, result);

    QCOMPARE(qraAnyInterfaceQualifies(interfaces), result);
}

void tst_QraNetwork::reachableWithoutConnection_data()
{
    QTest::addColumn<quint32>("flags");
    QTest::addColumn<bool>("result");

    QTest::newRow("Reachable") << quint32(2) << true;
    QTest::newRow("Reachable and ConnectionRequired") << quint32(6) << false;
    QTest::newRow("none") << quint32(0) << false;
    QTest::newRow("ConnectionRequired") << quint32(4) << false;
    QTest::newRow("Reachable and 0x10000") << quint32(0x10002) << true;
    QTest::newRow("Reachable and 8") << quint32(2 | 8) << true;
    QTest::newRow("every bit") << quint32(0xffffffff) << false;
}

void tst_QraNetwork::reachableWithoutConnection()
{
    QFETCH(quint32, flags);
    QFETCH(bool, result);

    QCOMPARE(qraReachableWithoutConnection(flags), result);
}

#ifdef Q_OS_LINUX
void tst_QraNetwork::routeTable_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<bool>("hasDefault");

    // The kernel's layout: tab-separated, padded with spaces to 127 characters.
    const QByteArray header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\t"
                              "MTU\tWindow\tIRTT                                      \n";
    const QByteArray defaultUp = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0  "
                                 "                                       \n";
    const QByteArray network = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0   \n";

    QTest::newRow("default route up") << QByteArray(header + defaultUp) << true;
    QTest::newRow("default route after others")
        << QByteArray(header + network + network + defaultUp) << true;
    QTest::newRow("network routes only") << QByteArray(header + network) << false;
    QTest::newRow("default route not up (unreachable)")
        << QByteArray(header + "*\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n")
        << false;
    QTest::newRow("zero destination with a mask")
        << QByteArray(header + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n")
        << false;
    QTest::newRow("header only") << header << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("default route as the header") << defaultUp << false;
    QTest::newRow("malformed lines")
        << QByteArray(header + "eth0 00000000\n\n\t\t\nx y z w v u t s r q p\n"
                      + "eth0\tzz\t0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n")
        << false;
}

void tst_QraNetwork::routeTable()
{
    QFETCH(QByteArray, table);
    QFETCH(bool, hasDefault);

    QBuffer buffer(&table);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QCOMPARE(qraRouteTableHasDefault(&buffer), hasDefault);
}
#endif

void tst_QraNetwork::realMachine()
{
    // Whatever this machine's network looks like, both probes must answer.
    const bool interfaceUp = isnetfaceup();
    const bool reachable = isConnectNetwork();
    qDebug("isnetfaceup: %d, isConnectNetwork: %d", int(interfaceUp), int(reachable));
}

void tst_QraNetwork::isolatedNamespace_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("interfaceUp");
    QTest::addColumn<bool>("reachable");

    // A veth pair is an Ethernet interface that has all four flags once both
    // ends are up; the kernel sets it running a moment later.
    const QString vethPair
        = QStringLiteral("ip link add qra0 type veth peer name qra1 && ip link set qra1 up"
                         " && ip link set qra0 up && ip addr add 10.213.0.1/24 dev qra0 || exit 3\n"
                         "i=0; until ip -o link show qra0 | grep -q 'state UP'; do\n"
                         "  i=$((i + 1)); [ $i -gt 50 ] && exit 3; sleep 0.1\n"
                         "done\n");

    QTest::newRow("loopback only") << QString() << false << false;
    QTest::newRow("loopback up") << QStringLiteral("ip link set lo up || exit 3\n") << false
                                 << false;
    QTest::newRow("veth without a default route") << vethPair << true << false;
    QTest::newRow("veth with a default route")
        << QString(vethPair + QLatin1String("ip route add default via 10.213.0.2 || exit 3\n"))
        << true << true;
}

void tst_QraNetwork::isolatedNamespace()
{
#ifndef Q_OS_LINUX
    QSKIP("Network namespaces exist on Linux only");
#else
    QFETCH(QString, setup);
    QFETCH(bool, interfaceUp);
    QFETCH(bool, reachable);

    if (geteuid() != 0)
        QSKIP("Creating a network namespace needs root");
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    {
        QProcess probe;
        probe.start(unshare, {QStringLiteral("-n"), QStringLiteral("/bin/true")});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit
            || probe.exitCode() != 0)
            QSKIP("unshare -n cannot create a network namespace here");
    }
    const QStringList sbin = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
    if (!setup.isEmpty() && QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()
        && QStandardPaths::findExecutable(QStringLiteral("ip"), sbin).isEmpty())
        QSKIP("The ip tool is needed to set up interfaces in the namespace");

    // The shell sets the namespace up, then becomes this binary in probe mode.
    const QString script = QLatin1String("PATH=\"$PATH:/usr/sbin:/sbin\"\n") + setup
        + QLatin1String("exec \"$0\" ") + QLatin1String(IsolatedProbeArgument) + QLatin1Char('\n');
    QProcess child;
    child.start(unshare,
                {QStringLiteral("-n"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script,
                 QCoreApplication::applicationFilePath()});
    QVERIFY2(child.waitForFinished(30000), "the isolated probe did not finish in time");
    const QByteArray errors = child.readAllStandardError();
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 3)
        QSKIP(qPrintable(QLatin1String("Cannot set up the namespace: ")
                         + QString::fromLocal8Bit(errors)));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             errors.constData());

    const QByteArray expected = "isnetfaceup=" + QByteArray::number(int(interfaceUp))
        + " isConnectNetwork=" + QByteArray::number(int(reachable)) + '\n';
    QCOMPARE(child.readAllStandardOutput(), expected);
#endif
}

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], IsolatedProbeArgument) == 0)
        return runIsolatedProbe();

    QCoreApplication app(argc, argv);
    tst_QraNetwork test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qranetwork.moc"
