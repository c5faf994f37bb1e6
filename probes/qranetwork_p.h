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
bool qraAnyInterfaceQualifies(const QList<QraInterfaceInfo> &interfaces);

// flags as from qraReachabilityFlags(): Reachable set, ConnectionRequired not.
bool qraReachableWithoutConnection(quint32 flags);

#endif // QRANETWORK_P_H
