// The interface test on Linux, read from the kernel's link table in one
// dump instead of through QNetworkInterface, which makes a second dump for
// the addresses and a wireless query for every Ethernet-framed link. The
// facts are those Qt derives from the same messages, so both readings agree.
#include "qranetlinkquery_p.h"
#include "qranetwork_p.h"

#include <QtNetwork/QNetworkInterface>

#include <cstring>

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>

// Older kernel headers lack some of the link types Qt knows.
#ifndef ARPHRD_PHONET
#define ARPHRD_PHONET 820
#endif
#ifndef ARPHRD_PHONET_PIPE
#define ARPHRD_PHONET_PIPE 821
#endif
#ifndef ARPHRD_IEEE802154
#define ARPHRD_IEEE802154 804
#endif
#ifndef ARPHRD_6LOWPAN
#define ARPHRD_6LOWPAN 825
#endif

namespace {
QString linkName(const QraNetlinkLink &link)
{
    // Qt reads the kernel's name bytes as Latin-1, whatever they encode.
    return QString::fromLatin1(link.name, link.nameLength);
}
} // namespace

int qraQtInterfaceType(quint16 arpType, bool wireless)
{
    switch (arpType) {
    case ARPHRD_LOOPBACK:
        return QNetworkInterface::Loopback;
    case ARPHRD_ETHER:
        return wireless ? QNetworkInterface::Wifi : QNetworkInterface::Ethernet;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
    case ARPHRD_SLIP6:
    case ARPHRD_CSLIP6:
        return QNetworkInterface::Slip;
    case ARPHRD_CAN:
        return QNetworkInterface::CanBus;
    case ARPHRD_PPP:
        return QNetworkInterface::Ppp;
    case ARPHRD_FDDI:
        return QNetworkInterface::Fddi;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return QNetworkInterface::Ieee80211;
    case ARPHRD_IEEE802154:
        return QNetworkInterface::Ieee802154;
    case ARPHRD_PHONET:
    case ARPHRD_PHONET_PIPE:
        return QNetworkInterface::Phonet;
    case ARPHRD_6LOWPAN:
        return QNetworkInterface::SixLoWPAN;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_NONE:
    case ARPHRD_VOID:
        return QNetworkInterface::Virtual;
    default:
        return QNetworkInterface::Unknown;
    }
}

int qraQtInterfaceFlags(quint32 linkFlags, int operState)
{
    int flags = 0;
    if (linkFlags & IFF_UP)
        flags |= QNetworkInterface::IsUp;
    if (linkFlags & IFF_RUNNING)
        flags |= QNetworkInterface::IsRunning;
    if (linkFlags & IFF_BROADCAST)
        flags |= QNetworkInterface::CanBroadcast;
    if (linkFlags & IFF_LOOPBACK)
        flags |= QNetworkInterface::IsLoopBack;
    if (linkFlags & IFF_POINTOPOINT)
        flags |= QNetworkInterface::IsPointToPoint;
    if (linkFlags & IFF_MULTICAST)
        flags |= QNetworkInterface::CanMulticast;
    // Qt lets a known operational state decide "up": only IF_OPER_UP is.
    if (operState >= 0 && operState != IF_OPER_UNKNOWN) {
        flags &= ~QNetworkInterface::IsUp;
        if (operState == IF_OPER_UP)
            flags |= QNetworkInterface::IsUp;
    }
    return flags;
}

bool qraKernelInterfaces(QList<QraInterfaceInfo> *interfaces)
{
    QraNetlinkSocket socket;
    alignas(nlmsghdr) char buffer[QraLinkDumpBufferSize];
    QList<QraInterfaceInfo> result;
    const QraLinkWalk walk
        = qraWalkLinks(&socket, buffer, sizeof(buffer), [&](const QraNetlinkLink &link) {
              bool wireless = false;
              if (link.arpType == ARPHRD_ETHER) {
                  // As Qt asks: a wireless extension answers for Wi-Fi devices only.
                  iwreq query;
                  std::memset(&query, 0, sizeof(query));
                  std::memcpy(query.ifr_ifrn.ifrn_name, link.name, size_t(link.nameLength));
                  wireless = ::ioctl(socket.descriptor(), SIOCGIWMODE, &query) >= 0;
              }
              result.append({qraQtInterfaceType(link.arpType, wireless), linkName(link),
                             qraQtInterfaceFlags(link.flags, link.operState)});
              return false;
          });
    if (walk != QraLinkWalk::Complete)
        return false;
    *interfaces = result;
    return true;
}

bool qraKernelLinkQualifies(const QraNetlinkLink &link)
{
    // Ethernet and Wifi qualify alike, so an Ethernet-framed link needs no
    // wireless query here; the name is looked at last, only where the rest
    // already qualifies.
    const int type = qraQtInterfaceType(link.arpType, false);
    const int flags = qraQtInterfaceFlags(link.flags, link.operState);
    return qraInterfaceTypeAndFlagsQualify(type, flags)
        && qraInterfaceQualifies(type, linkName(link), flags);
}

bool qraKernelInterfaceUp()
{
    QraNetlinkSocket socket;
    alignas(nlmsghdr) char buffer[QraLinkDumpBufferSize];
    return qraWalkLinks(&socket, buffer, sizeof(buffer), qraKernelLinkQualifies)
        == QraLinkWalk::Stopped;
}
