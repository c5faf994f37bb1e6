#include "randomsource.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace brevant {

namespace {

bool fillFromDevice(unsigned char *out, size_t length)
{
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == length;
}

} // namespace

bool fillRandom(void *buffer, size_t length)
{
    auto *out = static_cast<unsigned char *>(buffer);
#if defined(__APPLE__)
    arc4random_buf(out, length);
    return true;
#else
#if defined(__linux__)
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // ENOSYS on old kernels: fall back to the device
        }
        done += static_cast<size_t>(n);
    }
    if (done == length)
        return true;
#endif
    return fillFromDevice(out, length);
#endif
}

} // namespace brevant
