/*
 * Builds the three kinds of hit and carries each to its configured endpoint over libcurl, blocking
 * until the outcome is known. The constructor prepares what stays the same for every hit: the
 * judged endpoints and the fixed parameters. Each send method writes its text, has an unusable
 * endpoint recorded as refused, and otherwise makes a Delivery and a Request that post() runs on a
 * pooled handle. Calling threads share the handle pool, the CA bundle, which is built once before
 * the first handle is configured, and the cut-off flag, which the progress callback polls during a
 * transfer.
 */
#include "transportobject.h"

#include "curlglobal.h"
#include "delivery.h"
#include "exitguard.h"
#include "ga4session.h"
#include "randomsource.h"
#include "request.h"
#include "sigpipeguard.h"
#include "spooldirectory.h"
#include "threadcontrol.h"
#include "tlstrust.h"
#include "urlencoding.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <optional>

#if defined(BREVANT_WITH_OPENSSL)
#include <openssl/ssl.h>
#endif

namespace brevant {

namespace {

const char kUserAgent[] = "Brevant/1.0";

// The boundary promises no null texts; one that comes anyway counts as empty.
std::string_view text(const char *s)
{
    return s ? std::string_view(s) : std::string_view();
}

// Digits are produced lowest first and then copied backwards: 305 is stored as 5, 0, 3 and
// appended as "305".
void appendNumber(std::string &out, unsigned long long value)
{
    // The largest 64-bit value has 20 digits, so 24 places are enough.
    char digits[24];
    size_t n = 0;
    // The test comes after the first digit so that zero still writes "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        out += digits[--n];
}

// The host writes its fragments as "&a=b&c=d"; one without the leading '&'
// must still not run into the parameter before it.
void appendFragment(std::string &out, std::string_view fragment)
{
    // No lone '&' is added for an empty fragment.
    if (fragment.empty())
        return;
    if (fragment.front() != '&')
        out += '&';
    appendUrlSafe(out, fragment);
}

// Once the process's exit has begun or the object is cut off, a running
// transfer is aborted.
int abortOnExit(void *cutOff, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero answer makes libcurl end the transfer with an error. The pointer may be null,
    // since post() sets it for the length of one transfer only; then only the process's exit
    // counts.
    return exitBegun() || (cutOff && static_cast<const std::atomic<bool> *>(cutOff)->load()) ? 1
                                                                                             : 0;
}

#if defined(BREVANT_WITH_OPENSSL)
// libcurl's OpenSSL back-end logs every connection's TLS secrets to the file
// that SSLKEYLOGFILE names; the host's environment must not turn that on for
// our connections. Called for each new TLS connection, after libcurl set the
// context up.
CURLcode noKeyLog(CURL *, void *context, void *)
{
    SSL_CTX_set_keylog_callback(static_cast<SSL_CTX *>(context), nullptr);
    // Any other code would make libcurl fail the connection.
    return CURLE_OK;
}
#endif

// Reading the trust files makes cancellation points; a thread cancelled there
// would leave the once-only set-up half done.
class NoCancellation
{
public:
    // The earlier state is kept and put back, so a thread that had already disabled cancellation
    // stays that way afterwards.
    NoCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &mOldState); }
    ~NoCancellation() { pthread_setcancelstate(mOldState, nullptr); }
    NoCancellation(const NoCancellation &) = delete;
    NoCancellation &operator=(const NoCancellation &) = delete;

private:
    int mOldState = PTHREAD_CANCEL_ENABLE;
};

// Counting starts at 1. The counter is atomic, so objects made on different threads at once still
// get different serials.
uint64_t nextSerial()
{
    static std::atomic<uint64_t> serial {0};
    return ++serial;
}

} // namespace

// The global libcurl state is asked for only when curlReady is true; otherwise the object assumes
// that TLS may raise SIGPIPE. The client id goes into both prepared texts unencoded, so it must
// hold nothing that needs escaping.
TransportObject::TransportObject(const Settings &settings, std::string clientId, bool curlReady)
    : mSerial(nextSerial())
    , mProduct(currentProduct())
    , mCurlReady(curlReady)
    , mOpenSsl(curlReady && ensureCurlGlobal().openSsl)
    , mTlsMayRaiseSigpipe(!curlReady || ensureCurlGlobal().tlsMayRaiseSigpipe)
    , mTimeoutMs(settings.timeoutMs)
    , mConnectTimeoutMs(settings.connectTimeoutMs)
    , mCaFile(settings.caFile)
    , mUa(makeTarget(settings.uaUrl))
    , mGa4(makeTarget(settings.ga4Url))
    , mBigData(makeTarget(settings.bigDataUrl))
    , mClientId(clientId)
{
    if (!settings.spoolDir.empty())
        mSpool = SpoolDirectory::forPath(settings.spoolDir);
    // The text ends in "&an=", so sendUaHit() must append the product name directly after it.
    mUaClientPart.reserve(64);
    mUaClientPart += "&cid=";
    mUaClientPart += clientId;
    mUaClientPart += "&t=event&an=";

    const Ga4Session &session = Ga4Session::instance();
    mGa4Query.reserve(96);
    mGa4Query += "v=2&cid=";
    mGa4Query += clientId;
    mGa4Query += "&sid=";
    appendNumber(mGa4Query, static_cast<unsigned long long>(session.sessionId()));
    mGa4Query += "&sct=1&_p=";
    appendNumber(mGa4Query, session.pageId());
    // No curl handle yet: an object that never sends never makes one.
}

TransportObject::~TransportObject() = default;

TransportObject::Target TransportObject::makeTarget(const std::string &url)
{
    Target target;
    target.url = url;
    const Endpoint endpoint = parseEndpoint(url);
    target.usable = !url.empty() && endpoint.check == EndpointCheck::Accepted;
    target.secure = endpoint.secure;
    target.loopback = isLoopbackHost(endpoint.host);
    if (!target.usable && url.compare(0, 7, "http://") == 0)
        target.refusal = Failure::PlainHttpRefused;
    return target;
}

// The first handle made serves as the probe. Threads arriving meanwhile wait in call_once, so
// configure() can afterwards read mCaBundle without a lock. The bundle must not be changed later.
void TransportObject::prepareTrust(CURL *probe)
{
    if (mCaFile.empty())
        return;
    std::call_once(mTrustOnce, [this, probe] {
        const NoCancellation noCancellation;
        mCaBundle = combinedCaBundle(probe, mCaFile);
    });
}

// The caller owns the handle, or gets null on failure. Trust is prepared first because configure()
// reads the finished bundle. A handle that took only some of its options is discarded, never
// handed out.
CURL *TransportObject::newHandle()
{
    CURL *h = curl_easy_init();
    if (!h)
        return nullptr;
    prepareTrust(h);
    if (!configure(h)) {
        curl_easy_cleanup(h);
        return nullptr;
    }
    return h;
}

// The options form a chain: after the first one that fails, ok stays false and the rest are
// skipped. Only true means that the handle may be used.
bool TransportObject::configure(CURL *h) const
{
    // Keeps libcurl from using signals for its timeouts, which would not work with several
    // threads.
    bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, mTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, mConnectTimeoutMs) == CURLE_OK;
    // Redirects are not followed, so a hit goes to the configured endpoint only and a 3xx comes
    // back as its answer.
    ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    // The value 2 demands that the certificate names the host being contacted.
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
    // The version number reads as hex pairs: 0x075500 is 7.85.0, the first release with this
    // string option.
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
    ok = ok
        && curl_easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS))
            == CURLE_OK;
#endif
    ok = ok && curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortOnExit) == CURLE_OK;
    // libcurl calls the progress function only when this is 0; without it abortOnExit() would
    // never run.
    ok = ok && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075700
    // A resolver that never answers must not hold the call past its timeout:
    // without this, libcurl joins its resolver thread when it gives up.
    ok = ok && curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
#endif
#if defined(BREVANT_WITH_OPENSSL)
    // The callback casts its context to an OpenSSL type, so it may be set only when libcurl's TLS
    // is that same OpenSSL.
    if (ok && mOpenSsl)
        ok = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &noKeyLog) == CURLE_OK;
#endif
    // With no bundle the handle keeps libcurl's default trust.
    if (ok && !mCaBundle.empty()) {
        curl_blob blob;
        blob.data = const_cast<char *>(mCaBundle.data());
        blob.len = mCaBundle.size();
        // libcurl takes its own copy, so the handle does not depend on the string's memory.
        blob.flags = CURL_BLOB_COPY;
        // A TLS backend without in-memory bundles gets the extra file alone.
        if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
            ok = curl_easy_setopt(h, CURLOPT_CAINFO, mCaFile.c_str()) == CURLE_OK;
    }
    return ok;
}

// Runs one request from admission to the recorded outcome. Delivery decides whether it may start
// and whether its end counts as sent; this method maps that to a Result.
int TransportObject::post(const Target &target, Delivery &delivery, Request &request)
{
    // Declared before the lease, so it is released after it and spans the whole use of the handle.
    const TransferTicket ticket;
    if (!ticket.admitted())
        return TransferFailed;
    // A call that may not start can still answer Sent, if Delivery settles it without a request.
    if (!delivery.mayStart() || isCutOff())
        return delivery.finishWithoutRequest() ? Sent : TransferFailed;
    // An idle handle is reused if there is one, which lets libcurl keep its connection; otherwise
    // a new one is configured.
    CURL *handle = mPool.take();
    if (!handle)
        handle = newHandle();
    if (!handle)
        return InternalError;
    // From here on the lease looks after the handle, so the early return below needs no clean-up.
    HandlePool::Lease lease(mPool, handle);

    if (!request.apply(handle, delivery.timeoutMs(mTimeoutMs),
                       delivery.connectTimeoutMs(mConnectTimeoutMs), target.loopback))
        return InternalError;
    // A cut-off aborts the transfer under way through the progress callback.
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &mCutOff);
    CURLcode rc;
    {
        // The guard is needed only for https with a TLS library that may raise SIGPIPE. The inner
        // scope ends it as soon as the transfer is over.
        std::optional<SigpipeGuard> guard;
        if (target.secure && mTlsMayRaiseSigpipe)
            guard.emplace();
        rc = lease.perform();
    }
    // The answer is read while the lease still holds the handle.
    const Request::Answer answer = request.finish(handle);
    // The flag's address is taken off again, so the handle does not carry it beyond this call.
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    if (delivery.finish(rc, answer.status, answer.retryAfterSeconds, isCutOff()))
        return Sent;
    // A timeout, for example, has a libcurl error and gives TransferFailed; a completed exchange
    // answered with 503 gives HttpStatus.
    return rc != CURLE_OK ? TransferFailed : HttpStatus;
}

int TransportObject::sendUaHit(const char *trackId, const char *productName,
                               const char *productVersion, const char *category, const char *action,
                               const char *label, const char *dimension)
{
    if (!mCurlReady)
        return InternalError;
    const std::string_view fields[]
        = {text(trackId), text(productName), text(productVersion), text(category),
           text(action),  text(label),       text(dimension)};
    std::string body;
    // Only the building may throw (no memory); it has no cancellation point,
    // so a cancelled thread never unwinds through this handler.
    try {
        // Encoding turns one byte into three at most ("é" is two bytes and becomes "%C3%A9"), and
        // the fixed names fit in the 64, so the body is built without growing again.
        size_t size = 64 + mUaClientPart.size();
        for (const std::string_view &f : fields)
            size += 3 * f.size();
        body.reserve(size);
        body += "v=1&tid=";
        appendFormEncoded(body, fields[0]);
        body += mUaClientPart;
        appendFormEncoded(body, fields[1]);
        body += "&av=";
        appendFormEncoded(body, fields[2]);
        body += "&ec=";
        appendFormEncoded(body, fields[3]);
        body += "&ea=";
        appendFormEncoded(body, fields[4]);
        body += "&el=";
        appendFormEncoded(body, fields[5]);
        // The dimension is a ready-made run of parameters, so unlike the other fields it keeps its
        // '&' and '='.
        appendFragment(body, fields[6]);
    } catch (...) {
        return InternalError;
    }
    // Checked only after building, because the refusal is recorded with the full body.
    if (!mUa.usable) {
        Delivery::refused(Sink::Ua, mUa.url, body, mUa.refusal);
        return NoEndpoint;
    }
    std::unique_ptr<Delivery> delivery;
    std::optional<Request> request;
    try {
        // The null is the spool: unlike the other two sinks, this one passes none.
        delivery = std::make_unique<Delivery>(
            Delivery::Call {Sink::Ua, mSerial, mUa.url, body, body, nullptr, mProduct});
        Request::Parts parts;
        parts.sink = Sink::Ua;
        parts.endpoint = mUa.url;
        parts.body = body;
        request.emplace(parts);
    } catch (...) {
        return InternalError;
    }
    return post(mUa, *delivery, *request);
}

// The document is sent byte for byte as given; its key and the two ids travel beside it in the
// request's parts.
int TransportObject::sendBigData(const char *json)
{
    if (!mCurlReady)
        return InternalError;
    const std::string_view body = text(json);
    if (!mBigData.usable) {
        Delivery::refused(Sink::BigData, mBigData.url, body, mBigData.refusal);
        return NoEndpoint;
    }
    // Only the bookkeeping may throw; the transfer, a cancellation point,
    // stays outside the handler.
    std::unique_ptr<Delivery> delivery;
    std::optional<Request> request;
    try {
        // Made before the request, which needs the key that the delivery holds.
        delivery = std::make_unique<Delivery>(
            Delivery::Call {Sink::BigData, mSerial, mBigData.url, body, body, mSpool, mProduct});
        Request::Parts parts;
        parts.endpoint = mBigData.url;
        parts.body = body;
        parts.key = delivery->key();
        parts.installationId = mClientId;
        parts.runId = runId();
        request.emplace(parts);
    } catch (...) {
        return InternalError;
    }
    return post(mBigData, *delivery, *request);
}

int TransportObject::sendGa4Hit(const char *query)
{
    if (!mCurlReady)
        return InternalError;
    const std::string_view raw = text(query);
    if (!mGa4.usable) {
        Delivery::refused(Sink::Ga4, mGa4.url, raw, mGa4.refusal);
        return NoEndpoint;
    }
    // Declared first and so destroyed last: the request and the delivery are made from this text.
    std::string params;
    std::optional<Request> request;
    std::unique_ptr<Delivery> delivery;
    try {
        // Taken after the endpoint check, so a refused hit uses up no sequence number.
        const Ga4Session::Hit hit = Ga4Session::instance().nextHit();
        params.reserve(mGa4Query.size() + 48 + raw.size() * 3);
        params += mGa4Query;
        params += "&_s=";
        appendNumber(params, hit.sequence);
        params += "&seg=1&_et=";
        appendNumber(params, static_cast<unsigned long long>(hit.engagementMs));
        appendFragment(params, raw);
        Request::Parts parts;
        parts.sink = Sink::Ga4;
        parts.endpoint = mGa4.url;
        parts.query = params;
        // Made before the delivery here, the reverse of sendBigData(), because the delivery
        // records the query as it stands in the final URL.
        request.emplace(parts);
        const std::string_view whole(request->url());
        const size_t question = whole.find('?');
        const std::string_view afterQuestion
            = whole.substr(question == std::string_view::npos ? whole.size() : question + 1);
        // A replay goes to the endpoint as then configured, with this query.
        delivery = std::make_unique<Delivery>(
            Delivery::Call {Sink::Ga4, mSerial, mGa4.url, params, afterQuestion, mSpool, mProduct});
    } catch (...) {
        return InternalError;
    }
    return post(mGa4, *delivery, *request);
}

} // namespace brevant
