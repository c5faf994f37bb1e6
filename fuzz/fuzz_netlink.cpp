// The probes' reading of the kernel's routing-socket answers: a first byte
// with the request's number, then one datagram. Whatever the bytes, the
// reader ends within one step per message and says so for good.
#include "qrafuzz.h"
#include "qrafuzzinput_p.h"
#include "qranetlinkreader_p.h"

#include <cstring>

namespace {
void checkLink(const QraNetlinkLink &link)
{
    QRA_FUZZ_CHECK(link.nameLength >= 0 && link.nameLength < int(sizeof(link.name)));
    QRA_FUZZ_CHECK(std::memchr(link.name, 0, size_t(link.nameLength)) == nullptr);
    QRA_FUZZ_CHECK(link.name[link.nameLength] == 0);
    QRA_FUZZ_CHECK(link.operState >= -1 && link.operState <= 255);
}
} // namespace

int qraFuzzNetlink(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const quint32 sequence = input.flags();
    // Past the first byte, so the datagram is not aligned either.
    const uint8_t *datagram = size > 0 ? data + 1 : data;
    const size_t datagramSize = size > 0 ? size - 1 : 0;

    QraNetlinkReader reader(datagram, datagramSize, sequence);
    // Every message takes at least a header of 16 bytes.
    const size_t bound = datagramSize / 16 + 1;
    size_t steps = 0;
    QraNetlinkReader::Item item;
    for (;;) {
        item = reader.next();
        QRA_FUZZ_CHECK(++steps <= bound);
        if (item == QraNetlinkReader::Link)
            checkLink(reader.link());
        else if (item != QraNetlinkReader::Route)
            break;
    }
    QRA_FUZZ_CHECK(reader.next() == item);
    if (item == QraNetlinkReader::Error)
        QRA_FUZZ_CHECK(reader.error() > 0);

    // The payload readers alone, on the same bytes.
    QraNetlinkLink link;
    if (qraParseLinkPayload(datagram, datagramSize, &link))
        checkLink(link);
    QraNetlinkRoute route;
    qraParseRoutePayload(datagram, datagramSize, &route);
    return 0;
}
