// The bookkeeping around one request of a host's call: consent and the
// thread's deadline before it, and after it the audit line, the debug line
// and what the spool keeps. The big-data dealer tries one document up to
// three times at once; those attempts share one Idempotency-Key and leave one
// spool entry, held by the calling thread until its last attempt.
#ifndef BREVANT_DELIVERY_H
#define BREVANT_DELIVERY_H

#include "outcome.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brevant {

class SpoolDirectory;

class Delivery
{
public:
    struct Call
    {
        Sink sink;
        uint64_t objectSerial; // tells the calling object apart from earlier ones
        const std::string &endpoint; // the configured URL
        std::string_view payload; // what a replay needs: the body, or GA4's query
        std::string_view auditRequest; // the body, or the query after '?'
        std::shared_ptr<SpoolDirectory> spool; // null: no spool
        uint32_t product; // whose entry it becomes (productHash)
    };

    explicit Delivery(const Call &call);
    Delivery(const Delivery &) = delete;
    Delivery &operator=(const Delivery &) = delete;

    // False when no request may be made: reporting is off, or the thread's
    // deadline has passed (the call then counts as timed out, and is spooled).
    bool mayStart();
    // The transfer's bounds, cut to what is left of the thread's deadline.
    long timeoutMs(long configured) const;
    long connectTimeoutMs(long configured) const;
    // The Idempotency-Key of a big-data document, else empty.
    const std::string &key() const { return mKey; }

    // After the transfer (or after mayStart said no): keeps what may be kept,
    // tells the audit log and the debug line; answers whether it was sent.
    // `cutOff`: the object was cut off (an aborted transfer counts as timed out).
    bool finish(CURLcode code, long status, long long retryAfterSeconds, bool cutOff);
    bool finishWithoutRequest();

    // A call refused before any request: no usable endpoint.
    static void refused(Sink sink, const std::string &endpoint, std::string_view auditRequest,
                        Failure why);

    static std::string newKey();

private:
    bool conclude(const Outcome &outcome, long long retryAfterSeconds);

    const Call mCall;
    std::string mKey;
    int64_t mDeadline = 0;
    int64_t mStartMs = 0; // wall clock
    bool mRetry = false; // a further attempt of the thread's last failed document
    bool mAllowed = true;
};

} // namespace brevant

#endif // BREVANT_DELIVERY_H
