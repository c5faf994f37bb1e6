// The text form of the library's UUIDs. Pure.
#ifndef BREVANT_UUID_H
#define BREVANT_UUID_H

#include <cstddef>
#include <string>

namespace brevant {

constexpr size_t kUuidLength = 36;

// Lower-case 8-4-4-4-12 form of a version 4, variant 1 UUID made of these bytes.
std::string formatUuidV4(const unsigned char (&bytes)[16]);
// The same into a buffer of its own, without allocating (a fork handler's).
void formatUuidV4(const unsigned char (&bytes)[16], char (&out)[kUuidLength + 1]);

} // namespace brevant

#endif // BREVANT_UUID_H
