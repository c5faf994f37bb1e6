/*
 * Percent-encodes text onto the end of a string the caller supplies. A table computed at compile
 * time flags each byte, and both encoders scan with it, copying runs of passing bytes whole and
 * escaping the others. One encoder takes its input as a single value, so '&' and '=' are escaped;
 * the other keeps them as separators.
 */
#include "urlencoding.h"

namespace brevant {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

constexpr bool isHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// RFC 3986 query: pchar / "/" / "?", with pchar = unreserved / sub-delims / ":" / "@"
// (percent-escapes are handled by the caller).
constexpr bool mayStandInQuery(unsigned char c)
{
    if (isUnreserved(c))
        return true;
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
        return true;
    default:
        return false;
    }
}

// Each byte's class, looked up once per byte instead of tested.
enum : unsigned char { kUnreserved = 1, kInQuery = 2 };

struct ByteClasses
{
    unsigned char of[256] = {};
    constexpr ByteClasses()
    {
        // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
        for (int c = 0; c < 256; ++c) {
            const auto u = static_cast<unsigned char>(c);
            of[c] = static_cast<unsigned char>((isUnreserved(u) ? kUnreserved : 0)
                                               | (mayStandInQuery(u) ? kInQuery : 0));
        }
    }
    constexpr unsigned char operator[](unsigned char c) const { return of[c]; }
};

constexpr ByteClasses kClass;

// The high nibble goes first; "é" in UTF-8 is two bytes and so becomes "%C3%A9".
void appendEscaped(std::string &out, unsigned char c)
{
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

} // namespace

void appendFormEncoded(std::string &out, std::string_view value)
{
    // Runs of unreserved bytes go in whole: most values are nothing else.
    const char *run = value.data();
    const char *const end = run + value.size();
    for (const char *p = run; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (kClass[c] & kUnreserved)
            continue;
        // Flushing the run first keeps the order: "a b+" gives "a+b%2B", where the escaped plus
        // stays distinct from a space.
        out.append(run, size_t(p - run));
        run = p + 1;
        if (c == ' ')
            out += '+';
        else
            appendEscaped(out, c);
    }
    out.append(run, size_t(end - run));
}

std::string formEncoded(std::string_view value)
{
    std::string out;
    // At worst every byte becomes three characters, so appending never reallocates.
    out.reserve(value.size() * 3);
    appendFormEncoded(out, value);
    return out;
}

void appendUrlSafe(std::string &out, std::string_view fragment)
{
    const size_t n = fragment.size();
    const char *const data = fragment.data();
    size_t run = 0; // the start of the bytes that pass as they are
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (kClass[c] & kInQuery)
            continue;
        // '%' lacks kInQuery, so it always gets here: "%41" passes whole, while "%zz" or a final
        // "%4" has its '%' turned into "%25".
        if (c == '%' && i + 2 < n && isHexDigit(static_cast<unsigned char>(data[i + 1]))
            && isHexDigit(static_cast<unsigned char>(data[i + 2]))) {
            i += 2; // an escape already: part of the run
            continue;
        }
        out.append(data + run, i - run);
        appendEscaped(out, c);
        run = i + 1;
    }
    out.append(data + run, n - run);
}

std::string urlSafe(std::string_view fragment)
{
    std::string out;
    // An estimate, not a bound: the string grows further once more than a quarter of the bytes
    // need escaping.
    out.reserve(fragment.size() + fragment.size() / 2);
    appendUrlSafe(out, fragment);
    return out;
}

} // namespace brevant
