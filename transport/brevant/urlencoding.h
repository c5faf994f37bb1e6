// Percent-encoding for the hit payloads. Pure functions: no state, no I/O.
#ifndef BREVANT_URLENCODING_H
#define BREVANT_URLENCODING_H

#include <string>
#include <string_view>

namespace brevant {

// application/x-www-form-urlencoded value: unreserved characters stay, a space
// becomes '+', every other byte becomes %XX.
void appendFormEncoded(std::string &out, std::string_view value);
std::string formEncoded(std::string_view value);

// A fragment of query parameters that the caller wrote raw ("&a=b c&d=é"): what
// may stand in a URL query is kept (so its '&' and '=' still separate
// parameters, and escapes already present stay single-encoded); spaces,
// control bytes, non-ASCII bytes, '#', a '%' that does not start an escape and
// the other characters a query may not hold become %XX.
void appendUrlSafe(std::string &out, std::string_view fragment);
std::string urlSafe(std::string_view fragment);

} // namespace brevant

#endif // BREVANT_URLENCODING_H
