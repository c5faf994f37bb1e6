// The certificates a handle trusts when an extra CA bundle is configured.
#ifndef BREVANT_TLSTRUST_H
#define BREVANT_TLSTRUST_H

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace brevant {

// libcurl's default CA bundle followed by the extra one, as PEM text: the extra
// bundle adds to the system's trust instead of replacing it. Empty when the
// extra file cannot be read, is not a regular file or holds no readable
// certificate (the setting is then ignored).
std::string combinedCaBundle(CURL *probe, const std::string &extraFile);

// The certificate blocks of a PEM text that can be read, each followed by a
// line end; malformed or cut-short blocks and what lies between are left out.
std::string goodCertificates(std::string_view pem);

} // namespace brevant

#endif // BREVANT_TLSTRUST_H
