// Bytes from the operating system's cryptographic random source.
#ifndef BREVANT_RANDOMSOURCE_H
#define BREVANT_RANDOMSOURCE_H

#include <cstddef>

namespace brevant {

// Fills the whole buffer; false only when no good source answered.
bool fillRandom(void *buffer, size_t length);

} // namespace brevant

#endif // BREVANT_RANDOMSOURCE_H
