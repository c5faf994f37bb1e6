// What an object is configured with, read once when it is created.
#ifndef BREVANT_SETTINGS_H
#define BREVANT_SETTINGS_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

struct Settings
{
    static constexpr long kDefaultTimeoutMs = 10000;
    static constexpr long kDefaultConnectTimeoutMs = 5000;

    // Empty: the sink is disabled (a setting that is set but cannot be read).
    std::string uaUrl;
    std::string ga4Url;
    std::string bigDataUrl; // empty also when the build has no default
    std::string caFile; // empty: the system's trust store only
    long timeoutMs = kDefaultTimeoutMs;
    long connectTimeoutMs = kDefaultConnectTimeoutMs;
    std::string spoolDir; // empty: no spool (BREVANT_SPOOL=off)

    // lookup(name) answers the variable's value or null. A malformed endpoint
    // disables its sink; only an unset one takes the default. Any other
    // malformed value keeps its default.
    static Settings fromLookup(const std::function<const char *(const char *)> &lookup,
                               std::string_view defaultBigDataUrl);
    static Settings fromEnvironment(std::string_view defaultBigDataUrl);
};

// Where the spool lives: BREVANT_SPOOL saying no (parseSwitch) gives empty (no spool);
// BREVANT_SPOOL_DIR names the folder itself; otherwise
// $XDG_STATE_HOME/brevant/spool (~/.local/state/...), on macOS
// ~/Library/Application Support/brevant/spool.
std::string spoolDirectoryFrom(const std::function<const char *(const char *)> &lookup);

// A yes/no switch: 1, true, yes or on; 0, false, no or off; in any letter
// case, spaces around ignored. Anything else says nothing.
std::optional<bool> parseSwitch(std::string_view text);

// A positive whole number of milliseconds, at most ten minutes; anything else
// (empty, signs, spaces, fractions, overflow) is malformed.
std::optional<long> parseMilliseconds(std::string_view text);

} // namespace brevant

#endif // BREVANT_SETTINGS_H
