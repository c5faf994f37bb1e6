// macOS answers the reachability question through SystemConfiguration.
#include "qrareachability_p.h"

#include <QtCore/QScopeGuard>

#ifdef Q_OS_MACOS
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <netinet/in.h>
#include <sys/socket.h>

// SCNetworkReachability is deprecated since macOS 14.4 but still answers, and
// its successor (NWPathMonitor) reports only asynchronously.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

bool qraReachabilityFlags(quint32 *flags)
{
    // The IPv4 zero address stands for the default route.
    sockaddr_in zeroAddress = {};
    zeroAddress.sin_len = sizeof(zeroAddress);
    zeroAddress.sin_family = AF_INET;

    const SCNetworkReachabilityRef target = SCNetworkReachabilityCreateWithAddress(
        nullptr, reinterpret_cast<const sockaddr *>(&zeroAddress));
    if (!target)
        return false;
    const auto release = qScopeGuard([target] { CFRelease(target); });

    SCNetworkReachabilityFlags answer = 0;
    if (!SCNetworkReachabilityGetFlags(target, &answer))
        return false;
    *flags = answer;
    return true;
}

QT_WARNING_POP
#else
#error "qrareachability_mac.cpp is the macOS form; other systems build qrareachability_linux.cpp"
#endif
