#include "qranetlinkquery_p.h"
#include "qranetwork_p.h"

#include <cstring>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace {
// The kernel answers a lookup of 0.0.0.0 itself with its local route (the
// address stands for this host). 0.0.0.1 lies in no network of its own, so
// the route found for it is the one the default route gives, after the
// routing rules and metrics, just as for any outside address.
const in_addr_t ZeroNetworkProbe = 0x00000001;
} // namespace

bool qraRequestLinkDump(QraNetlinkSocket *socket)
{
    struct
    {
        nlmsghdr header;
        ifinfomsg link;
        rtattr maskAttribute;
        quint32 mask;
    } request;
    static_assert(sizeof(request) == NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_LENGTH(sizeof(quint32)),
                  "the request has no padding inside");
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = QraLinkDumpSequence;
    request.link.ifi_family = AF_UNSPEC;
    // Leaves out the IPv6 counters, none of the test; kernels that do not
    // know the bit ignore it.
    request.maskAttribute.rta_type = IFLA_EXT_MASK;
    request.maskAttribute.rta_len = RTA_LENGTH(sizeof(quint32));
    request.mask = RTEXT_FILTER_SKIP_STATS;
    return socket->send(&request, sizeof(request));
}

QraRouteAnswer qraAskZeroNetworkRoute(QraNetlinkSocket *socket, char *buffer,
                                      QraNetlinkRoute *route)
{
    struct
    {
        nlmsghdr header;
        rtmsg message;
        rtattr destinationAttribute;
        in_addr_t destination;
    } request;
    static_assert(sizeof(request) == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(sizeof(in_addr_t)),
                  "the request has no padding inside");
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = QraRouteSequence;
    request.message.rtm_family = AF_INET;
    request.message.rtm_dst_len = 32;
    request.destinationAttribute.rta_type = RTA_DST;
    request.destinationAttribute.rta_len = RTA_LENGTH(sizeof(in_addr_t));
    request.destination = htonl(ZeroNetworkProbe);
    if (!socket->send(&request, sizeof(request)))
        return QraRouteAnswer::Failed;

    // The answer is one route, about a hundred bytes, in one datagram.
    const qint64 received = socket->receive(buffer, QraLinkDumpBufferSize);
    if (received <= 0 || quint64(received) > QraLinkDumpBufferSize)
        return QraRouteAnswer::Failed;
    QraNetlinkReader reader(buffer, size_t(received), QraRouteSequence);
    switch (reader.next()) {
    case QraNetlinkReader::Route:
        *route = reader.route();
        return QraRouteAnswer::Route;
    case QraNetlinkReader::Error:
        // No route, or one that refuses: unreachable, prohibit, blackhole.
        return QraRouteAnswer::Refused;
    default:
        return QraRouteAnswer::Failed;
    }
}

bool qraAskInterfaceFlags(int fd, int index, int *flags)
{
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    request.ifr_ifindex = index;
    if (::ioctl(fd, SIOCGIFNAME, &request) < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) < 0)
        return false;
    // The kernel sets IFF_RUNNING only in the operational states UP and
    // UNKNOWN, the two in which Qt's rule leaves IsUp to IFF_UP: without the
    // state, the rule gives the same IsUp and IsRunning.
    *flags = qraQtInterfaceFlags(quint16(request.ifr_flags), -1);
    return true;
}
