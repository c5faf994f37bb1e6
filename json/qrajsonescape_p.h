// One UTF-16 code unit of a JSON string as Qt's compact writer puts it: the
// two-character escapes, \u00XX for the other controls, UTF-8 for the rest,
// a surrogate pair as one four-byte sequence and a lone surrogate as its \u
// escape. Shared by the writers that must match Qt byte for byte (the
// big-data document, the collector's record of a document).
#ifndef QRAJSONESCAPE_P_H
#define QRAJSONESCAPE_P_H

#include <QtCore/QChar>

// The most one call writes.
constexpr int QraJsonEscapeMaxBytes = 6;

inline char qraJsonHexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

// Writes the code unit at src (and, for a pair, the one after it) to out;
// returns the end of what was written and moves src past what was read.
inline char *qraJsonEscapeUnit(char *out, const ushort *&src, const ushort *end)
{
    const uint u = *src++;
    if (u < 0x80) {
        if (u >= 0x20 && u != '"' && u != '\\') {
            *out++ = char(u);
            return out;
        }
        *out++ = '\\';
        switch (u) {
        case '"':
            *out++ = '"';
            break;
        case '\\':
            *out++ = '\\';
            break;
        case '\b':
            *out++ = 'b';
            break;
        case '\f':
            *out++ = 'f';
            break;
        case '\n':
            *out++ = 'n';
            break;
        case '\r':
            *out++ = 'r';
            break;
        case '\t':
            *out++ = 't';
            break;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = qraJsonHexDigit(u >> 4);
            *out++ = qraJsonHexDigit(u & 0xf);
        }
    } else if (u < 0x800) {
        *out++ = char(0xc0 | (u >> 6));
        *out++ = char(0x80 | (u & 0x3f));
    } else if (!QChar::isSurrogate(u)) {
        // Noncharacters such as U+FFFF are written as they are.
        *out++ = char(0xe0 | (u >> 12));
        *out++ = char(0x80 | ((u >> 6) & 0x3f));
        *out++ = char(0x80 | (u & 0x3f));
    } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
        const uint ucs4 = QChar::surrogateToUcs4(ushort(u), *src++);
        *out++ = char(0xf0 | (ucs4 >> 18));
        *out++ = char(0x80 | ((ucs4 >> 12) & 0x3f));
        *out++ = char(0x80 | ((ucs4 >> 6) & 0x3f));
        *out++ = char(0x80 | (ucs4 & 0x3f));
    } else {
        // A lone surrogate has no UTF-8: Qt writes it as an escape.
        *out++ = '\\';
        *out++ = 'u';
        *out++ = qraJsonHexDigit(u >> 12);
        *out++ = qraJsonHexDigit((u >> 8) & 0xf);
        *out++ = qraJsonHexDigit((u >> 4) & 0xf);
        *out++ = qraJsonHexDigit(u & 0xf);
    }
    return out;
}

#endif // QRAJSONESCAPE_P_H
