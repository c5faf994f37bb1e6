#include "handlepool.h"

#include "sigpipeguard.h"

#include <chrono>
#include <thread>

namespace brevant {

namespace {

constexpr std::chrono::milliseconds kDestroyLockBound(200);

} // namespace

HandlePool::Lease::~Lease()
{
    if (mHandle && !mInTransfer)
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
    // Closing a TLS connection writes to it.
    const SigpipeGuard guard;
    for (CURL *handle : idle)
        curl_easy_cleanup(handle);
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
    curl_easy_cleanup(handle);
}

} // namespace brevant
