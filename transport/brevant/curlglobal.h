// libcurl's process-wide set-up, and what the libcurl in use can do.
#ifndef BREVANT_CURLGLOBAL_H
#define BREVANT_CURLGLOBAL_H

namespace brevant {

struct CurlRuntime
{
    bool ready = false; // curl_global_init succeeded
    // The TLS back-end is the OpenSSL this library was built against, so an
    // SSL_CTX callback may use its API.
    bool openSsl = false;
    // Writes of a TLS connection may raise SIGPIPE in the calling thread
    // (the back-end writes to the socket without MSG_NOSIGNAL).
    bool tlsMayRaiseSigpipe = true;
};

// curl_global_init, once per process, from any thread. Its counterpart is never
// called: another thread may still be in a transfer when the host lets go of
// the library, and the process's exit releases everything anyway. Before it,
// OpenSSL is told not to free its state at exit; after it, the exit guard is
// installed.
const CurlRuntime &ensureCurlGlobal();

} // namespace brevant

#endif // BREVANT_CURLGLOBAL_H
