// Linux has no reachability service: the zero address counts as reachable when
// the kernel's main routing table holds a default route that is up. No
// connection ever has to be set up first, so ConnectionRequired is never set.
#include "qrareachability_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>

#include <net/route.h>

bool qraRouteTableHasDefault(QIODevice *table)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT,
    // the numbers in hexadecimal. The first line names them.
    enum { DestinationColumn = 1, FlagsColumn = 3, MaskColumn = 7 };

    if (table->readLine().isEmpty())
        return false;
    // Read until an empty answer rather than testing atEnd(): files under /proc
    // report a size of 0.
    for (QByteArray line = table->readLine(); !line.isEmpty(); line = table->readLine()) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        if (columns.size() <= MaskColumn)
            continue;
        bool destinationOk = false;
        bool flagsOk = false;
        bool maskOk = false;
        const uint destination = columns.at(DestinationColumn).toUInt(&destinationOk, 16);
        const uint routeFlags = columns.at(FlagsColumn).toUInt(&flagsOk, 16);
        const uint mask = columns.at(MaskColumn).toUInt(&maskOk, 16);
        if (destinationOk && flagsOk && maskOk && destination == 0 && mask == 0
            && (routeFlags & RTF_UP))
            return true;
    }
    return false;
}

bool qraReachabilityFlags(quint32 *flags)
{
    // /proc/net follows the calling thread's network namespace.
    QFile table(QStringLiteral("/proc/net/route"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    *flags = qraRouteTableHasDefault(&table) ? quint32(QraReachable) : 0;
    return true;
}
