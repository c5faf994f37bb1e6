/*
 * Builds a Settings value from text variables fetched by name through a lookup function. Defaults
 * go in first and each variable then overrides its own field, so one bad value never affects
 * another. The two parsers report malformed text as nullopt and leave its meaning to the caller.
 * The spool's folder is worked out from the same lookup in a function that can also be called
 * alone.
 */
#include "settings.h"

#include "endpoint.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace brevant {

namespace {

constexpr long kMaxMilliseconds = 600000;
constexpr size_t kMaxPathLength = 4096;

const char kDefaultUaUrl[] = "https://www.google-analytics.com/collect";
const char kDefaultGa4Url[] = "https://www.google-analytics.com/g/collect";

// A URL setting that is set replaces the default whatever it holds: one that
// cannot be read (empty, "off", a typo) or may not be used (plain HTTP off the
// machine) disables its sink, so that a misconfigured host sends nothing
// rather than sending to the default.
void takeUrl(std::string *target, const char *value)
{
    if (!value)
        return;
    if (parseEndpoint(value).check == EndpointCheck::Invalid)
        target->clear();
    else
        *target = value;
}

std::string homeDirectory(const std::function<const char *(const char *)> &lookup)
{
    // A relative HOME is passed over for the password database, since the path would otherwise
    // depend on the working directory.
    if (const char *home = lookup("HOME"); home && home[0] == '/')
        return home;
    struct passwd pwd;
    struct passwd *found = nullptr;
    // The strings of the entry live in this buffer, so pw_dir has to be copied into the result
    // before returning.
    char buffer[4096];
    // An unknown user also returns 0 but leaves found null, hence both tests.
    if (getpwuid_r(getuid(), &pwd, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

} // namespace

std::optional<bool> parseSwitch(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    // The longest accepted word, "false", has five letters.
    if (text.size() > 5)
        return std::nullopt;
    std::string word;
    for (const char c : text)
        word += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (word == "1" || word == "true" || word == "yes" || word == "on")
        return true;
    if (word == "0" || word == "false" || word == "no" || word == "off")
        return false;
    return std::nullopt;
}

std::optional<long> parseMilliseconds(std::string_view text)
{
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kMaxMilliseconds)
        return std::nullopt;
    return value;
}

Settings Settings::fromLookup(const std::function<const char *(const char *)> &lookup,
                              std::string_view defaultBigDataUrl)
{
    Settings s;
    s.uaUrl = kDefaultUaUrl;
    s.ga4Url = kDefaultGa4Url;
    if (parseEndpoint(defaultBigDataUrl).check != EndpointCheck::Invalid)
        s.bigDataUrl.assign(defaultBigDataUrl.data(), defaultBigDataUrl.size());

    // The defaults must already be in place: an unset variable leaves its target untouched.
    takeUrl(&s.uaUrl, lookup("BREVANT_UA_URL"));
    takeUrl(&s.ga4Url, lookup("BREVANT_GA4_URL"));
    takeUrl(&s.bigDataUrl, lookup("BREVANT_BIGDATA_URL"));

    if (const char *ca = lookup("BREVANT_CA_FILE")) {
        const std::string_view path(ca);
        if (!path.empty() && path.size() <= kMaxPathLength)
            s.caFile = ca;
    }
    if (const char *t = lookup("BREVANT_TIMEOUT_MS")) {
        if (const auto ms = parseMilliseconds(t))
            s.timeoutMs = *ms;
    }
    if (const char *t = lookup("BREVANT_CONNECT_TIMEOUT_MS")) {
        if (const auto ms = parseMilliseconds(t))
            s.connectTimeoutMs = *ms;
    }
    s.spoolDir = spoolDirectoryFrom(lookup);
    return s;
}

std::string spoolDirectoryFrom(const std::function<const char *(const char *)> &lookup)
{
    // Comparing the optional with false matches only a clear no; a typo gives nullopt, which is
    // not equal to false, and the spool stays on.
    if (const char *spool = lookup("BREVANT_SPOOL"); spool && parseSwitch(spool) == false)
        return {};
    // A relative or overlong folder is ignored and the default location applies.
    if (const char *dir = lookup("BREVANT_SPOOL_DIR");
        dir && dir[0] == '/' && std::string_view(dir).size() <= kMaxPathLength)
        return dir;
#if defined(__APPLE__)
    const std::string home = homeDirectory(lookup);
    return home.empty() ? std::string() : home + "/Library/Application Support/brevant/spool";
#else
    if (const char *xdg = lookup("XDG_STATE_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/brevant/spool";
    const std::string home = homeDirectory(lookup);
    // Without a home there is no spool, rather than one under the root folder.
    return home.empty() ? std::string() : home + "/.local/state/brevant/spool";
#endif
}

Settings Settings::fromEnvironment(std::string_view defaultBigDataUrl)
{
    return fromLookup([](const char *name) { return std::getenv(name); }, defaultBigDataUrl);
}

} // namespace brevant
