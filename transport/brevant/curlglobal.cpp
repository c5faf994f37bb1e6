#include "curlglobal.h"

#include "exitguard.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(BREVANT_WITH_OPENSSL)
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#endif

namespace brevant {

namespace {

#if defined(BREVANT_WITH_OPENSSL)
// "OpenSSL/3.0.19" from the build's OpenSSL 3: the same major version, so the
// SSL_CTX libcurl hands out is the one our headers describe.
bool isOurOpenSsl(const char *version)
{
    if (!version || std::strncmp(version, "OpenSSL/", 8) != 0)
        return false;
    const char *number = version + 8;
    const unsigned long major = OPENSSL_VERSION_NUMBER >> 28;
    return number[0] >= '0' && number[0] <= '9'
        && static_cast<unsigned long>(std::strtoul(number, nullptr, 10)) == major;
}
#endif

CurlRuntime inspect()
{
    CurlRuntime runtime;
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    if (!info)
        return runtime;
#if defined(BREVANT_WITH_OPENSSL)
    runtime.openSsl = isOurOpenSsl(info->ssl_version);
#endif
    // libcurl passes MSG_NOSIGNAL to every send() of its own, so plain HTTP
    // never raises SIGPIPE. Its OpenSSL back-end writes TLS records through a
    // BIO of libcurl's into that same send() since the connection filters of
    // 7.88 (seen with strace on 7.88.1: every record, close_notify included,
    // leaves by sendto(..., MSG_NOSIGNAL)); before, OpenSSL wrote to the
    // socket itself with write(), which raises SIGPIPE on a connection the
    // peer has closed. Older versions and other back-ends keep the guard.
    runtime.tlsMayRaiseSigpipe = !(runtime.openSsl && info->version_num >= 0x075800);
    return runtime;
}

} // namespace

const CurlRuntime &ensureCurlGlobal()
{
    static std::once_flag once;
    static CurlRuntime runtime;
    std::call_once(once, [] {
#if defined(BREVANT_WITH_OPENSSL) && defined(OPENSSL_INIT_NO_ATEXIT)
        // OpenSSL frees its state in an exit handler of its own, under the
        // feet of worker threads still in a transfer. Asked first, it keeps
        // its state to the end (the first initialisation decides). Where the
        // host set OpenSSL up before us, the exit guard below runs before
        // its handler instead.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
#endif
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return;
        runtime = inspect();
        runtime.ready = true;
        installExitGuard();
    });
    return runtime;
}

} // namespace brevant
