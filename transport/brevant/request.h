// One request of the library as libcurl gets it: its URL, its headers, its
// body and its bounds. A host's call and a replay of the spool build theirs
// here alike; each then performs it in its own way.
#ifndef BREVANT_REQUEST_H
#define BREVANT_REQUEST_H

#include "outcome.h"

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brevant {

class Request
{
public:
    struct Parts
    {
        Sink sink = Sink::BigData;
        std::string_view endpoint; // the configured URL
        std::string_view query; // GA4's parameters, after the endpoint's own
        std::string_view body; // empty: none
        // Big data only; a value that is empty, or that a header line could
        // not carry, leaves its header out.
        std::string_view key; // Idempotency-Key
        std::string_view installationId; // Installation-Id
        std::string_view runId; // Run-Id
        int64_t firstAttemptMs = -1; // a replay's First-Attempt; negative: not a replay
    };

    struct Answer
    {
        long status = 0;
        long long retryAfterSeconds = 0;
    };

    // Copies the URL and the header values; the body must outlive the
    // transfer. May throw (no memory).
    explicit Request(const Parts &parts);
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Into the handle; false when libcurl refuses the URL (too long), and
    // then no earlier URL is left in the handle to be sent instead.
    bool apply(CURL *handle, long timeoutMs, long connectTimeoutMs, bool loopback);
    const std::string &url() const { return mUrl; }
    // After the transfer: what came back. Nothing of the request stays in
    // the handle.
    Answer finish(CURL *handle);

private:
    static constexpr int kMaxLines = 4; // key, installation, run, first attempt

    void addLine(std::string_view name, std::string_view value);

    std::string mUrl;
    std::string_view mBody;
    const char *mContentType;
    std::string mLines; // the lines of their own, each ending in a NUL
    size_t mStarts[kMaxLines];
    int mCount = 0;
    curl_slist mNodes[kMaxLines + 2];
    size_t mReceived = 0;
};

} // namespace brevant

#endif // BREVANT_REQUEST_H
