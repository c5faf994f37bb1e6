// The idle curl easy handles of one object. Each keeps its connections and
// its DNS cache between calls, so a warm call costs one reused request.
#ifndef BREVANT_HANDLEPOOL_H
#define BREVANT_HANDLEPOOL_H

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace brevant {

class HandlePool
{
public:
    // A handle taken for one call. It goes back to the pool when the lease
    // ends, unless the lease ends while its transfer runs: a thread cancelled
    // inside curl_easy_perform unwinds through here, and such a handle is left
    // as it is, never reused nor cleaned up, but kept referenced for the rest
    // of the process so that leak checkers do not take it for lost memory.
    class Lease
    {
    public:
        Lease(HandlePool &pool, CURL *handle)
            : mPool(pool)
            , mHandle(handle)
        { }
        ~Lease();
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;

        CURL *handle() const { return mHandle; }
        CURLcode perform();

    private:
        HandlePool &mPool;
        CURL *mHandle;
        bool mInTransfer = false;
    };

    HandlePool();
    // Releases the idle handles if the pool's lock can be had within a short
    // bound; a lock that cannot be had (its owner was cancelled) is not waited
    // for, and the handles are leaked instead.
    ~HandlePool();
    HandlePool(const HandlePool &) = delete;
    HandlePool &operator=(const HandlePool &) = delete;

    // An idle handle, or null when none is left.
    CURL *take() noexcept;
    void giveBack(CURL *handle) noexcept;

private:
    bool lockQuietly() noexcept;

    // More idle handles than callers that overlap are never needed.
    static constexpr size_t kMaxIdle = 4;

    std::mutex mMutex;
    std::vector<CURL *> mIdle;
};

} // namespace brevant

#endif // BREVANT_HANDLEPOOL_H
