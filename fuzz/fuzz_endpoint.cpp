// The transport's endpoint check. The whole input is one URL setting. Plain
// HTTP may only go to this machine, whatever the URL looks like, and a URL
// that is not read at all leaves nothing behind.
#include "endpoint.h"
#include "qrafuzz.h"
#include "qrafuzzinput_p.h" // QRA_FUZZ_CHECK

#include <string_view>

namespace {
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}
} // namespace

int qraFuzzEndpoint(const uint8_t *data, size_t size)
{
    const std::string_view url(reinterpret_cast<const char *>(data), size);
    const brevant::Endpoint endpoint = brevant::parseEndpoint(url);
    QRA_FUZZ_CHECK(brevant::checkEndpoint(url) == endpoint.check);
    QRA_FUZZ_CHECK(endpoint.port >= 0 && endpoint.port <= 65535);

    switch (endpoint.check) {
    case brevant::EndpointCheck::Invalid:
        QRA_FUZZ_CHECK(endpoint.host.empty() && endpoint.port == 0 && !endpoint.secure);
        break;
    case brevant::EndpointCheck::Accepted:
        QRA_FUZZ_CHECK(!endpoint.host.empty());
        if (endpoint.secure) {
            QRA_FUZZ_CHECK(startsWithNoCase(url, "https://"));
        } else {
            QRA_FUZZ_CHECK(startsWithNoCase(url, "http://"));
            QRA_FUZZ_CHECK(brevant::isLoopbackHost(endpoint.host));
        }
        // Printable ASCII only, and nothing libcurl would read differently:
        // no fragment, no backslash.
        for (const char c : url)
            QRA_FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '#' && c != '\\');
        break;
    case brevant::EndpointCheck::Refused:
        QRA_FUZZ_CHECK(!endpoint.secure);
        break;
    }

    // The loopback test alone: "localhost" or an address, nothing around it.
    if (brevant::isLoopbackHost(url)) {
        for (const char c : url) {
            QRA_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                           || (c >= 'A' && c <= 'F') || c == ':' || c == '.'
                           || startsWithNoCase(url, "localhost"));
        }
    }
    return 0;
}
