// The certificates a handle trusts when an extra CA bundle is configured.
#ifndef BREVANT_TLSTRUST_H
#define BREVANT_TLSTRUST_H

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace brevant {

// libcurl's default CA bundle followed by the extra one, as PEM text: the extra
// bundle adds to the system's trust instead of replacing it. Empty when the
// extra file cannot be read or holds no certificate (the setting is then ignored).
std::string combinedCaBundle(CURL *probe, const std::string &extraFile);

} // namespace brevant

#endif // BREVANT_TLSTRUST_H
