#include "request.h"

#include "spoolentry.h"

#include <algorithm>

namespace brevant {

namespace {

// Collection endpoints answer with next to nothing; a larger answer is broken.
constexpr size_t kMaxResponseBytes = 1024 * 1024;

char kExpectNothing[] = "Expect:";

size_t discardResponse(char *, size_t size, size_t count, void *userData)
{
    auto *received = static_cast<size_t *>(userData);
    const size_t n = size * count;
    *received += n;
    // Answering fewer bytes than offered aborts the transfer.
    return *received > kMaxResponseBytes ? 0 : n;
}

// Nothing that could end the line or start another.
bool fitsHeader(std::string_view value)
{
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
}

const char *contentType(Sink sink)
{
    switch (sink) {
    case Sink::Ua:
        return "Content-Type: application/x-www-form-urlencoded";
    case Sink::Ga4:
        return "Content-Type: text/plain;charset=UTF-8";
    case Sink::BigData:
        break;
    }
    return "Content-Type: application/json";
}

} // namespace

Request::Request(const Parts &parts)
    : mBody(parts.body)
    , mContentType(contentType(parts.sink))
{
    mUrl.reserve(parts.endpoint.size() + 1 + parts.query.size());
    mUrl.append(parts.endpoint.data(), parts.endpoint.size());
    if (!parts.query.empty()) {
        mUrl += parts.endpoint.find('?') == std::string_view::npos ? '?' : '&';
        mUrl.append(parts.query.data(), parts.query.size());
    }
    mLines.reserve(160 + parts.key.size() + parts.installationId.size() + parts.runId.size());
    if (parts.sink == Sink::BigData) {
        addLine("Idempotency-Key: ", parts.key);
        addLine("Installation-Id: ", parts.installationId);
        addLine("Run-Id: ", parts.runId);
    }
    if (parts.firstAttemptMs >= 0)
        addLine("First-Attempt: ", formatUtcMs(parts.firstAttemptMs));

    // libcurl only reads the list during the transfer: nodes of this object.
    int n = 0;
    mNodes[n++] = {const_cast<char *>(mContentType), nullptr};
    mNodes[n++] = {kExpectNothing, nullptr};
    for (int i = 0; i < mCount; ++i)
        mNodes[n++] = {mLines.data() + mStarts[i], nullptr};
    for (int i = 0; i + 1 < n; ++i)
        mNodes[i].next = &mNodes[i + 1];
}

void Request::addLine(std::string_view name, std::string_view value)
{
    if (!fitsHeader(value) || mCount == kMaxLines)
        return;
    mStarts[mCount++] = mLines.size();
    mLines.append(name.data(), name.size());
    mLines.append(value.data(), value.size());
    mLines += '\0';
}

bool Request::apply(CURL *h, long timeoutMs, long connectTimeoutMs, bool loopback)
{
    if (curl_easy_setopt(h, CURLOPT_URL, mUrl.c_str()) != CURLE_OK) {
        curl_easy_setopt(h, CURLOPT_URL, nullptr);
        return false;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, &mNodes[0]);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // Never null: libcurl would then read the body from standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, mBody.empty() ? "" : mBody.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(mBody.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardResponse);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &mReceived);
    // Loopback never goes through a proxy: "" turns the environment's off,
    // null lets it decide again for the other endpoints.
    curl_easy_setopt(h, CURLOPT_PROXY, loopback ? "" : nullptr);
    return true;
}

Request::Answer Request::finish(CURL *h)
{
    Answer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retryAfter);
    answer.retryAfterSeconds = static_cast<long long>(retryAfter);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return answer;
}

} // namespace brevant
