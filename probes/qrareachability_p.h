// The one platform query of the reachability probe. Each platform answers it
// in a file of its own: qrareachability_mac.cpp, qrareachability_linux.cpp.
#ifndef QRAREACHABILITY_P_H
#define QRAREACHABILITY_P_H

#include <QtCore/qglobal.h>

QT_FORWARD_DECLARE_CLASS(QIODevice)

// The bits of the answer that matter; the values are those of macOS's
// SCNetworkReachabilityFlags, which the other platforms reproduce.
enum QraReachabilityFlag : quint32 {
    QraReachable = 0x2,
    QraConnectionRequired = 0x4,
};

// Asks whether the IPv4 zero address (the default route) is reachable. Returns
// whether the flags could be determined; *flags is written only then.
bool qraReachabilityFlags(quint32 *flags);

// Linux form only: whether a routing table in the text form of /proc/net/route
// holds a default route (destination and mask 0.0.0.0) that is up.
bool qraRouteTableHasDefault(QIODevice *table);

#endif // QRAREACHABILITY_P_H
