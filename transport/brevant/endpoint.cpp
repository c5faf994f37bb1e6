/*
 * Takes a URL apart by hand and sorts it into invalid, refused or accepted. parseEndpoint cuts off
 * scheme, authority and path, then host and port, and hands the pieces to small checkers; a piece
 * that fails leaves the default Invalid in place. Once the whole text has passed, the verdict
 * becomes Refused and is raised to Accepted only for https, or for http to a host that
 * isLoopbackHost knows. No state is kept between calls.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace brevant {

namespace {

// Longer settings are not endpoint URLs; the bound keeps every later copy small.
constexpr size_t kMaxUrlLength = 2048;

// ASCII only and independent of the locale, so a setlocale call in the host program cannot change
// which schemes or hosts match.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool isAlnum(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHexDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Path and query: printable ASCII without the characters a URL may not hold;
// '%' only as the start of an escape.
bool isPlainPathAndQuery(std::string_view s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7f)
            return false;
        switch (c) {
        case '"':
        case '#':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return false;
        case '%':
            // Both digits must lie inside the text: in "/a%2" the '%' is at index 2, and 2 + 2
            // reaches the size 4, so it fails; "/a%20" passes.
            if (i + 2 >= s.size() || !isHexDigit(static_cast<unsigned char>(s[i + 1]))
                || !isHexDigit(static_cast<unsigned char>(s[i + 2])))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

bool isRegName(std::string_view host)
{
    // 253 is the longest DNS name in text form. A colon is not among the characters allowed below,
    // which is what turns down an IPv6 address without brackets: "::1" is split into host ":" and
    // port "1".
    if (host.empty() || host.size() > 253)
        return false;
    for (const char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isAlnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

// inet_pton() reads a C string: a NUL inside the text would have it judge
// the part before the NUL alone, and pass whatever follows.
bool parseIpv6(std::string_view text, in6_addr *addr)
{
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof(buffer) || text.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return inet_pton(AF_INET6, buffer, addr) == 1;
}

bool parseIpv4(std::string_view text, in_addr *addr)
{
    char buffer[INET_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof(buffer) || text.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // inet_pton takes only the four-part dotted decimal form, not "127.1" or hex.
    return inet_pton(AF_INET, buffer, addr) == 1;
}

bool parsePort(std::string_view text, int *port)
{
    // Five digits keep the value at 99999 or less, far from overflow. The range check below then
    // turns down 65536 and up, and also 0, which Endpoint uses for the scheme's default.
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

} // namespace

bool isLoopbackHost(std::string_view host)
{
    if (equalsNoCase(host, "localhost"))
        return true;
    in_addr v4 {};
    if (parseIpv4(host, &v4))
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (parseIpv6(host, &v6)) {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(v6.s6_addr, loopback, 16) == 0)
            return true;
        // An IPv4-mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the octet to
        // test, as in ::ffff:127.0.0.1.
        return std::memcmp(v6.s6_addr, mappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
    }
    return false;
}

Endpoint parseEndpoint(std::string_view url)
{
    Endpoint result;
    if (url.empty() || url.size() > kMaxUrlLength)
        return result;

    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0)
        return result;
    const std::string_view scheme = url.substr(0, schemeEnd);
    for (const char ch : scheme) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isAlnum(c) && c != '+' && c != '-' && c != '.')
            return result;
    }

    const std::string_view rest = url.substr(schemeEnd + 3);
    // The first of these ends the authority, so "host?x=1" needs no slash; a '#' lands in
    // pathAndQuery, where it is turned down.
    const size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view pathAndQuery
        = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (authority.empty() || !isPlainPathAndQuery(pathAndQuery))
        return result;
    // Looked for in the authority alone, so an '@' in the path or query does not count as
    // credentials.
    if (authority.find('@') != std::string_view::npos) {
        // Credentials in the URL: readable, but never sent.
        result.check = EndpointCheck::Refused;
        return result;
    }

    std::string_view host;
    std::string_view portText;
    bool bracketed = false;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return result;
        // "[::1]:8080" gives host "::1" and port text "8080"; after the closing bracket only a
        // colon and a port may follow.
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return result;
            portText = after.substr(1);
            if (portText.empty())
                return result;
        }
        bracketed = true;
    } else {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            // A colon with nothing behind it is invalid and does not mean the default port; past
            // this point an empty portText means there was no colon.
            if (portText.empty())
                return result;
        }
    }

    int port = 0;
    if (!portText.empty() && !parsePort(portText, &port))
        return result;

    // Brackets may hold an IPv6 address and nothing else, so "[localhost]" is invalid.
    if (bracketed) {
        in6_addr v6 {};
        if (!parseIpv6(host, &v6))
            return result;
    } else if (!isRegName(host)) {
        return result;
    }

    // From here on the text is a URL; what follows decides whether it may be used.
    result.check = EndpointCheck::Refused;
    result.host.assign(host.data(), host.size());
    result.port = port;
    if (equalsNoCase(scheme, "https")) {
        result.secure = true;
        result.check = EndpointCheck::Accepted;
    } else if (equalsNoCase(scheme, "http") && isLoopbackHost(host)) {
        result.check = EndpointCheck::Accepted;
    }
    return result;
}

} // namespace brevant
