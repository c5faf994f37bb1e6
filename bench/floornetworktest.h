// The cheapest network test that does what the plug-in needs of one, for the
// floor of the synchronous report: one netlink dump of the links (a real
// interface up and running) and one route query for the zero address (an
// ordinary route through a link that is up and has carrier), on one socket.
#ifndef FLOORNETWORKTEST_H
#define FLOORNETWORKTEST_H

bool floorNetworkTest();

// The plug-in's network test as it was on Linux: Qt's enumeration of the
// interfaces with the interface predicate, then the kernel's route file read
// for a default route that is up.
bool qtEnumerationTest();

#endif // FLOORNETWORKTEST_H
