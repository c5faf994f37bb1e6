// The probes in network namespaces that the test makes itself, each with
// the interfaces and routes of one case. A shell sets the namespace up and
// then becomes this binary in report mode, which prints what the probes and
// both readings of the interfaces see there. The namespace ends with that
// process, so nothing is left behind whatever happens to the test.
#include "qranetwork.h"
#include "qranetwork_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtTest/QtTest>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {
// runIsolated() puts this word after "$0" in the script and main() compares argv[1] with it, so
// both ends of the exec share one spelling.
const char ReportArgument[] = "--report";

// One line per interface in list order, for instance "qt type=1 flags=0x1043 name=qra0". Only the
// first word depends on the reading, so sameReadings() can strip it and compare the rest as plain
// text, which makes order, type, flags and name all count.
QString describe(const QList<QraInterfaceInfo> &interfaces, const char *reading)
{
    QString lines;
    for (const QraInterfaceInfo &info : interfaces) {
        // Percent-encoding turns spaces, line ends and non-ASCII characters in a name into plain
        // ASCII, so an odd name can neither split a line nor change on its way through the pipe.
        lines += QLatin1String(reading)
            + QStringLiteral(" type=%1 flags=0x%2 name=").arg(info.type).arg(info.flags, 0, 16)
            + QString::fromLatin1(QUrl::toPercentEncoding(info.humanReadableName))
            + QLatin1Char('\n');
    }
    return lines;
}

// Report mode. Links may still be settling (a carrier coming up), so the
// kernel is read before and after Qt, and only a stable picture is printed.
int report()
{
    // Stays empty until one attempt finds the links stable, and the check after the loop relies on
    // that.
    QString readings;
    bool kernelUp = false;
    bool qtUp = false;
    // Fifty attempts with 100 ms between them add up to about five seconds of sleep, well inside
    // the 60 seconds that runIsolated() waits.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QList<QraInterfaceInfo> before;
        QList<QraInterfaceInfo> after;
        if (!qraKernelInterfaces(&before)) {
            std::fprintf(stderr, "the link dump failed\n");
            return 1;
        }
        // Both verdicts and Qt's list are taken between the two kernel dumps. If the dumps agree,
        // all of them describe the same links; if not, the next attempt replaces them all.
        kernelUp = isnetfaceup();
        qtUp = qraQtInterfaceUp();
        const QList<QraInterfaceInfo> qt = qraQtInterfaces();
        if (!qraKernelInterfaces(&after))
            return 1;
        const QString first = describe(before, "kernel");
        if (first == describe(after, "kernel")) {
            readings = first + describe(qt, "qt");
            break;
        }
        QThread::msleep(100);
    }
    // Reached with nothing to print when no two dumps agreed. Exit status 1 makes this a failure
    // of the case, whereas 3 would make it a skip.
    if (readings.isEmpty()) {
        std::fprintf(stderr, "the links never settled\n");
        return 1;
    }
    // Asked once, after the links have settled, because an answer from a link still coming up
    // would say nothing about the case.
    const bool reachable = isConnectNetwork();
    // A separate run of the combined probe, so that its two answers can be held against those of
    // the single probes.
    const QraNetworkTest combined = qraNetworkTest();
    // The verdicts come first, as in "isnetfaceup=1 qt=1 isConnectNetwork=0 combined=1,0".
    // combinedMismatch() splits at single spaces and wants exactly four fields, and probes()
    // compares the whole line, so a change of format has to be made there too.
    std::printf("isnetfaceup=%d qt=%d isConnectNetwork=%d combined=%d,%d\n%s", int(kernelUp),
                int(qtUp), int(reachable), int(combined.interfaceUp), int(combined.reachable),
                readings.toUtf8().constData());
    // A failed flush must not end with status 0, or runIsolated() would take a truncated report
    // for a full one.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Shell functions for the set-up scripts. Exit status 3 means the machine
// cannot make what the case needs.
const char ScriptPrelude[] = R"(PATH="$PATH:/usr/sbin:/sbin"
# veth NAME PEER: a pair, both ends up.
veth() { ip link add "$1" type veth peer name "$2" && ip link set "$2" up && ip link set "$1" up || exit 3; }
# waitstate NAME STATE: until the kernel reports the operational state.
waitstate() {
  i=0
  until ip -o link show dev "$1" | grep -q "state $2"; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "$1 never reached $2" >&2; exit 3; }; sleep 0.05
  done
}
# addr NAME ADDRESS/PREFIX
addr() { ip addr add "$2" dev "$1" || exit 3; }
)";

const char UpPair[] = "veth qra0 qra1; waitstate qra0 UP; addr qra0 10.213.0.1/24\n";

// What became of one isolated run. output counts only when ran is true. failure and skipReason can
// both be set, and then skipReason wins because QRA_RUN_ISOLATED looks at it first.
struct Report
{
    bool ran = false;
    QString skipReason;
    QString failure;
    QByteArray output;
};

// Runs setup as shell text in a new network namespace and returns what report mode printed there.
// A non-empty setup must end with a newline, since the exec line is appended straight after it; an
// empty one leaves the namespace as the kernel made it. The script has no "set -e", so a command
// whose failure should skip the case needs its own "|| exit 3".
Report runIsolated(const QString &setup)
{
    Report result;
    if (geteuid() != 0) {
        result.skipReason = QStringLiteral("Creating a network namespace needs root");
        return result;
    }
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) {
        result.skipReason = QStringLiteral("unshare is not installed");
        return result;
    }
    // The second search covers the directories that ScriptPrelude adds to PATH, so the tool is
    // found here wherever the script would find it.
    const QStringList sbin = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()
        && QStandardPaths::findExecutable(QStringLiteral("ip"), sbin).isEmpty()) {
        result.skipReason = QStringLiteral("The ip tool (iproute2) is not installed");
        return result;
    }

    // With sh -c, the argument after the script becomes $0, here the path of this binary. exec
    // then replaces the shell, so the exit status and output that QProcess sees are those of
    // report().
    const QString script = QLatin1String(ScriptPrelude) + setup + QLatin1String("exec \"$0\" ")
        + QLatin1String(ReportArgument) + QLatin1Char('\n');
    QProcess child;
    child.start(unshare,
                {QStringLiteral("-n"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script,
                 QCoreApplication::applicationFilePath()});
    // unshare, the shell and the report follow one another by exec in a single process, so kill()
    // reaches whichever is running. The second wait collects the killed process before child is
    // destroyed.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        result.failure = QStringLiteral("the report did not finish in time");
        return result;
    }
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    // report() returns only 0 or 1, so 3 points to the set-up script. The exit code means
    // something only after a normal exit, hence the check of exitStatus() first.
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 3) {
        result.skipReason = QLatin1String("Cannot set up the namespace: ") + errors;
        return result;
    }
    // unshare fails with 1 before running anything where namespaces are not allowed.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        // Set even if a skip reason follows, as the macro then skips before it looks at ran or
        // failure.
        result.failure = QStringLiteral("exit %1: %2").arg(child.exitCode()).arg(errors);
        if (errors.startsWith(QLatin1String("unshare:")))
            result.skipReason
                = QLatin1String("unshare -n cannot create a namespace here: ") + errors;
        return result;
    }
    result.ran = true;
    result.output = child.readAllStandardOutput();
    return result;
}

// The verdicts line after "isnetfaceup=": "A qt=B isConnectNetwork=C combined=D,E".
// The combined probe must answer as both probes one after the other.
QString combinedMismatch(const QString &verdicts)
{
    const QStringList fields = verdicts.split(QLatin1Char(' '));
    if (fields.size() != 4)
        return QLatin1String("unexpected verdicts: ") + verdicts;
    // For "1 qt=1 isConnectNetwork=0 combined=1,0" the first field gives "1" and the part after
    // "=" in the third gives "0". Joined they are "1,0", which matches the last field, so the
    // result is empty, meaning no mismatch.
    const QString separate
        = fields.at(0) + QLatin1Char(',') + fields.at(2).section(QLatin1Char('='), 1);
    if (fields.at(3) == QLatin1String("combined=") + separate)
        return QString();
    return QStringLiteral("%1, separately %2").arg(fields.at(3), separate);
}

// Returns the matching lines without their prefix. The empty piece that split() leaves after the
// final newline matches none of the prefixes in use.
QStringList linesStartingWith(const QByteArray &output, const char *prefix)
{
    QStringList lines;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(prefix))
            lines << QString::fromUtf8(line.mid(int(std::strlen(prefix))));
    }
    return lines;
}
} // namespace

// A macro because QSKIP and QVERIFY2 return from the function they stand in: inside a helper they
// would leave only the helper, and the test would carry on without a report. It also declares the
// variable named by its second argument in the calling slot.
#define QRA_RUN_ISOLATED(setup, report)                                                            \
    const Report report = runIsolated(setup);                                                      \
    if (!report.skipReason.isEmpty())                                                              \
        QSKIP(qPrintable(report.skipReason));                                                      \
    QVERIFY2(report.ran, qPrintable(report.failure))

// Qt Test fills the rows of each test from the slot with the same name plus _data. probes() pins
// the exact verdicts for routing cases, while sameReadings() checks that the kernel's and Qt's
// lists of interfaces agree for many kinds of link.
class tst_QraNetworkNs : public QObject
{
    Q_OBJECT

private slots:
    void probes_data();
    void probes();
    void sameReadings_data();
    void sameReadings();
};

void tst_QraNetworkNs::probes_data()
{
    // Names and types of the columns must match the QFETCH lines in probes().
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("interfaceUp");
    QTest::addColumn<bool>("reachable");

    const QString pair = QLatin1String(UpPair);
    // Appends the newline that runIsolated() needs after the last command.
    const auto with = [&pair](const char *more) {
        return QString(pair + QLatin1String(more) + QLatin1Char('\n'));
    };

    // A new namespace holds just a loopback interface, and that one is down.
    QTest::newRow("loopback only") << QString() << false << false;
    QTest::newRow("loopback up") << QStringLiteral("ip link set lo up || exit 3\n") << false
                                 << false;
    QTest::newRow("veth without a default route") << pair << true << false;
    QTest::newRow("veth with a default route")
        << with("ip route add default via 10.213.0.2 || exit 3") << true << true;
    // In this row and the next two the table does hold a default entry, but of a type that refuses
    // or drops the traffic, so finding an entry is not enough.
    QTest::newRow("unreachable default")
        << with("ip route add unreachable default || exit 3") << true << false;
    QTest::newRow("prohibit default")
        << with("ip route add prohibit default || exit 3") << true << false;
    QTest::newRow("blackhole default")
        << with("ip route add blackhole default || exit 3") << true << false;
    // Here the lookup succeeds, but it delivers every address to this host itself.
    QTest::newRow("local default")
        << with("ip link set lo up && ip route add local default dev lo || exit 3") << true
        << false;
    // The interface test passes on qra0; the default goes out by qrb0, whose
    // peer is then taken down: the route stays, the carrier is gone.
    QTest::newRow("default through a veth whose peer is down")
        << with("veth qrb0 qrb1; waitstate qrb0 UP; addr qrb0 10.214.0.1/24\n"
                "ip route add default via 10.214.0.2 dev qrb0 || exit 3\n"
                "ip link set qrb1 down; waitstate qrb0 LOWERLAYERDOWN")
        << true << false;
    // The mode is set before the link comes up, so that it stops at DORMANT when the carrier
    // arrives.
    QTest::newRow("default through a dormant link")
        << with("ip link add qrb0 type veth peer name qrb1 && ip link set qrb0 mode dormant"
                " && ip link set qrb1 up && ip link set qrb0 up || exit 3\n"
                "waitstate qrb0 DORMANT; addr qrb0 10.214.0.1/24\n"
                "ip route add default via 10.214.0.2 dev qrb0 || exit 3")
        << true << false;
    // No process has the tun device open, so it has no carrier although it is up and has the
    // route.
    QTest::newRow("default through a tun without a reader")
        << with("ip tuntap add mode tun name qrt0 && ip link set qrt0 up || exit 3\n"
                "ip route add default dev qrt0 || exit 3")
        << true << false;
    // The kernel's choice, not merely the table's contents, decides.
    QTest::newRow("unreachable default with the lower metric")
        << with("ip route add unreachable default metric 10 || exit 3\n"
                "ip route add default via 10.213.0.2 metric 20 || exit 3")
        << true << false;
    // The reverse of the row before: metric 10 beats 20, so the usable route is chosen and the
    // unreachable one never comes into play.
    QTest::newRow("usable default with the lower metric")
        << with("ip route add default via 10.213.0.2 metric 10 || exit 3\n"
                "ip route add unreachable default metric 20 || exit 3")
        << true << true;
    // Rules are tried in rising order of preference. 100 comes before the main table's 32766, so
    // the lookup is refused before the good default is seen.
    QTest::newRow("default behind a prohibiting rule")
        << with("ip route add default via 10.213.0.2 || exit 3\n"
                "ip rule add prohibit pref 100 || exit 3")
        << true << false;
    // The standard rules do not consult table 100, so a reader of the main table alone would find
    // no default here.
    QTest::newRow("default only in a table that a rule selects")
        << with("ip route add default via 10.213.0.2 table 100 || exit 3\n"
                "ip rule add lookup 100 pref 100 || exit 3")
        << true << true;
    // The reachability probe does not lean on the interface test: the
    // route's interface need not qualify, nor come before it in the dump.
    QTest::newRow("default through the loopback, nothing qualifies")
        << QStringLiteral("ip link set lo up && ip route add default dev lo || exit 3\n") << false
        << true;
    // The braces make "|| exit 3" apply only when both device types fail.
    QTest::newRow("default through a dummy-like link, nothing else") << QStringLiteral(
        "{ ip link add qrd0 type dummy || ip link add qrd0 type ifb; } || exit 3\n"
        "ip link set qrd0 up && ip route add default dev qrd0 || exit 3\n")
                                                                     << false << true;
    QTest::newRow("default through a dummy-like link after a veth")
        << with("{ ip link add qrd0 type dummy || ip link add qrd0 type ifb; } || exit 3\n"
                "ip link set qrd0 up && ip route add default dev qrd0 || exit 3")
        << true << true;
    // The route's interface in a later datagram of the dump than the first.
    QTest::newRow("default through the last of forty veth pairs") << QStringLiteral(
        "n=0; while [ $n -lt 40 ]; do\n"
        "  ip link add qv$n type veth peer name qw$n || exit 3; n=$((n + 1))\n"
        "done\n"
        "ip link set qw39 up; ip link set qv39 up; waitstate qv39 UP\n"
        "addr qv39 10.216.0.1/24; ip route add default via 10.216.0.2 || exit 3\n")
                                                                  << true << true;
    // qw39 is never set up, so qv39 has no carrier. The interface test passes on qra0 from the
    // first pair instead.
    QTest::newRow("default through the last of forty veth pairs, its peer down")
        << QString(pair
                   + QLatin1String("n=0; while [ $n -lt 40 ]; do\n"
                                   "  ip link add qv$n type veth peer name qw$n || exit 3;"
                                   " n=$((n + 1))\n"
                                   "done\n"
                                   "ip link set qv39 up; addr qv39 10.216.0.1/24\n"
                                   "ip route add default dev qv39 || exit 3\n"))
        << true << false;
    // What VPN clients do instead of replacing the default route.
    QTest::newRow("two halves instead of a default")
        << with("ip route add 0.0.0.0/1 via 10.213.0.2 && ip route add 128.0.0.0/1 via 10.213.0.2"
                " || exit 3")
        << true << true;
}

void tst_QraNetworkNs::probes()
{
    QFETCH(QString, setup);
    QFETCH(bool, interfaceUp);
    QFETCH(bool, reachable);

    QRA_RUN_ISOLATED(setup, report);
    const QStringList verdicts = linesStartingWith(report.output, "isnetfaceup=");
    QCOMPARE(verdicts.size(), 1);
    // interfaceUp fills three places and reachable two. For true and false the line is "1 qt=1
    // isConnectNetwork=0 combined=1,0", so one comparison checks all three probes and Qt's
    // reading.
    const QString expected = QStringLiteral("%1 qt=%1 isConnectNetwork=%2 combined=%1,%2")
                                 .arg(int(interfaceUp))
                                 .arg(int(reachable));
    QCOMPARE(verdicts.first(), expected);
}

void tst_QraNetworkNs::sameReadings_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("interfaceUp"); // 1 or 0; -1 where it depends on the kernel's version

    const QString pair = QLatin1String(UpPair);

    QTest::newRow("loopback down") << QString() << 0;
    QTest::newRow("loopback up") << QStringLiteral("ip link set lo up || exit 3\n") << 0;
    QTest::newRow("veth up with carrier") << pair << 1;
    QTest::newRow("veth up, peer down")
        << QStringLiteral("veth qra0 qra1; ip link set qra1 down; waitstate qra0 LOWERLAYERDOWN\n")
        << 0;
    // Up with carrier, but the operational state says dormant.
    QTest::newRow("veth dormant") << QStringLiteral(
        "ip link add qra0 type veth peer name qra1 && ip link set qra0 mode dormant"
        " && ip link set qra1 up && ip link set qra0 up || exit 3\n"
        "waitstate qra0 DORMANT\n")
                                  << 1;
    // New links start down, and nothing here sets them up.
    QTest::newRow("veth down") << QStringLiteral(
        "ip link add qra0 type veth peer name qra1 || exit 3\n")
                               << 0;
    // The link keeps its carrier, so this row shows that losing the multicast flag is enough to
    // fail the interface test.
    QTest::newRow("veth multicast off") << QString(
        pair
        + QLatin1String("ip link set qra0 multicast off && ip link set qra1 multicast off"
                        " || exit 3\n")) << 0;
    QTest::newRow("veth promiscuous, no ARP, all-multicast") << QString(
        pair + QLatin1String("ip link set qra0 promisc on arp off allmulticast on || exit 3\n"))
                                                             << 1;
    // Whether a bridge without ports has a carrier depends on the kernel.
    QTest::newRow("bridge without ports")
        << QStringLiteral("ip link add qrbr0 type bridge && ip link set qrbr0 up || exit 3\n")
        << -1;
    // A bridge gets its carrier from its ports, hence the wait after qra1 joins. qra0 would give
    // the verdict 1 by itself; what the bridge adds is another entry on which both readings must
    // agree.
    QTest::newRow("bridge with a veth port") << QString(
        pair
        + QLatin1String("ip link add qrbr0 type bridge && ip link set qrbr0 up || exit 3\n"
                        "ip link set qra1 master qrbr0 || exit 3; waitstate qrbr0 UP\n"))
                                             << 1;
    // dummy where the kernel has it, else ifb, which is much the same device.
    QTest::newRow("dummy-like") << QStringLiteral(
        "{ ip link add qrd0 type dummy || ip link add qrd0 type ifb; } || exit 3\n"
        "ip link set qrd0 up || exit 3\n")
                                << 0;
    QTest::newRow("tun and tap without a reader")
        << QStringLiteral("ip tuntap add mode tun name qrt0 && ip tuntap add mode tap name qrt1"
                          " && ip link set qrt0 up && ip link set qrt1 up || exit 3\n")
        << 0;
    QTest::newRow("macvlan on a veth")
        << QString(pair
                   + QLatin1String("ip link add qrm0 link qra0 type macvlan mode bridge"
                                   " && ip link set qrm0 up || exit 3\n"))
        << 1;
    // Names that the name test excludes, and names Qt reads byte by byte as
    // Latin-1: UTF-8, bytes that are no UTF-8 at all, the longest name.
    QTest::newRow("excluded names") << QStringLiteral(
        "veth virtual0 Virtual1; veth LoopBack1 loopback2; veth my-VMware VMWARE3\n"
        "waitstate virtual0 UP; waitstate LoopBack1 UP; waitstate my-VMware UP\n")
                                    << 0;
    // printf takes at most three octal digits, so in \2510 the final 0 is an ordinary character of
    // the name. The last name has 15 characters, the most that fit in the kernel's 16-byte field
    // with its terminator.
    QTest::newRow("odd and UTF-8 names")
        << QStringLiteral("veth \"$(printf 'q\\303\\2510')\" \"$(printf 'a.b-c_d+e=f,g')\"\n"
                          "veth \"$(printf '\\377\\376q!')\" abcdefghijklmno\n"
                          "waitstate abcdefghijklmno UP\n")
        << 1;
    // More links than one datagram of the dump holds.
    QTest::newRow("forty veth pairs")
        << QStringLiteral("n=0; while [ $n -lt 40 ]; do\n"
                          "  ip link add qv$n type veth peer name qw$n || exit 3; n=$((n + 1))\n"
                          "done\n"
                          "ip link set qw39 up; ip link set qv39 up; waitstate qv39 UP\n")
        << 1;
}

void tst_QraNetworkNs::sameReadings()
{
    QFETCH(QString, setup);
    QFETCH(int, interfaceUp);

    QRA_RUN_ISOLATED(setup, report);
    // The prefixes include the space, which leaves lines beginning with "type=" in both lists.
    const QStringList kernel = linesStartingWith(report.output, "kernel ");
    const QStringList qt = linesStartingWith(report.output, "qt ");
    QVERIFY2(!qt.isEmpty(), "every namespace has at least its loopback interface");
    QCOMPARE(kernel, qt);

    const QStringList verdicts = linesStartingWith(report.output, "isnetfaceup=");
    QCOMPARE(verdicts.size(), 1);
    // In "1 qt=1 isConnectNetwork=0 combined=1,0" section 0 is "1" and section 1 is "qt=1".
    const QString kernelVerdict = verdicts.first().section(QLatin1Char(' '), 0, 0);
    QCOMPARE(verdicts.first().section(QLatin1Char(' '), 1, 1),
             QString(QLatin1String("qt=") + kernelVerdict));
    // Rows with -1 skip only this check; the two readings must still agree with each other.
    if (interfaceUp >= 0)
        QCOMPARE(kernelVerdict, QString::number(interfaceUp));
    const QString mismatch = combinedMismatch(verdicts.first());
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

int main(int argc, char *argv[])
{
    // Report mode returns before a QCoreApplication is made, so the probes run without one.
    if (argc == 2 && std::strcmp(argv[1], ReportArgument) == 0)
        return report();

    // Has to exist before the tests run, since runIsolated() asks it for the path of this binary.
    QCoreApplication app(argc, argv);
    tst_QraNetworkNs test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qranetworkns.moc"
