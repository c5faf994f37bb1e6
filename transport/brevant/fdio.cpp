/*
 * Loops over write(2), moving past what each call took; a size of 0 returns true without touching
 * the descriptor.
 */
#include "fdio.h"

#include <cerrno>

#include <unistd.h>

namespace brevant {

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace brevant
