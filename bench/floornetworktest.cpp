/*
 * Answers whether the machine looks connected in two independent ways that share only the name
 * filter. The netlink way works in a fixed order on one socket: the link dump fills a Links, then
 * the route query compares its outgoing interface with the indexes gathered there. The requests
 * carry sequence numbers 1 and 2, by which the reader tells their answers apart. The Qt way judges
 * interfaces and routes separately, without tying one to the other. In both, a step that fails
 * counts as no network.
 */
#include "floornetworktest.h"

#include <QtCore/QFile>
#include <QtNetwork/QNetworkInterface>

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// All four bits must be set together, 0x1043 in all: a link showing 0x1003 is up but not running,
// and fails.
constexpr unsigned kReal = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;

struct Links
{
    bool anyQualifies = false;
    std::vector<int> upAndRunning; // interface indexes
};

// Matches a word anywhere in the name, whatever its case, so "VMware1" is excluded. Plain "lo" is
// not; the callers reject it by its loopback flag.
bool nameExcluded(const char *name)
{
    for (const char *word : {"virtual", "loopback", "vmware"}) {
        if (strcasestr(name, word))
            return true;
    }
    return false;
}

// Reads answers to request `seq` until the dump's end (or the one answer of a
// plain request), handing each message to `take`.
template<typename Take> bool readAnswers(int fd, unsigned seq, bool dump, Take take)
{
    // One recv can bring several messages and a dump can take several recvs, hence the two loops.
    // The alignment lets the bytes be read as headers in place.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        int left = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // Skips what is left of an earlier request on the same socket, such as a dump given up
            // halfway.
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            take(h);
            if (!dump)
                return true;
        }
    }
}

bool request(int fd, void *message, unsigned length)
{
    // Port id 0, left by the zeroing, addresses the kernel.
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, message, length, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel)
        == ssize_t(length);
}

bool dumpLinks(int fd, Links &links)
{
    struct
    {
        nlmsghdr header;
        ifinfomsg info;
    } dump {};
    dump.header.nlmsg_len = sizeof dump;
    dump.header.nlmsg_type = RTM_GETLINK;
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.header.nlmsg_seq = 1;
    dump.info.ifi_family = AF_UNSPEC;
    if (!request(fd, &dump, sizeof dump))
        return false;
    return readAnswers(fd, 1, true, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        // Recorded before the early return below, so the list stays complete after one link has
        // qualified; the route may leave through another.
        if ((info->ifi_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
            links.upAndRunning.push_back(info->ifi_index);
        if (links.anyQualifies || info->ifi_type != ARPHRD_ETHER
            || (info->ifi_flags & kReal) != kReal || (info->ifi_flags & IFF_LOOPBACK))
            return;
        int length = int(IFLA_PAYLOAD(h));
        for (auto *a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            // Plain assignment cannot undo an earlier success, since the return above keeps
            // qualified dumps out of here. A link without a name attribute does not qualify.
            if (a->rta_type == IFLA_IFNAME)
                links.anyQualifies = !nameExcluded(static_cast<const char *>(RTA_DATA(a)));
        }
    });
}

bool defaultRouteUsable(int fd, const Links &links)
{
    struct
    {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(4)];
    } query {};
    // 16 bytes of netlink header, 12 of rtmsg and 8 for the attribute make 36.
    query.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) + RTA_SPACE(4));
    query.header.nlmsg_type = RTM_GETROUTE;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 2;
    query.route.rtm_family = AF_INET;
    query.route.rtm_dst_len = 32;
    auto *destination = reinterpret_cast<rtattr *>(query.attributes);
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(4);
    const in_addr_t probe = htonl(1);
    std::memcpy(RTA_DATA(destination), &probe, 4);
    if (!request(fd, &query, query.header.nlmsg_len))
        return false;
    bool usable = false;
    const bool answered = readAnswers(fd, 2, false, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(h));
        // Local, blackhole and other special routes do not count.
        if (route->rtm_type != RTN_UNICAST)
            return;
        int length = int(RTM_PAYLOAD(h));
        for (auto *a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type != RTA_OIF)
                continue;
            int index = 0;
            std::memcpy(&index, RTA_DATA(a), sizeof index);
            for (int up : links.upAndRunning)
                usable = usable || up == index;
        }
    });
    return answered && usable;
}

} // namespace

bool floorNetworkTest()
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    Links links;
    // Both questions are asked whatever the first answer, as a test that
    // always pays for both.
    const bool dumped = dumpLinks(fd, links);
    const bool routed = defaultRouteUsable(fd, links);
    close(fd);
    return dumped && links.anyQualifies && routed;
}

bool qtEnumerationTest()
{
    const int required = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
        | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;
    bool any = false;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        const int flags = int(iface.flags());
        const QNetworkInterface::InterfaceType type = iface.type();
        const QString name = iface.humanReadableName();
        any = any
            || ((type == QNetworkInterface::Ethernet || type == QNetworkInterface::Wifi)
                && (flags & required) == required && !(flags & QNetworkInterface::IsLoopBack)
                && !nameExcluded(name.toUtf8().constData()));
    }

    // Iface Destination Gateway Flags RefCnt Use Metric Mask …, in hexadecimal.
    QFile table(QStringLiteral("/proc/net/route"));
    bool route = false;
    // The first line read is the column header; an empty one means there is no table.
    if (table.open(QIODevice::ReadOnly) && !table.readLine().isEmpty()) {
        for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
            const QList<QByteArray> columns = line.simplified().split(' ');
            if (columns.size() < 8)
                continue;
            // Destination and mask must both be zero: a zero destination with a longer mask is not
            // a default route. Flags 0003 include RTF_UP, 0001.
            route = route
                || (columns.at(1).toUInt(nullptr, 16) == 0 && columns.at(7).toUInt(nullptr, 16) == 0
                    && (columns.at(3).toUInt(nullptr, 16) & RTF_UP));
        }
    }
    return any && route;
}
