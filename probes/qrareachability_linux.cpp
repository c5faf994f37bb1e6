// Linux has no reachability service: the zero address counts as reachable
// when the kernel routes it by an ordinary unicast route through an
// interface that is up and has a carrier. An unreachable, prohibit or
// blackhole default route, or one through a link without carrier, would
// leave a synchronous report hanging on its timeouts. No connection ever has
// to be set up first, so ConnectionRequired is never set.
#include "qranetlinkreader_p.h"
#include "qranetlinksocket_p.h"
#include "qranetwork_p.h"
#include "qrareachability_p.h"

#include <QtNetwork/QNetworkInterface>

#include <cstring>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace {
const quint32 RouteSequence = 1;

// The kernel answers a lookup of 0.0.0.0 itself with its local route (the
// address stands for this host). 0.0.0.1 lies in no network of its own, so
// the route found for it is the one the default route gives, after the
// routing rules and metrics, just as for any outside address.
const in_addr_t ZeroNetworkProbe = 0x00000001;

// The answer is one route, about a hundred bytes; room for many nexthops.
const size_t AnswerBufferSize = 4096;

bool askRoute(QraNetlinkSocket *socket, char *buffer, QraNetlinkRoute *route, bool *refused)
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
    request.header.nlmsg_seq = RouteSequence;
    request.message.rtm_family = AF_INET;
    request.message.rtm_dst_len = 32;
    request.destinationAttribute.rta_type = RTA_DST;
    request.destinationAttribute.rta_len = RTA_LENGTH(sizeof(in_addr_t));
    request.destination = htonl(ZeroNetworkProbe);
    if (!socket->send(&request, sizeof(request)))
        return false;

    const qint64 received = socket->receive(buffer, AnswerBufferSize);
    if (received <= 0)
        return false;
    QraNetlinkReader reader(buffer, size_t(received), RouteSequence);
    switch (reader.next()) {
    case QraNetlinkReader::Route:
        *route = reader.route();
        return true;
    case QraNetlinkReader::Error:
        // No route, or one that refuses: unreachable, prohibit, blackhole.
        *refused = true;
        return true;
    default:
        return false;
    }
}

// The flags of the interface numbered index, as QNetworkInterface reads
// them. Two ioctls cost less than the kernel's full link message.
bool askInterfaceFlags(int fd, int index, int *flags)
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
} // namespace

quint32 qraRouteReachabilityFlags(int routeType, int outputInterface, int interfaceFlags)
{
    const int upAndRunning = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    const bool usable = routeType == RTN_UNICAST && outputInterface > 0
        && (interfaceFlags & upAndRunning) == upAndRunning;
    return usable ? quint32(QraReachable) : 0;
}

bool qraReachabilityFlags(quint32 *flags)
{
    // Route queries follow the calling thread's network namespace.
    QraNetlinkSocket socket;
    if (!socket.isOpen())
        return false;
    alignas(nlmsghdr) char buffer[AnswerBufferSize];
    QraNetlinkRoute route;
    bool refused = false;
    if (!askRoute(&socket, buffer, &route, &refused))
        return false;
    if (refused) {
        *flags = 0;
        return true;
    }
    int interfaceFlags = 0;
    if (route.type == RTN_UNICAST && route.outputInterface > 0
        && !askInterfaceFlags(socket.descriptor(), route.outputInterface, &interfaceFlags))
        return false;
    *flags = qraRouteReachabilityFlags(route.type, route.outputInterface, interfaceFlags);
    return true;
}
