// Whether the network is usable for a report sent in the caller's thread.
//
// Both functions ask the system afresh on every call, keep no state and may
// be called from any thread. They never fail outwardly: whatever cannot be
// determined counts as false.
#ifndef QRANETWORK_H
#define QRANETWORK_H

#include <QtCore/qglobal.h>

// True when a wired or wireless interface that is not a loopback or virtual
// one is up, running and able to broadcast and multicast.
Q_DECL_EXPORT bool isnetfaceup();

// True when the system reports the default route (the IPv4 zero address) as
// reachable without a connection having to be set up first.
Q_DECL_EXPORT bool isConnectNetwork();

// Both answers of one network test, the interface test first: what
// isnetfaceup() and isConnectNetwork() called one after the other give. On
// Linux both come from one routing socket, the route's interface read from
// the same link dump as the interface test. Internal to the plug-in.
struct QraNetworkTest
{
    bool interfaceUp = false;
    bool reachable = false;
};
QraNetworkTest qraNetworkTest();

#endif // QRANETWORK_H
