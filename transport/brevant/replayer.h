// The replay of the spool: one background thread per process that sends the
// kept requests again, oldest first and one at a time, with a growing wait
// after a failure. It only replays to endpoints a live transport object of this
// process is configured with, so a document never goes to another service
// than the one it was meant for. It never runs inside a host's call, stops
// within 100 ms at exit, and does not exist in a forked child.
#ifndef BREVANT_REPLAYER_H
#define BREVANT_REPLAYER_H

#include "settings.h"

#include <cstdint>
#include <string>

namespace brevant {

class Replayer
{
public:
    // A new transport object: its endpoints may be replayed to, and an
    // attempt is made soon.
    static void attach(uint64_t objectSerial, const Settings &settings);
    static void detach(uint64_t objectSerial);

    // Something was spooled: a replay is due after the first wait.
    static void noteSpooled();
    // A host's call to this endpoint went through: its waiting replays are
    // tried early (a Retry-After of the server still holds).
    static void noteSuccess(const std::string &endpoint);
    static void noteRetryAfter(const std::string &endpoint, int64_t waitMs);

    // Consent: off stops the replay, abandons a replay in flight and removes
    // the current product's entries from every spool this process knows of.
    static void setReportingEnabled(bool enabled);

    // Exit: the thread leaves any transfer and parks; waits at most 100 ms.
    static void stopForExit();
};

} // namespace brevant

#endif // BREVANT_REPLAYER_H
