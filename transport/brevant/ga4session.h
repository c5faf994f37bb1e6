// What GA4 needs to keep this run's events together as one engaged session.
#ifndef BREVANT_GA4SESSION_H
#define BREVANT_GA4SESSION_H

#include <atomic>
#include <cstdint>

namespace brevant {

// One session per process, shared by every object: its id is the time it
// started (seconds since the epoch, as the browser tag forms it), its page id
// a random number.
class Ga4Session
{
public:
    struct Hit
    {
        uint64_t sequence; // _s: 1, 2, ... across the process
        int64_t engagementMs; // _et: time since the previous hit, at least 1
    };

    static Ga4Session &instance();

    int64_t sessionId() const { return mSessionId; }
    uint32_t pageId() const { return mPageId; }
    Hit nextHit();

private:
    Ga4Session();

    int64_t mSessionId;
    uint32_t mPageId;
    std::atomic<uint64_t> mHits {0};
    std::atomic<int64_t> mLastHitMs;
};

} // namespace brevant

#endif // BREVANT_GA4SESSION_H
