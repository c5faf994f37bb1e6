#include "handlepool.h"

#include "sigpipeguard.h"

#include <chrono>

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

HandlePool::~HandlePool()
{
    std::vector<CURL *> idle;
    if (!mMutex.try_lock_for(kDestroyLockBound))
        return;
    idle.swap(mIdle);
    mMutex.unlock();
    // Closing a TLS connection writes to it.
    const SigpipeGuard guard;
    for (CURL *handle : idle)
        curl_easy_cleanup(handle);
}

CURL *HandlePool::take()
{
    const std::lock_guard<std::timed_mutex> lock(mMutex);
    if (mIdle.empty())
        return nullptr;
    CURL *handle = mIdle.back();
    mIdle.pop_back();
    return handle;
}

void HandlePool::giveBack(CURL *handle)
{
    {
        const std::lock_guard<std::timed_mutex> lock(mMutex);
        if (mIdle.size() < kMaxIdle) {
            mIdle.push_back(handle);
            return;
        }
    }
    // Outside the lock: closing its connections may take a moment.
    const SigpipeGuard guard;
    curl_easy_cleanup(handle);
}

} // namespace brevant
