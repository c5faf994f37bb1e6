/*
 * Writes 16 given bytes as UUID text; the string form goes through the buffer form, so both set
 * the same bits.
 */
#include "uuid.h"

#include <cstring>

namespace brevant {

void formatUuidV4(const unsigned char (&bytes)[16], char (&out)[kUuidLength + 1])
{
    static const char hex[] = "0123456789abcdef";
    unsigned char b[16];
    std::memcpy(b, bytes, sizeof(b));
    // The high half becomes the version: 0xab turns into 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits become 10: 0xff turns into 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    size_t n = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[n++] = '-';
        out[n++] = hex[b[i] >> 4];
        out[n++] = hex[b[i] & 0x0f];
    }
    out[n] = '\0';
}

std::string formatUuidV4(const unsigned char (&bytes)[16])
{
    char out[kUuidLength + 1];
    formatUuidV4(bytes, out);
    return std::string(out, kUuidLength);
}

} // namespace brevant
