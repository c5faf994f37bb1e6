#include "qrajsonwriter_p.h"

#include <QtCore/QChar>
#include <QtCore/QLocale>

#include <charconv>
#include <cmath>
#include <limits>

namespace {

// The most bytes one escaped code unit (or byte) takes: \uXXXX.
constexpr qsizetype MaxEscapeBytes = 6;

inline char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

inline bool isPlain(uint unit)
{
    return unit >= 0x20 && unit < 0x80 && unit != '"' && unit != '\\';
}

// An ASCII character that is not plain: a quote, a backslash or a control.
inline char *escapeAscii(char *out, uint u)
{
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
        *out++ = hexDigit(u >> 4);
        *out++ = hexDigit(u & 0xf);
    }
    return out;
}

// Writes the code unit at src that is not plain ASCII (and, for a pair, the
// one after it); returns the end of what was written and moves src past
// what was read.
inline char *escapeUnit(char *out, const char16_t *&src, const char16_t *end)
{
    const uint u = *src++;
    if (u < 0x80) {
        out = escapeAscii(out, u);
    } else if (u < 0x800) {
        *out++ = char(0xc0 | (u >> 6));
        *out++ = char(0x80 | (u & 0x3f));
    } else if (!QChar::isSurrogate(u)) {
        // Noncharacters such as U+FFFF are written as they are.
        *out++ = char(0xe0 | (u >> 12));
        *out++ = char(0x80 | ((u >> 6) & 0x3f));
        *out++ = char(0x80 | (u & 0x3f));
    } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
        const uint ucs4 = QChar::surrogateToUcs4(char16_t(u), *src++);
        *out++ = char(0xf0 | (ucs4 >> 18));
        *out++ = char(0x80 | ((ucs4 >> 12) & 0x3f));
        *out++ = char(0x80 | ((ucs4 >> 6) & 0x3f));
        *out++ = char(0x80 | (ucs4 & 0x3f));
    } else {
        // A lone surrogate has no UTF-8: Qt writes it as an escape.
        *out++ = '\\';
        *out++ = 'u';
        *out++ = hexDigit(u >> 12);
        *out++ = hexDigit((u >> 8) & 0xf);
        *out++ = hexDigit((u >> 4) & 0xf);
        *out++ = hexDigit(u & 0xf);
    }
    return out;
}

} // namespace

QraJsonWriter::QraJsonWriter(qsizetype estimate)
{
    m_text.resize(int(qMax(estimate, qsizetype(16))));
    m_at = m_text.data();
    m_end = m_at + m_text.size();
}

void QraJsonWriter::grow(qsizetype n)
{
    // QByteArray holds at most 2 GiB; past it Qt's writer fails too.
    constexpr qsizetype Most = std::numeric_limits<int>::max() - 64;
    const qsizetype used = size();
    if (n > Most - used)
        qBadAlloc();
    m_text.resize(int(qMax(qMin(2 * qsizetype(m_text.size()), Most), used + n)));
    m_at = m_text.data() + used;
    m_end = m_text.data() + m_text.size();
}

QByteArray QraJsonWriter::take()
{
    const int used = int(size());
    m_text.resize(used);
    // A text that needed less than the estimate keeps no large slack.
    if (m_text.capacity() - used > 4096)
        m_text.squeeze();
    m_at = m_end = nullptr;
    return std::move(m_text);
}

// The rest of a text from its first code unit (or UTF-8 byte) that is not
// plain ASCII, with room for one byte each at p: one that takes more makes
// room for itself and one byte for each after it and the closing quote.
char *QraJsonWriter::escapedTail(char *p, const char16_t *src, const char16_t *end)
{
    while (src != end) {
        if (isPlain(*src)) {
            *p++ = char(*src++);
            continue;
        }
        const qsizetype needed = MaxEscapeBytes + (end - src);
        if (m_end - p < needed) {
            m_at = p;
            p = room(needed);
        }
        p = escapeUnit(p, src, end);
    }
    return p;
}

char *QraJsonWriter::escapedTail(char *p, const char *bytes, const char *end)
{
    while (bytes != end) {
        const auto byte = static_cast<unsigned char>(*bytes);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            *p++ = *bytes++;
            continue;
        }
        const qsizetype needed = MaxEscapeBytes + (end - bytes);
        if (m_end - p < needed) {
            m_at = p;
            p = room(needed);
        }
        p = escapeAscii(p, byte);
        ++bytes;
    }
    return p;
}

char *QraJsonWriter::writeUtf8String(char *out, const char *bytes, qsizetype size)
{
    const char *const end = bytes + size;
    *out++ = '"';
    while (bytes != end) {
        const auto byte = static_cast<unsigned char>(*bytes++);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            *out++ = char(byte);
        else
            out = escapeAscii(out, byte);
    }
    *out++ = '"';
    return out;
}

char *QraJsonWriter::writeInteger(char *out, qint64 value)
{
    return std::to_chars(out, out + MaxInteger, value).ptr;
}

void QraJsonWriter::integer(qint64 value)
{
    char *const p = room(24);
    m_at = std::to_chars(p, p + 24, value).ptr;
}

void QraJsonWriter::number(double value)
{
    if (!std::isfinite(value)) {
        put("null");
        return;
    }
    const double magnitude = std::abs(value);
    const bool integral = std::trunc(magnitude) == magnitude;
    // Every integer below 2^53 is a double exactly: its digits are the text.
    if (integral && magnitude < 9007199254740992.0) {
        integer(qint64(value));
        return;
    }
    // Qt writes what a 64-bit unsigned integer holds in full, the rest in
    // its shortest form that reads back the same.
    const bool fixed = integral && magnitude < 18446744073709551616.0;
    put(QByteArray::number(value, fixed ? 'f' : 'g', QLocale::FloatingPointShortest));
}
