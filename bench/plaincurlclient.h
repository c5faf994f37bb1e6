// The baseline client: libcurl alone on one warm easy handle, posting
// requests prepared in advance, with the options the transport sets.
#ifndef PLAINCURLCLIENT_H
#define PLAINCURLCLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>

#include <curl/curl.h>

#include <memory>
#include <string>

// One request as the collector saw it, ready to be sent again as it was.
struct PreparedRequest
{
    std::string url;
    std::string body;
    std::shared_ptr<curl_slist> headers;

    // From a collector record; baseUrl is "http://127.0.0.1:PORT".
    static PreparedRequest fromRecord(const QJsonObject &record, const QByteArray &baseUrl);
};

class PlainCurlClient
{
public:
    // The transport's objects get the same one (BREVANT_TIMEOUT_MS).
    static constexpr long kTimeoutMs = 5000;

    PlainCurlClient();
    ~PlainCurlClient();
    PlainCurlClient(const PlainCurlClient &) = delete;
    PlainCurlClient &operator=(const PlainCurlClient &) = delete;

    // The request must outlive the call only; true for a 2xx answer.
    bool post(const PreparedRequest &request);

private:
    CURL *mHandle = nullptr;
};

#endif // PLAINCURLCLIENT_H
