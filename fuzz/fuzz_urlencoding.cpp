// The transport's encoders. The whole input is one value. The form encoding
// must decode back to the value; the URL-safe form of a raw query fragment
// must hold only what a query may, keep every escape that was already there
// and change nothing when applied again.
#include "qrafuzz.h"
#include "qrafuzzinput_p.h" // QRA_FUZZ_CHECK
#include "urlencoding.h"

#include <string>
#include <string_view>

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isEscape(std::string_view s, size_t i)
{
    return i + 2 < s.size() && s[i] == '%' && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

// %XX is a byte, and with form decoding '+' a space; anything else,
// a '%' that starts no escape too, stands for itself.
std::string decoded(std::string_view s, bool form)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (form && s[i] == '+') {
            out += ' ';
        } else if (isEscape(s, i)) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}
} // namespace

int qraFuzzUrlEncoding(const uint8_t *data, size_t size)
{
    const std::string_view value(reinterpret_cast<const char *>(data), size);

    const std::string form = brevant::formEncoded(value);
    for (size_t i = 0; i < form.size(); ++i) {
        const auto c = static_cast<unsigned char>(form[i]);
        if (c == '%') {
            QRA_FUZZ_CHECK(isEscape(form, i));
            i += 2;
        } else {
            QRA_FUZZ_CHECK(isUnreserved(c) || c == '+');
        }
    }
    QRA_FUZZ_CHECK(decoded(form, true) == value);

    const std::string safe = brevant::urlSafe(value);
    for (size_t i = 0; i < safe.size(); ++i) {
        const auto c = static_cast<unsigned char>(safe[i]);
        QRA_FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '#' && c != '"' && c != '<' && c != '>');
        if (c == '%')
            QRA_FUZZ_CHECK(isEscape(safe, i));
    }
    // Escapes already in the fragment stay single-encoded: the fragment means
    // what it meant, and a second pass has nothing left to do.
    QRA_FUZZ_CHECK(decoded(safe, false) == decoded(value, false));
    QRA_FUZZ_CHECK(brevant::urlSafe(safe) == safe);
    return 0;
}
