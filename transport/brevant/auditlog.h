// What the library tells about its requests: the audit log (one JSON line
// per request attempt, to a file the host or the user chooses) and the debug
// line on standard error (BREVANT_DEBUG=1: failures only, no payload).
#ifndef BREVANT_AUDITLOG_H
#define BREVANT_AUDITLOG_H

#include "outcome.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brevant {

enum class SpoolAction { None, Spooled, DroppedFull, Expired };

struct AuditRecord
{
    int64_t timeMs = 0; // wall clock, since the epoch
    Sink sink = Sink::BigData;
    std::string_view endpoint; // the URL as configured
    std::string_view request; // the body, or for GA4 the query after '?'
    Outcome outcome;
    bool replay = false;
    SpoolAction spool = SpoolAction::None;
};

// scheme://host[:port]/path: no user-info, query or fragment.
std::string auditEndpoint(std::string_view url);
// One line with its '\n'; invalid UTF-8 becomes U+FFFD so the line stays JSON.
std::string auditLine(const AuditRecord &record);
// "brevant: bigdata request failed: connect (host example.org)\n"
std::string debugLine(Sink sink, const Outcome &outcome, std::string_view url, bool replay);

class AuditLog
{
public:
    // Null or empty turns it off. Until the first call, BREVANT_AUDIT_FILE
    // (read once) is the setting.
    static void setPath(const char *path);
    static bool enabled();
    // Appends under a lock; the file is made 0600 and moved to "<file>.1"
    // when the line would take it past 1 MiB. A path that is not a regular
    // file of the process's own user (a FIFO, a device, a folder, a link,
    // another user's file) gets no line, and the call goes on.
    static void append(const AuditRecord &record);
    // Around fork(), as the spool's folders.
    static void lockForFork();
    static void unlockAfterFork();

    static constexpr uint64_t kRotateBytes = 1024 * 1024;
};

// BREVANT_DEBUG=1, read once.
bool debugEnabled();
void debugFailure(Sink sink, const Outcome &outcome, std::string_view url, bool replay);
// "brevant: spool: 3 entries dropped (full)\n"; nothing for 0.
void debugSpoolDrop(uint64_t count, const char *why);

} // namespace brevant

#endif // BREVANT_AUDITLOG_H
