#include "plaincurlclient.h"

#include <QtCore/QString>

namespace {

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
    // The headers the transport sends besides libcurl's own.
    const std::string contentType
        = "Content-Type: " + record.value(QLatin1String("contentType")).toString().toStdString();
    curl_slist *headers = curl_slist_append(nullptr, contentType.c_str());
    if (curl_slist *more = headers ? curl_slist_append(headers, "Expect:") : nullptr)
        request.headers.reset(more, &curl_slist_free_all);
    else
        curl_slist_free_all(headers);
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
    curl_easy_setopt(mHandle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(mHandle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    long status = 0;
    return curl_easy_perform(mHandle) == CURLE_OK
        && curl_easy_getinfo(mHandle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200
        && status <= 299;
}
