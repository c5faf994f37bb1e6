// Reads the kernel's routing-socket answers (rtnetlink) out of received
// bytes. Nothing here touches a socket: every function takes a buffer and a
// size, never reads outside them and stops at the first malformed part, so
// that the probes can be checked, and fuzzed, on any input.
#ifndef QRANETLINKREADER_P_H
#define QRANETLINKREADER_P_H

#include <QtCore/qglobal.h>

#include <cstddef>

// One interface as an RTM_NEWLINK message describes it.
struct QraNetlinkLink
{
    int index = 0;
    quint16 arpType = 0; // ARPHRD_*
    quint32 flags = 0; // IFF_*
    int operState = -1; // IF_OPER_*, or -1 when the message carries none
    // IFLA_IFNAME without its terminating NUL; the kernel's names are shorter
    // than IFNAMSIZ (16), a longer one makes the message malformed.
    char name[16] = {};
    int nameLength = 0;
};

// The kernel's answer to a route request.
struct QraNetlinkRoute
{
    quint8 type = 0; // RTN_*
    int outputInterface = 0; // RTA_OIF, 0 when the answer names none
};

// The payload of one RTM_NEWLINK message: the ifinfomsg and its attributes.
bool qraParseLinkPayload(const void *payload, size_t size, QraNetlinkLink *link);
// The payload of one RTM_NEWROUTE message: the rtmsg and its attributes.
bool qraParseRoutePayload(const void *payload, size_t size, QraNetlinkRoute *route);

// Walks one received datagram, message by message, keeping to the messages
// that answer the request numbered sequence.
class QraNetlinkReader
{
public:
    enum Item {
        Link, // link() holds the next interface
        Route, // route() holds the answer
        Error, // the kernel refused the request; error() is its errno
        Done, // the end of a dump
        End, // the datagram is used up; a dump goes on in the next one
        Malformed, // the rest of the datagram cannot be read
    };

    QraNetlinkReader(const void *datagram, size_t size, quint32 sequence);

    // Moves to the next message of interest. After Error, Done, End or
    // Malformed it answers the same again.
    Item next();

    const QraNetlinkLink &link() const { return mLink; }
    const QraNetlinkRoute &route() const { return mRoute; }
    int error() const { return mError; }

private:
    const unsigned char *mData;
    size_t mSize;
    size_t mOffset = 0;
    quint32 mSequence;
    Item mFinal = End;
    bool mFinished = false;
    QraNetlinkLink mLink;
    QraNetlinkRoute mRoute;
    int mError = 0;
};

#endif // QRANETLINKREADER_P_H
