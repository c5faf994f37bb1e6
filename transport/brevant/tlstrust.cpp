#include "tlstrust.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevant {

namespace {

// Far above any real bundle (the system's is a few hundred KiB).
constexpr off_t kMaxBundleSize = 8 * 1024 * 1024;

bool appendFile(std::string &out, const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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

} // namespace

std::string combinedCaBundle(CURL *probe, const std::string &extraFile)
{
    std::string extra;
    if (extraFile.empty() || !appendFile(extra, extraFile.c_str())
        || extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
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
