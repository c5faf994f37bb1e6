// What became of one request, told apart the way the spool, the audit log and
// the debug line need it. Pure: nothing here touches the network.
#ifndef BREVANT_OUTCOME_H
#define BREVANT_OUTCOME_H

#include <curl/curl.h>

namespace brevant {

enum class Sink { Ua, Ga4, BigData };

enum class Failure {
    None, // an HTTP answer came (its status says the rest)
    Dns,
    Connect,
    Timeout,
    Closed, // the connection ended without a (whole) answer
    TlsUntrusted,
    Tls,
    PlainHttpRefused,
    EndpointDisabled,
    Other, // no memory, a URL libcurl refused, an answer too large
};

struct Outcome
{
    long status = 0; // the HTTP status when failure is None
    Failure failure = Failure::None;

    bool sent() const { return failure == Failure::None && status >= 200 && status <= 299; }
};

const char *sinkName(Sink sink);
const char *failureName(Failure failure);

Failure classifyCurlError(CURLcode code);

// Whether a later attempt may succeed: no connection, a timeout, a connection
// closed unanswered, 408, 429 and 5xx. Certificates, refused endpoints and
// other answers stay as they are.
bool isPassingFailure(const Outcome &outcome);
// UA hits are never kept: their sink no longer processes them.
bool isSpooled(Sink sink, const Outcome &outcome);

} // namespace brevant

#endif // BREVANT_OUTCOME_H
