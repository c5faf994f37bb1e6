#include "urlencoding.h"

namespace brevant {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

bool isHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// RFC 3986 query: pchar / "/" / "?", with pchar = unreserved / sub-delims / ":" / "@"
// (percent-escapes are handled by the caller).
bool mayStandInQuery(unsigned char c)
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

void appendEscaped(std::string &out, unsigned char c)
{
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
}

} // namespace

void appendFormEncoded(std::string &out, std::string_view value)
{
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c))
            out += ch;
        else if (c == ' ')
            out += '+';
        else
            appendEscaped(out, c);
    }
}

std::string formEncoded(std::string_view value)
{
    std::string out;
    out.reserve(value.size() * 3);
    appendFormEncoded(out, value);
    return out;
}

void appendUrlSafe(std::string &out, std::string_view fragment)
{
    const size_t n = fragment.size();
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(fragment[i]);
        if (c == '%') {
            if (i + 2 < n && isHexDigit(static_cast<unsigned char>(fragment[i + 1]))
                && isHexDigit(static_cast<unsigned char>(fragment[i + 2]))) {
                out.append(fragment.data() + i, 3);
                i += 2;
            } else {
                appendEscaped(out, c);
            }
        } else if (mayStandInQuery(c)) {
            out += static_cast<char>(c);
        } else {
            appendEscaped(out, c);
        }
    }
}

std::string urlSafe(std::string_view fragment)
{
    std::string out;
    out.reserve(fragment.size() + fragment.size() / 2);
    appendUrlSafe(out, fragment);
    return out;
}

} // namespace brevant
