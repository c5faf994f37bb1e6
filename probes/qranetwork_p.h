// The decisions behind isnetfaceup() and isConnectNetwork(), kept apart from
// the system queries so that they can be checked on any machine.
#ifndef QRANETWORK_P_H
#define QRANETWORK_P_H

#include <QtCore/QList>
#include <QtCore/QString>

// What the interface test looks at of one QNetworkInterface.
struct QraInterfaceInfo
{
    int type = 0; // QNetworkInterface::InterfaceType
    QString humanReadableName;
    int flags = 0; // QNetworkInterface::InterfaceFlags
};

bool qraInterfaceQualifies(int type, const QString &humanReadableName, int flags);
// The part of qraInterfaceQualifies() that needs no name.
bool qraInterfaceTypeAndFlagsQualify(int type, int flags);
bool qraAnyInterfaceQualifies(const QList<QraInterfaceInfo> &interfaces);

// The two readings of the machine's interfaces. QNetworkInterface's serves
// every platform; on Linux isnetfaceup() reads the kernel's link table itself.
QList<QraInterfaceInfo> qraQtInterfaces();
bool qraQtInterfaceUp(); // the interface test over qraQtInterfaces()
#ifdef Q_OS_LINUX
// The same facts from one link dump, in the kernel's order; false, and
// *interfaces untouched, when the dump could not be read whole.
bool qraKernelInterfaces(QList<QraInterfaceInfo> *interfaces);
// isnetfaceup() on Linux: the walk over one dump, up to the first link that
// qualifies.
bool qraKernelInterfaceUp();
struct QraNetlinkLink;
// The interface test of one link of the dump.
bool qraKernelLinkQualifies(const QraNetlinkLink &link);

// What QNetworkInterface makes of a link's ARPHRD_* type (wireless: whether
// the link answers wireless queries) and of its IFF_* flags and IF_OPER_*
// state (-1 for none).
int qraQtInterfaceType(quint16 arpType, bool wireless);
int qraQtInterfaceFlags(quint32 linkFlags, int operState);
#endif

// flags as from qraReachabilityFlags(): Reachable set, ConnectionRequired not.
bool qraReachableWithoutConnection(quint32 flags);

#endif // QRANETWORK_P_H
