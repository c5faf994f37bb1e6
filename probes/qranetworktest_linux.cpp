// The network test of a synchronous report on Linux: the interface test and
// the reachability probe over one routing socket, in that order. The link
// dump of the interface test already holds the flags of every link, so the
// route's interface is looked up there rather than asked for again: a
// second socket and two ioctls cost more than the lookup.
#include "qranetlinkquery_p.h"
#include "qranetwork.h"
#include "qranetwork_p.h"
#include "qrareachability_p.h"

#include <QtCore/QVarLengthArray>

#include <algorithm>

#include <linux/rtnetlink.h>
#include <unistd.h>

namespace {
struct LinkFlags
{
    int index;
    int flags; // QNetworkInterface::InterfaceFlags
};
using LinkTable = QVarLengthArray<LinkFlags, 64>;

// The whole dump, not only up to the first link that qualifies: the route's
// interface may come later.
QraLinkWalk readLinks(QraNetlinkSocket *socket, char *buffer, size_t size, LinkTable *links,
                      bool *interfaceUp)
{
    links->clear();
    *interfaceUp = false;
    return qraWalkLinks(socket, buffer, size, [&](const QraNetlinkLink &link) {
        links->append({link.index, qraQtInterfaceFlags(link.flags, link.operState)});
        // isnetfaceup() stops at the first; what follows cannot change its answer.
        if (!*interfaceUp)
            *interfaceUp = qraKernelLinkQualifies(link);
        return false;
    });
}

bool routeReachable(QraNetlinkSocket *socket, char *buffer, const LinkTable &links)
{
    QraNetlinkRoute route;
    if (qraAskZeroNetworkRoute(socket, buffer, &route) != QraRouteAnswer::Route)
        return false;
    int interfaceFlags = 0;
    if (route.type == RTN_UNICAST && route.outputInterface > 0) {
        const auto found = std::find_if(links.cbegin(), links.cend(), [&](const LinkFlags &link) {
            return link.index == route.outputInterface;
        });
        // Qt's rule with the operational state gives the same IsUp and
        // IsRunning as the ioctls' flags without it (see qraAskInterfaceFlags).
        if (found != links.cend())
            interfaceFlags = found->flags;
        // A link made after the dump: asked for as isConnectNetwork() does.
        else if (!qraAskInterfaceFlags(socket->descriptor(), route.outputInterface,
                                       &interfaceFlags))
            return false;
    }
    return qraReachableWithoutConnection(
        qraRouteReachabilityFlags(route.type, route.outputInterface, interfaceFlags));
}

// Asked for no more than a page (at most 8 KiB), the kernel fills each
// datagram of the dump into an allocation of that size rather than of the
// reader's whole buffer; a page holds three or four links, the largest link
// message a fraction of it.
size_t smallReceiveSize()
{
    return size_t(qBound(4096L, ::sysconf(_SC_PAGESIZE), 8192L));
}
} // namespace

QraNetworkTest qraNetworkTest()
{
    QraNetworkTest test;
    alignas(nlmsghdr) char buffer[QraLinkDumpBufferSize];
    LinkTable links;
    QraNetlinkSocket socket;
    QraLinkWalk walk = readLinks(&socket, buffer, smallReceiveSize(), &links, &test.interfaceUp);
    if (walk == QraLinkWalk::Complete) {
        test.reachable = routeReachable(&socket, buffer, links);
        return test;
    }
    if (walk == QraLinkWalk::Truncated) {
        // A link too large for a page: once more with all the room there is.
        QraNetlinkSocket roomier;
        walk = readLinks(&roomier, buffer, sizeof(buffer), &links, &test.interfaceUp);
        if (walk == QraLinkWalk::Complete) {
            test.reachable = routeReachable(&roomier, buffer, links);
            return test;
        }
    }
    // The socket may still hold part of the dump: the probe on its own.
    test.reachable = isConnectNetwork();
    return test;
}
