// The object behind CreateExportObj: one HTTP(S) client per dealer, safe to
// call from several threads at once.
#ifndef BREVANT_TRANSPORTOBJECT_H
#define BREVANT_TRANSPORTOBJECT_H

#include "endpoint.h"
#include "exportobj.h"
#include "handlepool.h"
#include "outcome.h"
#include "settings.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brevant {

class Delivery;
class Request;
class SpoolDirectory;

class TransportObject final : public ExportObj
{
public:
    // Outcomes; the boundary tells only 0 from the rest.
    enum Result {
        Sent = 0,
        NoEndpoint = 1, // none configured, or one the library may not use
        TransferFailed = 2, // no connection, TLS, timeout, a broken answer
        HttpStatus = 3, // an answer other than 2xx
        InternalError = 4, // no memory, no handle, libcurl unusable
    };

    TransportObject(const Settings &settings, std::string clientId, bool curlReady);
    ~TransportObject();
    TransportObject(const TransportObject &) = delete;
    TransportObject &operator=(const TransportObject &) = delete;

    int sendUaHit(const char *trackId, const char *productName, const char *productVersion,
                  const char *category, const char *action, const char *label,
                  const char *dimension) override;
    int sendBigData(const char *json) override;
    int sendGa4Hit(const char *query) override;

    // From now on no call of this object makes traffic: a running transfer
    // is cut off within a second, later calls fail at once, and what is cut
    // off is kept as if the thread's deadline had passed. Any thread.
    void cutOff() { mCutOff.store(true); }
    bool isCutOff() const { return mCutOff.load(); }

    // For the replay of the spool.
    uint64_t serial() const { return mSerial; }
    CURL *newConfiguredHandle() { return newHandle(); }
    const std::string &endpointUrl(Sink sink) const { return target(sink).url; }
    bool endpointUsable(Sink sink) const { return target(sink).usable; }
    bool endpointLoopback(Sink sink) const { return target(sink).loopback; }
    const std::string &installationId() const { return mClientId; }
    long timeoutMs() const { return mTimeoutMs; }
    long connectTimeoutMs() const { return mConnectTimeoutMs; }

private:
    struct Target
    {
        std::string url; // empty: a setting that could not be used
        bool usable = false;
        Failure refusal = Failure::EndpointDisabled; // why, when not usable
        bool secure = false; // https
        bool loopback = false; // never through a proxy
    };

    const Target &target(Sink sink) const
    {
        return sink == Sink::Ua ? mUa : sink == Sink::Ga4 ? mGa4 : mBigData;
    }

    static Target makeTarget(const std::string &url);
    CURL *newHandle();
    void prepareTrust(CURL *probe);
    bool configure(CURL *handle) const;
    int post(const Target &target, Delivery &delivery, Request &request);

    const uint64_t mSerial;
    const uint32_t mProduct; // the product named when it was made
    std::atomic<bool> mCutOff {false};
    const bool mCurlReady;
    const bool mOpenSsl; // libcurl's TLS is the OpenSSL we were built with
    const bool mTlsMayRaiseSigpipe;
    const long mTimeoutMs;
    const long mConnectTimeoutMs;
    // The extra CA bundle is combined with libcurl's default one when the
    // first handle is made (it tells where the default is), not at start-up.
    const std::string mCaFile; // the setting; empty: the system's trust only
    std::once_flag mTrustOnce;
    std::string mCaBundle; // empty: the system's trust only
    Target mUa;
    Target mGa4;
    Target mBigData;
    // Built once: the parts of every hit that never change.
    std::string mUaClientPart; // "&cid=<id>&t=event&an="
    std::string mGa4Query; // "v=2&cid=<id>&sid=<s>&sct=1&_p=<p>"
    const std::string mClientId; // Installation-Id of big-data requests
    std::shared_ptr<SpoolDirectory> mSpool; // null: no spool
    // Last: its handles refer to the settings above.
    HandlePool mPool;
};

} // namespace brevant

#endif // BREVANT_TRANSPORTOBJECT_H
