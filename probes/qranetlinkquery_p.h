// The two questions the network test asks the kernel over a routing socket:
// the link table (one dump) and the route for the zero network. Both may be
// asked one after the other on the same socket.
#ifndef QRANETLINKQUERY_P_H
#define QRANETLINKQUERY_P_H

#include "qranetlinkreader_p.h"
#include "qranetlinksocket_p.h"

#include <QtCore/qglobal.h>

#include <cstddef>

// Room for a dump's datagrams: the kernel sizes them after the reader's buffer.
const size_t QraLinkDumpBufferSize = 16384;

// Sequence numbers of the two requests, apart so that no answer to one can
// read as an answer to the other.
const quint32 QraLinkDumpSequence = 1;
const quint32 QraRouteSequence = 2;

bool qraRequestLinkDump(QraNetlinkSocket *socket);

enum class QraLinkWalk { Stopped, Complete, Truncated, Failed };

// Reads one link dump through buffer, of size bytes, handing each named link
// to visit() until it returns true. The kernel makes the dump's datagrams no
// larger than the reader's buffer unless a link needs more: then the walk
// ends Truncated. Only a Complete walk leaves nothing of the dump on the
// socket.
template<typename Visit>
QraLinkWalk qraWalkLinks(QraNetlinkSocket *socket, char *buffer, size_t size, Visit visit)
{
    if (!socket->isOpen() || !qraRequestLinkDump(socket))
        return QraLinkWalk::Failed;
    for (;;) {
        const qint64 received = socket->receive(buffer, size);
        if (received <= 0)
            return QraLinkWalk::Failed;
        if (quint64(received) > size)
            return QraLinkWalk::Truncated;
        QraNetlinkReader reader(buffer, size_t(received), QraLinkDumpSequence);
        for (;;) {
            const QraNetlinkReader::Item item = reader.next();
            if (item == QraNetlinkReader::Link) {
                // Qt passes over a link without a name.
                if (reader.link().nameLength > 0 && visit(reader.link()))
                    return QraLinkWalk::Stopped;
                continue;
            }
            if (item == QraNetlinkReader::End)
                break;
            return item == QraNetlinkReader::Done ? QraLinkWalk::Complete : QraLinkWalk::Failed;
        }
    }
}

enum class QraRouteAnswer { Route, Refused, Failed };

// Asks for the route of the zero network; *route is written for Route only.
// buffer holds QraLinkDumpBufferSize bytes.
QraRouteAnswer qraAskZeroNetworkRoute(QraNetlinkSocket *socket, char *buffer,
                                      QraNetlinkRoute *route);

// The flags of the interface numbered index as QNetworkInterface reads them,
// asked with two ioctls on socket's descriptor.
bool qraAskInterfaceFlags(int fd, int index, int *flags);

#endif // QRANETLINKQUERY_P_H
