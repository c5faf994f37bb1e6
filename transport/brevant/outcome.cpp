/*
 * Sorts the result of a libcurl request into a few kinds of failure and decides whether the
 * request is worth keeping for another attempt. classifyCurlError finds the kind from curl's code;
 * the caller joins it with the HTTP status in an Outcome, which isPassingFailure judges and
 * isSpooled then narrows by sink. Nothing here keeps state, so threads may call it without a lock.
 */
#include "outcome.h"

namespace brevant {

const char *sinkName(Sink sink)
{
    switch (sink) {
    case Sink::Ua:
        return "ua";
    case Sink::Ga4:
        return "ga4";
    case Sink::BigData:
        return "bigdata";
    }
    // Reached only by a value outside the enum; with no default above, compilers can warn about a
    // missed enumerator.
    return "bigdata";
}

const char *failureName(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return "none";
    case Failure::Dns:
        return "dns";
    case Failure::Connect:
        return "connect";
    case Failure::Timeout:
        return "timeout";
    case Failure::Closed:
        return "closed";
    case Failure::TlsUntrusted:
        return "tls-untrusted";
    case Failure::Tls:
        return "tls";
    case Failure::PlainHttpRefused:
        return "plain-http-refused";
    case Failure::EndpointDisabled:
        return "endpoint-disabled";
    case Failure::Other:
        return "other";
    }
    return "other";
}

Failure classifyCurlError(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return Failure::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Failure::Dns;
    case CURLE_COULDNT_CONNECT:
        return Failure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::Timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
        return Failure::Closed;
    case CURLE_PEER_FAILED_VERIFICATION:
        return Failure::TlsUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return Failure::Tls;
    // Includes CURLE_WRITE_ERROR, which curl reports when a write callback stops the transfer.
    default:
        return Failure::Other;
    }
}

bool isPassingFailure(const Outcome &outcome)
{
    switch (outcome.failure) {
    case Failure::None:
        // An answer came, so its status decides: 429 and 503 pass, 200 and 404 do not.
        return outcome.status == 408 || outcome.status == 429
            || (outcome.status >= 500 && outcome.status <= 599);
    case Failure::Dns:
    case Failure::Connect:
    case Failure::Timeout:
    case Failure::Closed:
        return true;
    // Other ends here too, so a caller that wants to keep such a request must test for it
    // separately.
    default:
        return false;
    }
}

bool isSpooled(Sink sink, const Outcome &outcome)
{
    return sink != Sink::Ua && isPassingFailure(outcome);
}

} // namespace brevant
