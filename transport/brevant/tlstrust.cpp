#include "tlstrust.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(BREVANT_WITH_OPENSSL)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#endif

namespace brevant {

namespace {

// Far above any real bundle (the system's is a few hundred KiB).
constexpr off_t kMaxBundleSize = 8 * 1024 * 1024;

const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";

// Non-blocking: a FIFO in the file's place must not hold the open; it is then
// refused as anything else that is not a regular file.
bool appendFile(std::string &out, const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBundleSize;
    if (ok) {
        const size_t start = out.size();
        out.resize(start + static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < static_cast<size_t>(st.st_size)) {
            const ssize_t n
                = ::read(fd, &out[start + done], static_cast<size_t>(st.st_size) - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        out.resize(start + done);
        ok = done > 0;
    }
    ::close(fd);
    return ok;
}

bool isBase64Text(std::string_view text)
{
    bool any = false;
    for (const char c : text) {
        const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!digit && c != '\n' && c != '\r' && c != ' ' && c != '\t')
            return false;
        any = any || digit;
    }
    return any;
}

// One PEM block, BEGIN to END lines included.
bool isGoodCertificate(std::string_view block)
{
    const std::string_view body = block.substr(
        sizeof(kBegin) - 1, block.size() - (sizeof(kBegin) - 1) - (sizeof(kEnd) - 1));
    if (!isBase64Text(body))
        return false;
#if defined(BREVANT_WITH_OPENSSL)
    BIO *bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio)
        return false;
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) {
        // The thread's error queue is libcurl's too: leave nothing of ours in it.
        ERR_clear_error();
        return false;
    }
    X509_free(certificate);
#endif
    return true;
}

} // namespace

std::string goodCertificates(std::string_view pem)
{
    std::string good;
    size_t from = 0;
    while ((from = pem.find(kBegin, from)) != std::string_view::npos) {
        const size_t end = pem.find(kEnd, from + sizeof(kBegin) - 1);
        if (end == std::string_view::npos)
            break; // a block cut short: nothing after it can be read
        // A BEGIN line inside the block starts the next one: this one is cut short.
        const size_t nextBegin = pem.find(kBegin, from + sizeof(kBegin) - 1);
        if (nextBegin < end) {
            from = nextBegin;
            continue;
        }
        const std::string_view block = pem.substr(from, end + sizeof(kEnd) - 1 - from);
        if (block.size() < 1024 * 1024 && isGoodCertificate(block)) {
            good.append(block.data(), block.size());
            good += '\n';
        }
        from = end + sizeof(kEnd) - 1;
    }
    return good;
}

std::string combinedCaBundle(CURL *probe, const std::string &extraFile)
{
    std::string file;
    if (extraFile.empty() || !appendFile(file, extraFile.c_str()))
        return {};
    // A malformed block would make OpenSSL refuse the whole bundle, the
    // system's certificates with it: only the readable ones are kept.
    const std::string extra = goodCertificates(file);
    if (extra.empty())
        return {};

    std::string bundle;
#if LIBCURL_VERSION_NUM >= 0x075400
    char *defaultFile = nullptr;
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &defaultFile) == CURLE_OK && defaultFile
        && defaultFile[0] != '\0') {
        if (appendFile(bundle, defaultFile))
            bundle += '\n';
    }
#else
    (void)probe;
#endif
    bundle += extra;
    return bundle;
}

} // namespace brevant
