#include "clientid.h"

#include "fdio.h"
#include "randomsource.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevant {

namespace {

const char kSubdirectory[] = "brevant";
const char kFileName[] = "client-id";

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string homeDirectory()
{
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    struct passwd pwd;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pwd, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// The configuration folder (the user's, or ~/.config) is made private when we
// make it and left as it is otherwise; our own folder is kept private.
bool ensureDirectory(const std::string &path, bool ours)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    struct stat st;
    if (errno != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Made under a lax umask, or by hand: private again where it is ours.
    if (ours && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        ::chmod(path.c_str(), 0700);
    return true;
}

std::string readId(const std::string &path)
{
    // Non-blocking: a FIFO in the file's place must not hold the open; it is
    // then refused below as anything else that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {};
    char buffer[64];
    size_t size = 0;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A file of ours that others may read (written under a lax umask)
        // becomes private again.
        if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
            ::fchmod(fd, st.st_mode & 0700);
        while (size < sizeof(buffer)) {
            const ssize_t n = ::read(fd, buffer + size, sizeof(buffer) - size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            size += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    std::string_view text(buffer, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    if (!isUuid(text))
        return {};
    std::string id(text);
    for (char &c : id) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return id;
}

// A reader never sees a half-written file: the id goes to a private temporary
// file that is then renamed over the final name.
bool storeId(const std::string &dir, const std::string &path, const std::string &id)
{
    std::string temp = dir + "/.client-id.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string line = id + '\n';
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, line.data(), line.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

std::mutex &fileMutex()
{
    static std::mutex mutex;
    return mutex;
}

struct Cache
{
    std::mutex mutex;
    std::map<std::string, std::string> ids; // by configuration folder
};

Cache &cache()
{
    // Never destroyed: an object may still be made while the process's exit runs.
    static Cache *const c = new Cache;
    return *c;
}

} // namespace

bool isUuid(std::string_view text)
{
    if (text.size() != kUuidLength)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i]))
            return false;
    }
    return true;
}

std::string newUuidV4()
{
    unsigned char bytes[16];
    if (!fillRandom(bytes, sizeof(bytes))) {
        // Without the system source, the standard library's device is the next best.
        std::random_device device;
        for (unsigned char &b : bytes)
            b = static_cast<unsigned char>(device());
    }
    return formatUuidV4(bytes);
}

std::string configDirectory()
{
#if defined(__APPLE__)
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + "/Library/Application Support";
#else
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return xdg;
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + "/.config";
#endif
}

std::string loadOrCreateClientId(const std::string &configDir)
{
    if (configDir.empty())
        return {};
    const std::string dir = configDir + '/' + kSubdirectory;
    const std::string path = dir + '/' + kFileName;

    const std::lock_guard<std::mutex> lock(fileMutex());
    std::string id = readId(path);
    if (!id.empty()) {
        ensureDirectory(dir, true);
        return id;
    }
    if (!ensureDirectory(configDir, false) || !ensureDirectory(dir, true))
        return {};
    id = newUuidV4();
    return storeId(dir, path, id) ? id : std::string();
}

std::string clientId()
{
    // Read once per folder and process: every object of the run after the
    // first finds it here.
    Cache &c = cache();
    const std::string dir = configDirectory();
    {
        const std::lock_guard<std::mutex> lock(c.mutex);
        const auto it = c.ids.find(dir);
        if (it != c.ids.end())
            return it->second;
    }
    std::string id = loadOrCreateClientId(dir);
    if (!id.empty()) {
        const std::lock_guard<std::mutex> lock(c.mutex);
        return c.ids.emplace(dir, id).first->second;
    }
    // Kept in a plain array: no destructor of this library runs at unload.
    static char processId[kUuidLength + 1];
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string fresh = newUuidV4();
        std::memcpy(processId, fresh.c_str(), kUuidLength + 1);
    });
    return processId;
}

// Neither lock is taken while the other is held: any order will do.
void lockClientIdForFork()
{
    fileMutex().lock();
    cache().mutex.lock();
}

void unlockClientIdAfterFork()
{
    cache().mutex.unlock();
    fileMutex().unlock();
}

} // namespace brevant
