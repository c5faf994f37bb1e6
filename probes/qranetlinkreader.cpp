/*
 * Takes one received netlink datagram apart, message by message, and turns link and route messages
 * into plain structs. next() passes over messages of other requests and gives the payload of the
 * rest to the matching parse function, which runs through its attributes with forEachAttribute().
 * Lengths are checked against the bytes left before anything is read, and one that does not fit
 * ends the reading as Malformed. The caller repeats next() until it gives something other than a
 * link or a route.
 */
#include "qranetlinkreader_p.h"

#include <climits>
#include <cstring>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace {
// Headers are copied out rather than cast: received bytes need not be aligned.
template<typename T> T readStruct(const unsigned char *data)
{
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// Calls visit(type, payload, payloadSize) for each attribute of a message
// body; false when an attribute's length does not fit or visit() refuses one.
template<typename Visit> bool forEachAttribute(const unsigned char *data, size_t size, Visit visit)
{
    size_t offset = 0;
    // offset never passes size, so the subtraction cannot wrap. An attribute of length 9 (4 of
    // header, 5 for "eth0" and its NUL) moves offset by 12, or just to size when the padding is
    // cut off.
    while (size - offset >= sizeof(rtattr)) {
        const rtattr attribute = readStruct<rtattr>(data + offset);
        // A length below the header's own size would make the payload size wrap, and a length of 0
        // would keep the loop on the same attribute for good.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset)
            return false;
        if (!visit(attribute.rta_type, data + offset + RTA_LENGTH(0),
                   size_t(attribute.rta_len) - RTA_LENGTH(0)))
            return false;
        // The padding of the last attribute may be missing.
        offset += qMin<size_t>(RTA_ALIGN(attribute.rta_len), size - offset);
    }
    // Trailing bytes too short for an attribute header.
    return offset == size;
}
} // namespace

bool qraParseLinkPayload(const void *payload, size_t size, QraNetlinkLink *link)
{
    const auto *bytes = static_cast<const unsigned char *>(payload);
    if (size < NLMSG_ALIGN(sizeof(ifinfomsg)))
        return false;
    const ifinfomsg header = readStruct<ifinfomsg>(bytes);
    // Filled apart from *link, so that a refused message leaves the caller's struct as it was.
    // What no attribute gives keeps the struct's defaults.
    QraNetlinkLink result;
    result.index = header.ifi_index;
    result.arpType = header.ifi_type;
    result.flags = header.ifi_flags;

    const size_t start = NLMSG_ALIGN(sizeof(ifinfomsg));
    const bool ok
        = forEachAttribute(bytes + start, size - start,
                           [&result](unsigned type, const unsigned char *data, size_t length) {
                               switch (type) {
                               case IFLA_IFNAME: {
                                   // The kernel sends the name with its NUL; stop at the first one.
                                   const void *nul = std::memchr(data, 0, length);
                                   const size_t nameLength = nul
                                       ? size_t(static_cast<const unsigned char *>(nul) - data)
                                       : length;
                                   // At least one zero byte has to remain behind the name. An
                                   // empty name is accepted here; qraWalkLinks() passes over such
                                   // a link.
                                   if (nameLength >= sizeof(result.name))
                                       return false;
                                   // Clearing first ends the name with zeros and leaves no tail of
                                   // a longer one should the attribute come twice.
                                   std::memset(result.name, 0, sizeof(result.name));
                                   std::memcpy(result.name, data, nameLength);
                                   result.nameLength = int(nameLength);
                                   return true;
                               }
                               case IFLA_OPERSTATE:
                                   if (length < 1)
                                       return false;
                                   result.operState = data[0];
                                   return true;
                               default:
                                   return true;
                               }
                           });
    if (!ok)
        return false;
    *link = result;
    return true;
}

bool qraParseRoutePayload(const void *payload, size_t size, QraNetlinkRoute *route)
{
    const auto *bytes = static_cast<const unsigned char *>(payload);
    if (size < NLMSG_ALIGN(sizeof(rtmsg)))
        return false;
    const rtmsg header = readStruct<rtmsg>(bytes);
    QraNetlinkRoute result;
    result.type = header.rtm_type;

    const size_t start = NLMSG_ALIGN(sizeof(rtmsg));
    const bool ok
        = forEachAttribute(bytes + start, size - start,
                           [&result](unsigned type, const unsigned char *data, size_t length) {
                               // A route without an output interface still parses and keeps the
                               // struct's default for it.
                               if (type != RTA_OIF)
                                   return true;
                               if (length < sizeof(qint32))
                                   return false;
                               result.outputInterface = readStruct<qint32>(data);
                               return true;
                           });
    if (!ok)
        return false;
    *route = result;
    return true;
}

// The bytes are not copied, so the datagram must stay unchanged while next() is in use. A null one
// counts as empty and gives End at once.
QraNetlinkReader::QraNetlinkReader(const void *datagram, size_t size, quint32 sequence)
    : mData(static_cast<const unsigned char *>(datagram))
    , mSize(datagram ? size : 0)
    , mSequence(sequence)
{ }

// After a Link or a Route the reading can go on; any other item is final, and later calls give it
// again without reading further.
QraNetlinkReader::Item QraNetlinkReader::next()
{
    const auto finish = [this](Item item) {
        mFinished = true;
        mFinal = item;
        return item;
    };
    while (!mFinished) {
        const size_t remaining = mSize - mOffset;
        if (remaining == 0)
            return finish(End);
        if (remaining < sizeof(nlmsghdr))
            return finish(Malformed);
        const nlmsghdr header = readStruct<nlmsghdr>(mData + mOffset);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > remaining)
            return finish(Malformed);
        const unsigned char *payload = mData + mOffset + NLMSG_HDRLEN;
        const size_t payloadSize = header.nlmsg_len - NLMSG_HDRLEN;
        // Moves on before the message is judged, so that each continue below reaches the next one
        // instead of reading this one again. A message of 30 bytes takes up 32, or 30 when it ends
        // the datagram unpadded.
        mOffset += qMin<size_t>(NLMSG_ALIGN(header.nlmsg_len), remaining);

        // The rest of a link dump stopped early may still arrive when the route is asked for on
        // the same socket. A datagram of nothing else gives End.
        if (header.nlmsg_seq != mSequence)
            continue;
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
            // A dump that failed on the way ends with the negative errno.
            if (payloadSize >= sizeof(int)) {
                const int status = readStruct<int>(payload);
                // INT_MIN has no positive counterpart, so negating it below would overflow.
                if (status == INT_MIN)
                    return finish(Malformed);
                if (status < 0) {
                    mError = -status;
                    return finish(Error);
                }
            }
            // A missing status, or one that is not negative, counts as a completed dump.
            return finish(Done);
        case NLMSG_ERROR: {
            if (payloadSize < sizeof(int))
                return finish(Malformed);
            const int status = readStruct<int>(payload);
            if (status == 0) // an acknowledgement
                continue;
            if (status > 0 || status == INT_MIN)
                return finish(Malformed);
            mError = -status;
            return finish(Error);
        }
        case RTM_NEWLINK:
            if (!qraParseLinkPayload(payload, payloadSize, &mLink))
                return finish(Malformed);
            // link() keeps this result until the next link message overwrites it.
            return Link;
        case RTM_NEWROUTE:
            if (!qraParseRoutePayload(payload, payloadSize, &mRoute))
                return finish(Malformed);
            return Route;
        // The kernel reports lost data this way, so what was read cannot count as whole.
        case NLMSG_OVERRUN:
            return finish(Malformed);
        default: // NLMSG_NOOP and whatever else the kernel adds
            continue;
        }
    }
    return mFinal;
}
