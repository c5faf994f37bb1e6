/*
 * Tests the rules that decide whether a machine has a usable network and, on Linux, the reader of
 * the kernel's netlink answers. The functions are mostly fed from tables: a slot ending in _data
 * fills typed columns, and the slot of the same name without that ending runs once for each row.
 * The helpers build netlink datagrams byte by byte, with false lengths where a row wants them, and
 * readAll turns what the reader finds into one line of text to compare. The last test asks the
 * real machine and checks that its different readings agree.
 */
#include "qranetwork.h"
#include "qranetwork_p.h"
#include "qrareachability_p.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QNetworkInterface>
#include <QtTest/QtTest>

#include <algorithm>

#ifdef Q_OS_LINUX
#include "qranetlinkreader_p.h"

#include <cerrno>
#include <climits>

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

// Lets QList<QraInterfaceInfo> be stored in a table column; Qt derives the list's meta type from
// that of its element.
Q_DECLARE_METATYPE(QraInterfaceInfo)

namespace {
// The flags a qualifying interface needs together, 0x27 as a number. The rows take one away or add
// another to show what each of them decides.
const int FourFlags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
    | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;

QraInterfaceInfo makeInterface(int type, const char *name, int flags)
{
    return {type, QString::fromLatin1(name), flags};
}

#ifdef Q_OS_LINUX
// Order counts: both lists must name the same interfaces in the same sequence. The form of
// std::equal with four iterators also returns false for lists of different length, where the form
// with three could read past the end of the shorter one.
bool sameInterfaces(const QList<QraInterfaceInfo> &a, const QList<QraInterfaceInfo> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const QraInterfaceInfo &x, const QraInterfaceInfo &y) {
                          return x.type == y.type && x.humanReadableName == y.humanReadableName
                              && x.flags == y.flags;
                      });
}

// Text for the message of a failed comparison. Flags are in hexadecimal, so an Ethernet eth0 with
// the four flags ends in "flags=27".
QString describe(const QList<QraInterfaceInfo> &interfaces)
{
    QStringList items;
    for (const QraInterfaceInfo &info : interfaces)
        items << QStringLiteral("%1 type=%2 flags=%3")
                     .arg(info.humanReadableName)
                     .arg(info.type)
                     .arg(info.flags, 0, 16);
    return items.join(QLatin1String(", "));
}

// Copies the value's memory as it is, so it fits plain structs and numbers only. Netlink uses the
// machine's own byte order, so nothing needs to be swapped.
template<typename T> QByteArray bytesOf(const T &value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), int(sizeof(value)));
}

// A netlink attribute; length, when given, is written in place of the true one.
QByteArray attribute(quint16 type, const QByteArray &data, int length = -1)
{
    rtattr header;
    header.rta_type = type;
    // The length covers the 4-byte header and the data but not the padding: five bytes of data
    // give 9.
    header.rta_len = quint16(length >= 0 ? length : int(RTA_LENGTH(data.size())));
    QByteArray bytes = bytesOf(header) + data;
    // Fills up to the next multiple of 4, where the following attribute must start: 9 bytes get
    // three zero bytes and become 12. The fill follows the true size, even when a false length was
    // written.
    bytes.append(QByteArray(int(RTA_ALIGN(bytes.size())) - bytes.size(), '\0'));
    return bytes;
}

// A whole netlink message: header, payload and padding. As with attributes, a given length is
// written into the header while the bytes stay the same, which is how the rows with false lengths
// are made.
QByteArray message(quint16 type, quint32 sequence, const QByteArray &payload, int length = -1)
{
    // Zeroed first, so the fields not set below have a known value.
    nlmsghdr header = {};
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    // The header has 16 bytes, so a payload of 4 gives 20.
    header.nlmsg_len = quint32(length >= 0 ? length : int(NLMSG_LENGTH(payload.size())));
    QByteArray bytes = bytesOf(header) + payload;
    // Messages are joined with a plain +, so each must end on the boundary where the next one
    // starts.
    bytes.append(QByteArray(int(NLMSG_ALIGN(bytes.size())) - bytes.size(), '\0'));
    return bytes;
}

// The fixed part of a link message followed by its attributes. ifinfomsg is 16 bytes long, already
// a multiple of 4, so no padding is needed between them.
QByteArray linkPayload(int index, quint16 arpType, quint32 flags, const QByteArray &attributes)
{
    ifinfomsg link = {};
    link.ifi_index = index;
    link.ifi_type = arpType;
    link.ifi_flags = flags;
    return bytesOf(link) + attributes;
}

// The terminating NUL is part of the attribute's data and counts in its length, so "eth0" takes
// five bytes.
QByteArray nameAttribute(const QByteArray &name)
{
    return attribute(IFLA_IFNAME, name + '\0');
}

// An Ethernet link that is up and running. IFF_UP is 1 and IFF_RUNNING is 0x40, hence the
// "flags=41" in the expected texts.
QByteArray linkMessage(quint32 sequence, int index, const QByteArray &name,
                       const QByteArray &more = QByteArray())
{
    return message(
        RTM_NEWLINK, sequence,
        linkPayload(index, ARPHRD_ETHER, IFF_UP | IFF_RUNNING, nameAttribute(name) + more));
}

// An IPv4 route of the given type. An empty attribute list makes a route that names no output
// interface.
QByteArray routeMessage(quint32 sequence, quint8 type, const QByteArray &attributes)
{
    rtmsg route = {};
    route.rtm_family = AF_INET;
    route.rtm_type = type;
    return message(RTM_NEWROUTE, sequence, bytesOf(route) + attributes);
}

// Takes a 32-bit number, since the attribute's data must be exactly those four bytes.
QByteArray outputInterface(qint32 index)
{
    return attribute(RTA_OIF, bytesOf(index));
}

// Netlink carries errors as negative errno values, so callers pass -EPERM and the like; 0 makes an
// acknowledgement.
QByteArray errorMessage(quint32 sequence, int error)
{
    nlmsgerr answer = {};
    answer.error = error;
    return message(NLMSG_ERROR, sequence, bytesOf(answer));
}

// The end of a dump. The status is 0 for a complete dump and a negative errno for one that failed
// on the way.
QByteArray doneMessage(quint32 sequence, int status = 0)
{
    return message(NLMSG_DONE, sequence, bytesOf(status));
}

// What a reader makes of a datagram, one word group per item.
QString readAll(const QByteArray &datagram, quint32 sequence)
{
    QraNetlinkReader reader(datagram.constData(), size_t(datagram.size()), sequence);
    QStringList items;
    // Bounds the loop: a reader that keeps returning links or routes without moving forward gives
    // "endless" instead of hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
        const QraNetlinkReader::Item item = reader.next();
        switch (item) {
        case QraNetlinkReader::Link: {
            const QraNetlinkLink &link = reader.link();
            items << QStringLiteral("link %1 %2 type=%3 flags=%4 oper=%5")
                         .arg(link.index)
                         .arg(QString::fromLatin1(link.name, link.nameLength))
                         .arg(link.arpType)
                         .arg(link.flags, 0, 16)
                         .arg(link.operState);
            // Goes on with the for loop, to the next item. The break in the cases further down
            // leaves just the switch and so reaches the check for a final answer.
            continue;
        }
        case QraNetlinkReader::Route:
            items << QStringLiteral("route type=%1 oif=%2")
                         .arg(reader.route().type)
                         .arg(reader.route().outputInterface);
            continue;
        case QraNetlinkReader::Error:
            items << QStringLiteral("error %1").arg(reader.error());
            break;
        case QraNetlinkReader::Done:
            items << QStringLiteral("done");
            break;
        case QraNetlinkReader::End:
            items << QStringLiteral("end");
            break;
        case QraNetlinkReader::Malformed:
            items << QStringLiteral("malformed");
            break;
        }
        // A final answer stays final.
        if (reader.next() != item)
            items << QStringLiteral("not final");
        return items.join(QLatin1String(", "));
    }
    return QStringLiteral("endless");
}
#endif
} // namespace

// Each table slot comes just before the slot it feeds; QtTest pairs them by name. The netlink and
// route tests need Linux headers and exist on that platform alone.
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
    void netlinkReader_data();
    void netlinkReader();
    void qtInterfaceType_data();
    void qtInterfaceType();
    void qtInterfaceFlags_data();
    void qtInterfaceFlags();
    void routeReachabilityFlags_data();
    void routeReachabilityFlags();
#endif
    void realMachine();
};

void tst_QraNetwork::interfaceQualifies_data()
{
    // Interface types and flags travel as int. QtTest checks a streamed value's type against its
    // column, so enum values are cast to int in the rows.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("qualifies");

    const int ethernet = QNetworkInterface::Ethernet;
    const auto en0 = QStringLiteral("en0");

    QTest::newRow("ethernet en0, four flags") << ethernet << en0 << FourFlags << true;
    QTest::newRow("wifi, four flags")
        << int(QNetworkInterface::Wifi) << QStringLiteral("en1") << FourFlags << true;
    // The next rows take away one flag each, so every one of the four is shown to be necessary.
    QTest::newRow("without CanMulticast")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::CanMulticast) << false;
    QTest::newRow("without CanBroadcast")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::CanBroadcast) << false;
    QTest::newRow("up but not running")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::IsRunning) << false;
    QTest::newRow("running but not up")
        << ethernet << en0 << (FourFlags & ~QNetworkInterface::IsUp) << false;
    QTest::newRow("no flags") << ethernet << en0 << 0 << false;
    // IsLoopBack rules an interface out even when the four flags are there, while IsPointToPoint
    // in the next row makes no difference.
    QTest::newRow("four flags and IsLoopBack")
        << ethernet << en0 << (FourFlags | QNetworkInterface::IsLoopBack) << false;
    QTest::newRow("four flags and IsPointToPoint")
        << ethernet << en0 << (FourFlags | QNetworkInterface::IsPointToPoint) << true;

    // Type and flags would qualify in all the name rows, so the name alone decides. The words are
    // found anywhere in it and in any mix of upper and lower case.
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
    // "virbr0" contains none of the excluded words in full, so it passes.
    QTest::newRow("name with a shorter word: virbr0")
        << ethernet << QStringLiteral("virbr0") << FourFlags << true;

    // The name and the flags are good here, so the type alone rules these out.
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
    // Fails by its type as well as by its loopback flag.
    const QraInterfaceInfo lo = makeInterface(QNetworkInterface::Loopback, "lo",
                                              FourFlags | QNetworkInterface::IsLoopBack);
    const QraInterfaceInfo en1Down = makeInterface(QNetworkInterface::Wifi, "en1", 0);

    // With no interface at all there is none that qualifies, so the answer is false.
    QTest::newRow("empty") << QList<QraInterfaceInfo>() << false;
    // An excluded interface must not end the search, or the good one after it would be missed.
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

    // Bit 2 must be set and bit 4 clear. 6 is 4 + 2, so it has both and fails.
    QTest::newRow("Reachable") << quint32(2) << true;
    QTest::newRow("Reachable and ConnectionRequired") << quint32(6) << false;
    QTest::newRow("none") << quint32(0) << false;
    QTest::newRow("ConnectionRequired") << quint32(4) << false;
    // Bits other than those two do not change the answer, whether high or low.
    QTest::newRow("Reachable and 0x10000") << quint32(0x10002) << true;
    QTest::newRow("Reachable and 8") << quint32(2 | 8) << true;
    // Bit 2 is set here, but so is bit 4, and that one wins.
    QTest::newRow("every bit") << quint32(0xffffffff) << false;
}

void tst_QraNetwork::reachableWithoutConnection()
{
    QFETCH(quint32, flags);
    QFETCH(bool, result);

    QCOMPARE(qraReachableWithoutConnection(flags), result);
}

#ifdef Q_OS_LINUX
void tst_QraNetwork::netlinkReader_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("items");

    // Must be the number that netlinkReader() passes to readAll; with a different one the reader
    // would pass over the messages.
    const quint32 seq = 7;
    const QByteArray eth0 = linkMessage(seq, 2, "eth0");
    // The state is a single byte. IF_OPER_UP is 6, so links with this attribute show "oper=6";
    // those without it show -1.
    const QByteArray up = attribute(IFLA_OPERSTATE, QByteArray(1, char(IF_OPER_UP)));
    // The name with its NUL is 6 bytes, the attribute 10, padded to 12. A row below cuts the
    // message length back by those 2 bytes of padding.
    const QByteArray namePadded = linkPayload(3, ARPHRD_ETHER, 0, nameAttribute("wlan0"));

    QTest::newRow("empty datagram") << QByteArray() << "end";
    QTest::newRow("dump: two links, done")
        << QByteArray(eth0 + linkMessage(seq, 3, "wlan0", up) + doneMessage(seq))
        << "link 2 eth0 type=1 flags=41 oper=-1, link 3 wlan0 type=1 flags=41 oper=6, done";
    // Running out of bytes is "end", not "done": a caller can tell that the dump has more to come.
    QTest::newRow("dump goes on in the next datagram")
        << eth0 << "link 2 eth0 type=1 flags=41 oper=-1, end";
    // A negative status turns the end of the dump into an error, given as a positive errno. The
    // links read before it were still reported.
    QTest::newRow("failed dump")
        << QByteArray(eth0 + doneMessage(seq, -EINTR))
        << QStringLiteral("link 2 eth0 type=1 flags=41 oper=-1, error %1").arg(EINTR);
    QTest::newRow("route through interface 4")
        << routeMessage(seq, RTN_UNICAST, outputInterface(4)) << "route type=1 oif=4, end";
    // A missing attribute reads as interface 0, which no real interface has.
    QTest::newRow("route without interface")
        << routeMessage(seq, RTN_UNICAST, QByteArray()) << "route type=1 oif=0, end";
    QTest::newRow("refused: unreachable")
        << errorMessage(seq, -EHOSTUNREACH) << QStringLiteral("error %1").arg(EHOSTUNREACH);
    // An error message with code 0 reports success, so the reader goes on to the route behind it.
    QTest::newRow("acknowledgement, then route")
        << QByteArray(errorMessage(seq, 0) + routeMessage(seq, RTN_BLACKHOLE, QByteArray()))
        << "route type=6 oif=0, end";
    // Numbers 8 and 6 surround the expected 7. The last message is a "done" for number 8, which
    // must not finish this dump, so the result is "end".
    QTest::newRow("answers to other requests are passed over")
        << QByteArray(linkMessage(seq + 1, 9, "other") + errorMessage(seq - 1, -EPERM) + eth0
                      + doneMessage(seq + 1))
        << "link 2 eth0 type=1 flags=41 oper=-1, end";
    QTest::newRow("noop passed over")
        << QByteArray(message(NLMSG_NOOP, seq, QByteArray()) + doneMessage(seq)) << "done";
    // A missing status counts as success and not as a payload that is too short.
    QTest::newRow("done without status") << message(NLMSG_DONE, seq, QByteArray()) << "done";
    // Overrun means that data was lost, so the reader gives up on the datagram.
    QTest::newRow("overrun") << message(NLMSG_OVERRUN, seq, QByteArray()) << "malformed";
    // The full length is 16 + 28 = 44, so the header says 42 and the message ends right behind the
    // attribute's 10 bytes. The missing padding after the last attribute must be accepted.
    QTest::newRow("unpadded last attribute")
        << message(RTM_NEWLINK, seq, namePadded, int(NLMSG_LENGTH(namePadded.size()) - 2))
        << "link 3 wlan0 type=1 flags=0 oper=-1, end";
    // The attribute's length ends the name when no NUL does. ARPHRD_NONE is 0xFFFE, shown as
    // 65534.
    QTest::newRow("name without NUL")
        << message(RTM_NEWLINK, seq, linkPayload(5, ARPHRD_NONE, 0, attribute(IFLA_IFNAME, "tun0")))
        << "link 5 tun0 type=65534 flags=0 oper=-1, end";
    // Linux interface names have room for 16 bytes including the NUL, so 15 characters are the
    // most that fit and 16 are refused.
    QTest::newRow("name of 15 bytes") << linkMessage(seq, 6, "abcdefghijklmno")
                                      << "link 6 abcdefghijklmno type=1 flags=41 oper=-1, end";
    QTest::newRow("name of 16 bytes") << linkMessage(seq, 6, "abcdefghijklmnop") << "malformed";
    // The link is still reported, with an empty name; this is why the expected text has two spaces
    // in a row.
    QTest::newRow("no name") << message(RTM_NEWLINK, seq, linkPayload(8, ARPHRD_ETHER, 0, up))
                             << "link 8  type=1 flags=0 oper=6, end";

    // Lengths that do not fit must stop the reader, never loop or read past the end.
    QTest::newRow("header cut short") << QByteArray(eth0.left(10)) << "malformed";
    // The message is 44 bytes long and says so, but 36 of them are left.
    QTest::newRow("message longer than the datagram")
        << QByteArray(eth0.left(eth0.size() - 8)) << "malformed";
    // The length includes the 16-byte header, so 8 cannot be right.
    QTest::newRow("message length below the header")
        << message(RTM_NEWLINK, seq, QByteArray(), 8) << "malformed";
    // A reader that stepped forward by this length would stay at the same message for good. The
    // good link before it is still reported.
    QTest::newRow("message length 0 after a good one")
        << QByteArray(eth0 + message(NLMSG_DONE, seq, QByteArray(), 0))
        << "link 2 eth0 type=1 flags=41 oper=-1, malformed";
    // ifinfomsg needs 16 bytes and gets 8. The two rows after this one do the same with 4 of
    // rtmsg's 12 bytes and 2 of an int's 4.
    QTest::newRow("link payload shorter than ifinfomsg")
        << message(RTM_NEWLINK, seq, QByteArray(8, '\0')) << "malformed";
    QTest::newRow("route payload shorter than rtmsg")
        << message(RTM_NEWROUTE, seq, QByteArray(4, '\0')) << "malformed";
    QTest::newRow("error payload shorter than errno")
        << message(NLMSG_ERROR, seq, QByteArray(2, '\0')) << "malformed";
    // A valid code is 0 or negative, so a positive one is not taken for an errno.
    QTest::newRow("positive error") << errorMessage(seq, 5) << "malformed";
    // INT_MIN has no positive counterpart in an int, so turning its sign would overflow. It must
    // be refused before that, here and as a status in the next row.
    QTest::newRow("error of the least int") << errorMessage(seq, INT_MIN) << "malformed";
    QTest::newRow("done with the least int") << doneMessage(seq, INT_MIN) << "malformed";
    // Below the 4 bytes of the attribute's own header, and a step of 0 would not move the reader
    // forward.
    QTest::newRow("attribute length 0")
        << message(RTM_NEWLINK, seq, linkPayload(2, 1, 0, attribute(IFLA_IFNAME, "x", 0)))
        << "malformed";
    // The attribute claims 64 bytes, far more than its message holds, though the message length
    // itself is right.
    QTest::newRow("attribute longer than the message")
        << message(RTM_NEWLINK, seq, linkPayload(2, 1, 0, attribute(IFLA_IFNAME, "x", 64)))
        << "malformed";
    // Two bytes are left over, too few for another attribute header. Missing padding is accepted,
    // but stray bytes are not.
    QTest::newRow("trailing bytes after the attributes")
        << message(RTM_NEWLINK, seq, linkPayload(2, 1, 0, nameAttribute("lo") + "ab"))
        << "malformed";
    // The attribute is present but lacks its one byte, which differs from a link without the
    // attribute, where the state is -1.
    QTest::newRow("empty operational state")
        << message(RTM_NEWLINK, seq, linkPayload(2, 1, 0, attribute(IFLA_OPERSTATE, "")))
        << "malformed";
    // An interface number has four bytes; with two, the reader must not take the rest from what
    // lies behind them.
    QTest::newRow("short interface number")
        << routeMessage(seq, RTN_UNICAST, attribute(RTA_OIF, "ab")) << "malformed";
}

void tst_QraNetwork::netlinkReader()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, items);

    // 7 is the sequence number used for the rows.
    QCOMPARE(readAll(datagram, 7), items);
}

void tst_QraNetwork::qtInterfaceType_data()
{
    QTest::addColumn<int>("arpType");
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<int>("type");

    QTest::newRow("ether") << int(ARPHRD_ETHER) << false << int(QNetworkInterface::Ethernet);
    // The wireless mark turns Ethernet into Wifi, as wireless cards report the same hardware type
    // as cabled ones.
    QTest::newRow("ether, wireless") << int(ARPHRD_ETHER) << true << int(QNetworkInterface::Wifi);
    QTest::newRow("loopback") << int(ARPHRD_LOOPBACK) << false << int(QNetworkInterface::Loopback);
    QTest::newRow("none (tun)") << int(ARPHRD_NONE) << false << int(QNetworkInterface::Virtual);
    QTest::newRow("tunnel") << int(ARPHRD_TUNNEL) << false << int(QNetworkInterface::Virtual);
    QTest::newRow("tunnel6") << int(ARPHRD_TUNNEL6) << false << int(QNetworkInterface::Virtual);
    QTest::newRow("void") << int(ARPHRD_VOID) << false << int(QNetworkInterface::Virtual);
    QTest::newRow("ppp") << int(ARPHRD_PPP) << false << int(QNetworkInterface::Ppp);
    QTest::newRow("slip") << int(ARPHRD_SLIP) << false << int(QNetworkInterface::Slip);
    QTest::newRow("cslip6") << int(ARPHRD_CSLIP6) << false << int(QNetworkInterface::Slip);
    QTest::newRow("can") << int(ARPHRD_CAN) << false << int(QNetworkInterface::CanBus);
    QTest::newRow("fddi") << int(ARPHRD_FDDI) << false << int(QNetworkInterface::Fddi);
    QTest::newRow("ieee80211 radiotap")
        << int(ARPHRD_IEEE80211_RADIOTAP) << false << int(QNetworkInterface::Ieee80211);
    QTest::newRow("ieee802154") << 804 << false << int(QNetworkInterface::Ieee802154);
    QTest::newRow("phonet pipe") << 821 << false << int(QNetworkInterface::Phonet);
    QTest::newRow("6lowpan") << 825 << false << int(QNetworkInterface::SixLoWPAN);
    // Qt knows no more than these: sit and gre links, for instance, are Unknown.
    QTest::newRow("sit") << int(ARPHRD_SIT) << false << int(QNetworkInterface::Unknown);
    QTest::newRow("ipgre") << int(ARPHRD_IPGRE) << false << int(QNetworkInterface::Unknown);
    // The wireless mark counts for the Ethernet hardware type, not for this one.
    QTest::newRow("infiniband, wireless ignored")
        << int(ARPHRD_INFINIBAND) << true << int(QNetworkInterface::Unknown);
}

void tst_QraNetwork::qtInterfaceType()
{
    QFETCH(int, arpType);
    QFETCH(bool, wireless);
    QFETCH(int, type);

    // The column is an int, while the function takes the 16 bits of the kernel's field; the
    // greatest value used, 65534, still fits.
    QCOMPARE(qraQtInterfaceType(quint16(arpType), wireless), type);
}

void tst_QraNetwork::qtInterfaceFlags_data()
{
    QTest::addColumn<uint>("linkFlags");
    QTest::addColumn<int>("operState");
    QTest::addColumn<int>("flags");

    // The two readings do not come from the same source: IsRunning follows IFF_RUNNING, while IsUp
    // follows the operational state where there is one.
    const uint upRunning = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
    const int isUp = QNetworkInterface::IsUp;
    const int running = QNetworkInterface::IsRunning;
    const int broadcastMulticast
        = QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;

    QTest::newRow("ethernet with carrier")
        << (upRunning | IFF_BROADCAST | IFF_MULTICAST) << int(IF_OPER_UP) << FourFlags;
    // -1 means that the kernel gave no state. IFF_UP then decides about IsUp, as it does for the
    // unknown state in the next row.
    QTest::newRow("no operational state: IFF_UP decides")
        << (upRunning | IFF_BROADCAST | IFF_MULTICAST) << -1 << FourFlags;
    QTest::newRow("unknown state (dummy, tun): IFF_UP decides")
        << upRunning << int(IF_OPER_UNKNOWN) << (isUp | running);
    // The known state overrules IFF_UP, and IFF_RUNNING is missing, so neither IsUp nor IsRunning
    // is left.
    QTest::newRow("up without carrier") << uint(IFF_UP | IFF_BROADCAST | IFF_MULTICAST)
                                        << int(IF_OPER_LOWERLAYERDOWN) << broadcastMulticast;
    QTest::newRow("dormant: running but not up") << upRunning << int(IF_OPER_DORMANT) << running;
    // The reverse case: the state alone gives IsUp, and without IFF_RUNNING there is no IsRunning.
    QTest::newRow("state up without IFF_UP") << 0u << int(IF_OPER_UP) << isUp;
    QTest::newRow("down") << uint(IFF_BROADCAST | IFF_MULTICAST) << int(IF_OPER_DOWN)
                          << broadcastMulticast;
    QTest::newRow("loopback") << uint(IFF_UP | IFF_RUNNING | IFF_LOOPBACK) << int(IF_OPER_UNKNOWN)
                              << (isUp | running | QNetworkInterface::IsLoopBack);
    // The other three kernel flags have no counterpart in Qt's flags and must not leak into the
    // result.
    QTest::newRow("point-to-point, other bits dropped")
        << uint(IFF_POINTOPOINT | IFF_NOARP | IFF_PROMISC | IFF_ALLMULTI) << -1
        << int(QNetworkInterface::IsPointToPoint);
}

void tst_QraNetwork::qtInterfaceFlags()
{
    QFETCH(uint, linkFlags);
    QFETCH(int, operState);
    QFETCH(int, flags);

    QCOMPARE(qraQtInterfaceFlags(linkFlags, operState), flags);
}

void tst_QraNetwork::routeReachabilityFlags_data()
{
    QTest::addColumn<int>("routeType");
    QTest::addColumn<int>("outputInterface");
    QTest::addColumn<int>("interfaceFlags");
    QTest::addColumn<bool>("reachable");

    const int upRunning = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    QTest::newRow("unicast through an interface up and running")
        << int(RTN_UNICAST) << 2 << upRunning << true;
    // 0x3f has all six of Qt's interface flags set, so additional ones do no harm.
    QTest::newRow("with every other flag") << int(RTN_UNICAST) << 2 << 0x3f << true;
    // The interface needs both flags; this row and the next leave out one each.
    QTest::newRow("interface up, no carrier")
        << int(RTN_UNICAST) << 2 << int(QNetworkInterface::IsUp) << false;
    QTest::newRow("interface running, not up")
        << int(RTN_UNICAST) << 2 << int(QNetworkInterface::IsRunning) << false;
    // 0 is what the reader gives for a route without an output interface, so good flags do not
    // help.
    QTest::newRow("no interface") << int(RTN_UNICAST) << 0 << upRunning << false;
    // From here on the interface is fine and the type of the route decides: of the types listed,
    // unicast alone leads to other machines through an interface.
    QTest::newRow("local") << int(RTN_LOCAL) << 1 << upRunning << false;
    QTest::newRow("unreachable") << int(RTN_UNREACHABLE) << 2 << upRunning << false;
    QTest::newRow("prohibit") << int(RTN_PROHIBIT) << 2 << upRunning << false;
    QTest::newRow("blackhole") << int(RTN_BLACKHOLE) << 2 << upRunning << false;
    QTest::newRow("broadcast") << int(RTN_BROADCAST) << 2 << upRunning << false;
    QTest::newRow("multicast") << int(RTN_MULTICAST) << 2 << upRunning << false;
    QTest::newRow("throw") << int(RTN_THROW) << 2 << upRunning << false;
}

void tst_QraNetwork::routeReachabilityFlags()
{
    QFETCH(int, routeType);
    QFETCH(int, outputInterface);
    QFETCH(int, interfaceFlags);
    QFETCH(bool, reachable);

    const quint32 flags = qraRouteReachabilityFlags(routeType, outputInterface, interfaceFlags);
    // Compares the whole value, so an extra bit beside QraReachable would fail as well.
    QCOMPARE(flags, reachable ? quint32(QraReachable) : 0u);
    // Sends the result through the function that judges such flags, to show that the two fit
    // together.
    QCOMPARE(qraReachableWithoutConnection(flags), reachable);
}
#endif

void tst_QraNetwork::realMachine()
{
    // Whatever this machine's network looks like, both probes must answer,
    // and both readings of its interfaces agree.
    const bool interfaceUp = isnetfaceup();
    const bool reachable = isConnectNetwork();
    qDebug("isnetfaceup: %d, isConnectNetwork: %d", int(interfaceUp), int(reachable));
    // The one-socket form that the plug-in calls answers the same.
    const QraNetworkTest combined = qraNetworkTest();
    QCOMPARE(combined.interfaceUp, interfaceUp);
    QCOMPARE(combined.reachable, reachable);
#ifdef Q_OS_LINUX
    // Other programs may change the machine's links meanwhile: compare Qt's
    // reading only with a kernel reading that stayed the same around it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Qt's reading is taken between two kernel readings. If those two agree, a difference from
        // Qt's comes from the code and not from a link that changed meanwhile.
        QList<QraInterfaceInfo> before;
        QList<QraInterfaceInfo> after;
        QVERIFY(qraKernelInterfaces(&before));
        const QList<QraInterfaceInfo> qt = qraQtInterfaces();
        QVERIFY(qraKernelInterfaces(&after));
        if (!sameInterfaces(before, after)) {
            // Gives the links time to settle; 20 tries make about two seconds of waiting at most.
            QTest::qSleep(100);
            continue;
        }
        // The failure message shows both lists, the kernel's before the bar and Qt's behind it.
        QVERIFY2(sameInterfaces(before, qt),
                 qPrintable(describe(before) + QLatin1String(" | ") + describe(qt)));
        return;
    }
    // Reached when no try found two equal kernel readings. The test is then skipped rather than
    // failed, as nothing could be compared.
    QSKIP("The machine's links kept changing");
#endif
}

// Provides a QCoreApplication for the network classes without needing a display.
QTEST_GUILESS_MAIN(tst_QraNetwork)

#include "tst_qranetwork.moc"
