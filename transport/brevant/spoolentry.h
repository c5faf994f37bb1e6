// One kept request of the spool: its file's content and its file's name, and
// the rules that say how long it is kept and when it is tried again. Pure.
#ifndef BREVANT_SPOOLENTRY_H
#define BREVANT_SPOOLENTRY_H

#include "outcome.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct SpoolEntry
{
    Sink sink = Sink::BigData;
    std::string endpoint; // the configured URL the request went to
    std::string key; // Idempotency-Key of a big-data document, else empty
    int64_t firstAttemptMs = 0; // wall clock, since the epoch
    std::string payload; // the body (big data) or the query after the endpoint (GA4)
    // The product that wrote it (productHash), none for entries of writers
    // that named none. In the file's name, not its content: readers of the
    // content before it came still read the file.
    std::optional<uint32_t> product;
    // The Run-Id of the run that wrote it, which its replays carry; empty
    // for entries of writers that kept none. In the file's name, as the
    // product.
    std::string runId;
};

// The file's bytes: a few header lines, then the payload, whose length and
// checksum the header states, so a torn or foreign file never decodes.
std::string encodeEntry(const SpoolEntry &entry);
std::optional<SpoolEntry> decodeEntry(std::string_view bytes);

// Entries are told apart by name alone, so that a directory listing is
// enough to bound, expire, order, claim and own them:
//   ready:   <first ms, 15 digits>-<file size>-<endpoint hash, 8 hex>-<unique>.<sink>
//   claimed: <ready name>~<pid>~<claim ms>
// A writer's unique part is its counter (12 hex), "r" and the writing run's
// id (25 base-32 digits, see writerUniquePart) when it names one, then its
// tag (16 hex). It ends in "p<product hash, 8 hex>" for an entry of a named
// product; readers from before either take them as part of the unique part,
// and their entries, whose unique part is all hex, name neither.
// A claim whose time has 15 digits is locked (flock) by its claimant for as
// long as it holds it, so that its end frees it whatever becomes of its pid;
// a shorter time is a claim without a lock (earlier versions wrote only
// those), told by its pid alone. Temporary files begin with ".tmp-".
struct EntryName
{
    int64_t firstAttemptMs = 0;
    uint64_t size = 0;
    uint32_t endpointHash = 0;
    Sink sink = Sink::BigData;
    bool claimed = false;
    bool locked = false; // a claim whose claimant holds a lock on its file
    long pid = 0;
    int64_t claimMs = 0;
    std::string unique; // orders entries of one first-attempt millisecond
    std::string ready; // the ready form of the name
    std::optional<uint32_t> product; // productHash of the writer's product
    std::string runId; // the writing run's id; empty: none named
};

uint32_t endpointHash(std::string_view url);
uint32_t productHash(std::string_view product);
// With a product, the unique part gets its tag.
std::string readyName(int64_t firstAttemptMs, uint64_t size, uint32_t endpointHash,
                      std::string_view unique, Sink sink,
                      std::optional<uint32_t> product = std::nullopt);
std::string claimName(std::string_view ready, long pid, int64_t claimMs, bool locked = true);
std::optional<EntryName> parseEntryName(std::string_view name);
// The unique part as its writer made it, without the product's tag.
std::string_view writerUnique(const EntryName &entry);
// A writer's unique part; a run id that is not a lower-case version 4 UUID
// is left out. The 122 random bits of the UUID are written in 25 digits of
// 0-9a-v, so that the whole part, with a product's tag, stays within the 64
// characters that readers before it accept.
std::string writerUniquePart(uint64_t counter, std::string_view runId, std::string_view tag);
bool isTemporaryName(std::string_view name);
inline const char *temporaryPrefix()
{
    return ".tmp-";
}

struct SpoolLimits
{
    size_t maxEntries = 1000;
    uint64_t maxBytes = 10 * 1024 * 1024;
    int64_t bigDataAgeMs = 7LL * 24 * 3600 * 1000;
    // GA4 dates a hit by its arrival and ends a session after half an hour.
    int64_t ga4AgeMs = 30LL * 60 * 1000;
    // A claim without a lock is given back when its process is gone, or
    // after this long (its pid may have been taken by another process).
    int64_t staleClaimMs = 15LL * 60 * 1000;
    // A temporary file this old was left by a writer that died.
    int64_t staleTemporaryMs = 10LL * 60 * 1000;
};

bool isExpired(const EntryName &name, int64_t nowMs, const SpoolLimits &limits);

// Which entries go so that the rest fits the bounds, with room for
// `incomingBytes` more in one more entry (0: none coming): the oldest first.
// `entries` must be ordered oldest first; the answer holds their indexes.
std::vector<size_t> entriesOverBounds(const std::vector<EntryName> &entries, uint64_t incomingBytes,
                                      const SpoolLimits &limits);

// Oldest first: by first attempt, then by the unique part (a writer's
// counter comes first in it).
void sortOldestFirst(std::vector<EntryName> &entries);

// The wait after `failures` failed replays in a row (1 or more): 1 s doubled
// each time up to 5 min, of which a random share between a half and all
// (`jitter` in [0, 1)) is waited, never less than 1 s, so that many clients
// never come back in step.
int64_t backoffMs(int failures, double jitter);
// A server's Retry-After in seconds, bounded to 24 h; 0 or less: none.
int64_t retryAfterMs(long long seconds);

// 2026-12-23T23:10:00.123Z
std::string formatUtcMs(int64_t epochMs);

} // namespace brevant

#endif // BREVANT_SPOOLENTRY_H
