// Linux has no reachability service: the zero address counts as reachable
// when the kernel routes it by an ordinary unicast route through an
// interface that is up and has a carrier. An unreachable, prohibit or
// blackhole default route, or one through a link without carrier, would
// leave a synchronous report hanging on its timeouts. No connection ever has
// to be set up first, so ConnectionRequired is never set.
#include "qranetlinkquery_p.h"
#include "qranetwork_p.h"
#include "qrareachability_p.h"

#include <QtNetwork/QNetworkInterface>

#include <linux/rtnetlink.h>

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
    alignas(nlmsghdr) char buffer[QraLinkDumpBufferSize];
    QraNetlinkRoute route;
    switch (qraAskZeroNetworkRoute(&socket, buffer, &route)) {
    case QraRouteAnswer::Failed:
        return false;
    case QraRouteAnswer::Refused:
        *flags = 0;
        return true;
    case QraRouteAnswer::Route:
        break;
    }
    // Two ioctls cost less than the kernel's full link message.
    int interfaceFlags = 0;
    if (route.type == RTN_UNICAST && route.outputInterface > 0
        && !qraAskInterfaceFlags(socket.descriptor(), route.outputInterface, &interfaceFlags))
        return false;
    *flags = qraRouteReachabilityFlags(route.type, route.outputInterface, interfaceFlags);
    return true;
}
