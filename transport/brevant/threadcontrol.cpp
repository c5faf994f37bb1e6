/*
 * Holds the deadline per thread and the consent and product per process, the latter two as
 * atomics, so that one thread may set them while others read without a lock.
 */
#include "threadcontrol.h"

#include "spoolentry.h"

#include <atomic>
#include <chrono>
#include <time.h>

namespace brevant {

namespace {

thread_local int64_t tDeadlineMs = 0;
std::atomic<bool> gReportingEnabled {true};
// The same value setProduct stores for an empty name, so "none named" has one hash from the start.
std::atomic<uint32_t> gProduct {productHash(std::string_view())};

} // namespace

int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void setThreadDeadline(int64_t monotonicDeadlineMs)
{
    tDeadlineMs = monotonicDeadlineMs > 0 ? monotonicDeadlineMs : 0;
}

int64_t threadDeadline()
{
    return tDeadlineMs;
}

bool reportingEnabled()
{
    return gReportingEnabled.load(std::memory_order_acquire);
}

void setReportingFlag(bool enabled)
{
    gReportingEnabled.store(enabled, std::memory_order_release);
}

void setProduct(std::string_view product)
{
    gProduct.store(productHash(product), std::memory_order_relaxed);
}

uint32_t currentProduct()
{
    return gProduct.load(std::memory_order_relaxed);
}

} // namespace brevant
