// Which collection endpoints the library may talk to. Pure functions: the URL
// is judged by its text alone, nothing is resolved.
#ifndef BREVANT_ENDPOINT_H
#define BREVANT_ENDPOINT_H

#include <string>
#include <string_view>

namespace brevant {

enum class EndpointCheck {
    Accepted, // https:// anywhere, or http:// to a loopback host
    Refused, // a URL, but one the library must not send to (plain HTTP off the machine,
             // another scheme, credentials in the URL)
    Invalid, // not a URL this library can read
};

struct Endpoint
{
    EndpointCheck check = EndpointCheck::Invalid;
    bool secure = false;
    std::string host; // without brackets for IPv6
    int port = 0; // 0: the scheme's default
};

// The URL is accepted only in a plain form that libcurl reads the same way:
// scheme "://" host [":" port] [path-and-query], printable ASCII, no fragment.
Endpoint parseEndpoint(std::string_view url);
inline EndpointCheck checkEndpoint(std::string_view url)
{
    return parseEndpoint(url).check;
}

// 127.0.0.0/8 (dotted quad), ::1 (also as ::ffff:127.x.y.z) and "localhost",
// which libcurl resolves to loopback by itself.
bool isLoopbackHost(std::string_view host);

} // namespace brevant

#endif // BREVANT_ENDPOINT_H
