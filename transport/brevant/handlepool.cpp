#include "handlepool.h"

#include "exitguard.h"
#include "sigpipeguard.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace brevant {

namespace {

constexpr std::chrono::milliseconds kDestroyLockBound(200);

// Handles whose transfer was cancelled under them. Nothing may use or release
// them again, but they stay referenced from here: a host that terminated a
// blocked send must not get a leak report at exit for memory kept on purpose.
struct AbandonedHandles
{
    std::mutex mutex;
    std::vector<CURL *> handles;
};

AbandonedHandles &abandonedHandles()
{
    // Never destroyed: it has to outlive the leak check that runs at exit.
    static AbandonedHandles *const abandoned = new AbandonedHandles;
    return *abandoned;
}

// Runs while a cancelled thread unwinds: nothing may escape from here.
void keepAbandoned(CURL *handle) noexcept
{
    try {
        AbandonedHandles &abandoned = abandonedHandles();
        const std::lock_guard<std::mutex> lock(abandoned.mutex);
        abandoned.handles.push_back(handle);
    } catch (...) {
        // Out of memory: the handle is leaked unreferenced, as before.
    }
}

// Releasing a handle closes its TLS connections, inside OpenSSL; once the
// process's exit has begun, OpenSSL's state may already be gone.
void release(CURL *handle) noexcept
{
    if (exitBegun()) {
        keepAbandoned(handle);
        return;
    }
    curl_easy_cleanup(handle);
}

} // namespace

HandlePool::Lease::~Lease()
{
    if (!mHandle)
        return;
    if (mInTransfer)
        keepAbandoned(mHandle);
    else
        mPool.giveBack(mHandle);
}

CURLcode HandlePool::Lease::perform()
{
    mInTransfer = true;
    const CURLcode rc = curl_easy_perform(mHandle);
    mInTransfer = false;
    return rc;
}

HandlePool::HandlePool()
{
    // giveBack never allocates, so nothing under the lock can throw.
    mIdle.reserve(kMaxIdle);
    // Made now rather than first in a cancelled thread's unwinding.
    abandonedHandles();
}

bool HandlePool::lockQuietly() noexcept
{
    try {
        mMutex.lock();
        return true;
    } catch (...) {
        return false;
    }
}

HandlePool::~HandlePool()
{
    // try_lock in short steps rather than a timed lock: the bound is the same,
    // and every thread checker understands it.
    const auto deadline = std::chrono::steady_clock::now() + kDestroyLockBound;
    while (!mMutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<CURL *> idle;
    idle.swap(mIdle);
    mMutex.unlock();
    if (idle.empty())
        return;
    // Closing a TLS connection writes to it.
    const SigpipeGuard guard;
    for (CURL *handle : idle)
        release(handle);
}

CURL *HandlePool::take() noexcept
{
    // A lock that fails (it never should) means a fresh handle, not an exception.
    if (!lockQuietly())
        return nullptr;
    CURL *handle = nullptr;
    if (!mIdle.empty()) {
        handle = mIdle.back();
        mIdle.pop_back();
    }
    mMutex.unlock();
    return handle;
}

void HandlePool::giveBack(CURL *handle) noexcept
{
    if (lockQuietly()) {
        const bool kept = mIdle.size() < kMaxIdle;
        if (kept)
            mIdle.push_back(handle); // within the reserved capacity: no allocation
        mMutex.unlock();
        if (kept)
            return;
    }
    // Outside the lock: closing its connections may take a moment.
    const SigpipeGuard guard;
    release(handle);
}

} // namespace brevant
