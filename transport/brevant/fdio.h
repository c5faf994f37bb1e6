// Plain file-descriptor writes of the library's own files and lines.
#ifndef BREVANT_FDIO_H
#define BREVANT_FDIO_H

#include <cstddef>

namespace brevant {

// All of it, through interruptions and short writes; false on an error or a
// descriptor that takes nothing.
bool writeAll(int fd, const char *data, size_t size);

} // namespace brevant

#endif // BREVANT_FDIO_H
