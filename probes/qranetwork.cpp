/*
 * Decides whether the network is usable from interface types, names and flags and from the
 * reachability bits. The interface test passes at the first interface that qualifies. The
 * reachability test needs a query that succeeded as well as the right bits. Outside Linux,
 * qraNetworkTest() runs the two in turn.
 */
#include "qranetwork.h"
#include "qranetwork_p.h"
#include "qrareachability_p.h"

#include <QtNetwork/QNetworkInterface>

bool qraInterfaceTypeAndFlagsQualify(int type, int flags)
{
    if (type != QNetworkInterface::Ethernet && type != QNetworkInterface::Wifi)
        return false;
    // The four bits must be set together: an interface that is up but not running fails.
    const int required = QNetworkInterface::IsUp | QNetworkInterface::IsRunning
        | QNetworkInterface::CanBroadcast | QNetworkInterface::CanMulticast;
    return (flags & required) == required && !(flags & QNetworkInterface::IsLoopBack);
}

bool qraInterfaceQualifies(int type, const QString &humanReadableName, int flags)
{
    if (!qraInterfaceTypeAndFlagsQualify(type, flags))
        return false;

    // Host-only adapters of virtual machines present themselves as Ethernet.
    static const char *const sExcludedWords[] = {"virtual", "loopback", "VMware"};
    // A word counts anywhere in the name and in any case, so "My VIRTUAL Adapter" is turned down.
    for (const char *word : sExcludedWords) {
        if (humanReadableName.contains(QLatin1String(word), Qt::CaseInsensitive))
            return false;
    }
    return true;
}

bool qraAnyInterfaceQualifies(const QList<QraInterfaceInfo> &interfaces)
{
    for (const QraInterfaceInfo &info : interfaces) {
        if (qraInterfaceQualifies(info.type, info.humanReadableName, info.flags))
            return true;
    }
    return false;
}

bool qraReachableWithoutConnection(quint32 flags)
{
    // Other bits are masked away: 0x2 and 0x12 both give 0x2 and pass, while 0x6 stays 0x6 and
    // fails.
    return (flags & (QraReachable | QraConnectionRequired)) == QraReachable;
}

QList<QraInterfaceInfo> qraQtInterfaces()
{
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    QList<QraInterfaceInfo> interfaces;
    interfaces.reserve(all.size());
    for (const QNetworkInterface &iface : all)
        interfaces.append({iface.type(), iface.humanReadableName(), int(iface.flags())});
    return interfaces;
}

bool qraQtInterfaceUp()
{
    return qraAnyInterfaceQualifies(qraQtInterfaces());
}

bool isnetfaceup()
{
#ifdef Q_OS_LINUX
    return qraKernelInterfaceUp();
#else
    return qraQtInterfaceUp();
#endif
}

bool isConnectNetwork()
{
    quint32 flags = 0;
    // The query runs first because flags holds an answer only when it succeeded.
    return qraReachabilityFlags(&flags) && qraReachableWithoutConnection(flags);
}

#ifndef Q_OS_LINUX
QraNetworkTest qraNetworkTest()
{
    QraNetworkTest test;
    test.interfaceUp = isnetfaceup();
    test.reachable = isConnectNetwork();
    return test;
}
#endif
