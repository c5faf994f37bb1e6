// The anonymous client id: a random UUID made once per user and kept in the
// library's own file, never derived from anything the host reports.
#ifndef BREVANT_CLIENTID_H
#define BREVANT_CLIENTID_H

#include "uuid.h"

#include <string>
#include <string_view>

namespace brevant {

// Any UUID in the 8-4-4-4-12 hex form, either case.
bool isUuid(std::string_view text);
// A fresh version 4 UUID from the system's random source.
std::string newUuidV4();

// Where the id file lives: $XDG_CONFIG_HOME or ~/.config on Linux,
// ~/Library/Application Support on macOS; empty when there is no home.
std::string configDirectory();

// The id kept in <configDir>/brevant/client-id, created (temp file and rename,
// mode 0600) when missing, unreadable or not a regular file; empty when it
// cannot be stored. A kept file and our folder are made private (0600, 0700).
std::string loadOrCreateClientId(const std::string &configDir);

// The user's id, read once per configuration folder and process, or one id
// for the whole process where none can be stored.
std::string clientId();

// Around fork(), as the spool's folders.
void lockClientIdForFork();
void unlockClientIdAfterFork();

} // namespace brevant

#endif // BREVANT_CLIENTID_H
