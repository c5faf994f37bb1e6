// Bytes from the operating system's cryptographic random source.
#ifndef BREVANT_RANDOMSOURCE_H
#define BREVANT_RANDOMSOURCE_H

#include <cstddef>

namespace brevant {

// Fills the whole buffer; false only when no good source answered.
bool fillRandom(void *buffer, size_t length);

// Fills the buffer from a generator of the calling thread, seeded from the
// system's source once per thread and process (again in a forked child):
// unique keys without a system call each.
void fillFastRandom(void *buffer, size_t length);

// This run's id (Run-Id): a random version 4 UUID made when the library is
// loaded. A forked child is a run of its own and gets a new one.
const char *runId();

} // namespace brevant

#endif // BREVANT_RANDOMSOURCE_H
