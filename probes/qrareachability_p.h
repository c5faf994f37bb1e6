// The one platform query of the reachability probe. Each platform answers it
// in a file of its own: qrareachability_mac.cpp, qrareachability_linux.cpp.
#ifndef QRAREACHABILITY_P_H
#define QRAREACHABILITY_P_H

#include <QtCore/qglobal.h>

// The bits of the answer that matter; the values are those of macOS's
// SCNetworkReachabilityFlags, which the other platforms reproduce.
enum QraReachabilityFlag : quint32 {
    QraReachable = 0x2,
    QraConnectionRequired = 0x4,
};

// Asks whether the IPv4 zero address (the default route) is reachable. Returns
// whether the flags could be determined; *flags is written only then.
bool qraReachabilityFlags(quint32 *flags);

// Linux form only: the flags for the route the kernel gave for the zero
// address, of type routeType (RTN_*) through the interface numbered
// outputInterface (0 for none), whose QNetworkInterface flags are
// interfaceFlags (as read by the same rule as the interface test).
quint32 qraRouteReachabilityFlags(int routeType, int outputInterface, int interfaceFlags);

#endif // QRAREACHABILITY_P_H
