/*
 * Posts prepared requests over one libcurl handle and tells whether each got a success status.
 * Strings and headers are built beforehand in fromRecord, so post only sets the options that
 * change and runs the transfer. A handle or header list that could not be made shows up as false
 * from post.
 */
#include "plaincurlclient.h"

#include <QtCore/QString>

#include <string>
#include <utility>
#include <vector>

namespace {

// Claiming every byte as taken lets the transfer go on; a smaller count would make libcurl abort
// it.
size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

} // namespace

PreparedRequest PreparedRequest::fromRecord(const QJsonObject &record, const QByteArray &baseUrl)
{
    PreparedRequest request;
    const QByteArray url = baseUrl + record.value(QLatin1String("target")).toString().toUtf8();
    request.url = url.toStdString();
    request.body = record.value(QLatin1String("rawBody")).toString().toStdString();
    // The headers the transport sends besides libcurl's own, the big-data
    // sink's key among them: the collector reads and records it.
    std::vector<std::string> lines;
    lines.push_back("Content-Type: "
                    + record.value(QLatin1String("contentType")).toString().toStdString());
    // A name with nothing after the colon removes libcurl's own header, so no body waits for a
    // "100 Continue".
    lines.push_back("Expect:");
    for (const auto &[field, header] : {std::pair {"idempotencyKey", "Idempotency-Key: "},
                                        std::pair {"firstAttempt", "First-Attempt: "}}) {
        const QString value = record.value(QLatin1String(field)).toString();
        // A field that is absent or not a string reads as empty, and its header is left out.
        if (!value.isEmpty())
            lines.push_back(header + value.toStdString());
    }
    curl_slist *headers = nullptr;
    for (const std::string &line : lines) {
        // The append copies the line. On failure it returns null and leaves the old list alone,
        // which must then be freed here.
        curl_slist *more = curl_slist_append(headers, line.c_str());
        if (!more) {
            curl_slist_free_all(headers);
            return request; // no headers: post() refuses it
        }
        headers = more;
    }
    // Copies of the request share this list; the last one to go frees it.
    request.headers.reset(headers, &curl_slist_free_all);
    return request;
}

PlainCurlClient::PlainCurlClient()
    : mHandle(curl_easy_init())
{
    if (!mHandle)
        return;
    // What the transport sets on its handles, so that both sides ask the same of libcurl.
    curl_easy_setopt(mHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(mHandle, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(mHandle, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(mHandle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(mHandle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(mHandle, CURLOPT_USERAGENT, "Brevant/1.0");
    curl_easy_setopt(mHandle, CURLOPT_WRITEFUNCTION, &discard);
}

PlainCurlClient::~PlainCurlClient()
{
    if (mHandle)
        curl_easy_cleanup(mHandle);
}

bool PlainCurlClient::post(const PreparedRequest &request)
{
    if (!mHandle || !request.headers)
        return false;
    curl_easy_setopt(mHandle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(mHandle, CURLOPT_HTTPHEADER, request.headers.get());
    // libcurl keeps this pointer without copying the body. The explicit size lets the body hold
    // zero bytes.
    curl_easy_setopt(mHandle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(mHandle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    long status = 0;
    // Redirects are not followed, so a 302 counts as a failure.
    return curl_easy_perform(mHandle) == CURLE_OK
        && curl_easy_getinfo(mHandle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200
        && status <= 299;
}
