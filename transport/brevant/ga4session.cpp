#include "ga4session.h"

#include "randomsource.h"

#include <chrono>

namespace brevant {

namespace {

// GA4 ends a session after half an hour without events; a longer pause is not engagement.
constexpr int64_t kMaxEngagementMs = 30 * 60 * 1000;

int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

Ga4Session &Ga4Session::instance()
{
    // Trivially destructible: nothing runs at exit or unload.
    static Ga4Session session;
    return session;
}

Ga4Session::Ga4Session()
    : mSessionId(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count())
    , mPageId(0)
    , mLastHitMs(monotonicMs())
{
    uint32_t random = 0;
    if (!fillRandom(&random, sizeof(random)))
        random = static_cast<uint32_t>(monotonicMs());
    // The browser tag's page id is a positive number below 2^31.
    mPageId = (random & 0x7fffffffu) | 1u;
}

Ga4Session::Hit Ga4Session::nextHit()
{
    const int64_t now = monotonicMs();
    const int64_t previous = mLastHitMs.exchange(now, std::memory_order_relaxed);
    int64_t elapsed = now - previous;
    if (elapsed < 1)
        elapsed = 1;
    if (elapsed > kMaxEngagementMs)
        elapsed = kMaxEngagementMs;
    return {mHits.fetch_add(1, std::memory_order_relaxed) + 1, elapsed};
}

} // namespace brevant
