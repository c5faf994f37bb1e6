#include "spooldirectory.h"

#include "auditlog.h"
#include "randomsource.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevant {

namespace {

// A writer lists the folder again after this long, or when what it knows
// says the bounds are near.
constexpr int64_t kListingRefreshMs = 10000;
constexpr size_t kMaxFileBytes = 11 * 1024 * 1024;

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

bool makeDirectories(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

// Ends like an entry of ours: such a file that does not parse is broken and
// goes; anything else in the folder is not ours and is left alone.
bool looksLikeEntry(const std::string &name)
{
    const auto endsWith = [&](const char *suffix) {
        const std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    return endsWith(".bigdata") || endsWith(".ga4") || name.find(".bigdata~") != std::string::npos
        || name.find(".ga4~") != std::string::npos;
}

int64_t nowWallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

SpoolDirectory::SpoolDirectory(std::string path, SpoolLimits limits)
    : mPath(std::move(path))
    , mLimits(limits)
{
    uint64_t seed = 0;
    if (!fillRandom(&seed, sizeof(seed)))
        seed = static_cast<uint64_t>(nowWallMs()) ^ (static_cast<uint64_t>(::getpid()) << 32);
    mUniqueSeed = seed;
}

namespace {

struct Registry
{
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SpoolDirectory>> known;
};

Registry &registry()
{
    // Never destroyed: a thread may still write while the process exits.
    static Registry *const r = new Registry;
    return *r;
}

} // namespace

std::shared_ptr<SpoolDirectory> SpoolDirectory::forPath(const std::string &path)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<SpoolDirectory> &slot = r.known[path];
    if (!slot)
        slot = std::make_shared<SpoolDirectory>(path);
    return slot;
}

void SpoolDirectory::lockAllForFork()
{
    Registry &r = registry();
    r.mutex.lock();
    for (auto &known : r.known)
        known.second->mMutex.lock();
}

void SpoolDirectory::unlockAllAfterFork()
{
    Registry &r = registry();
    for (auto it = r.known.rbegin(); it != r.known.rend(); ++it)
        it->second->mMutex.unlock();
    r.mutex.unlock();
}

bool SpoolDirectory::processAlive(long pid)
{
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool SpoolDirectory::prepare()
{
    if (mPrepared)
        return true;
    if (!makeDirectories(mPath))
        return false;
    struct stat st;
    // A folder that others may write to could be fed entries that we would
    // then send in the user's name: it is not used.
    if (::lstat(mPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 022) != 0)
        return false;
    mPrepared = true;
    return true;
}

std::string SpoolDirectory::uniquePart()
{
    // A counter first, so that one writer's entries of one millisecond keep
    // their order; then a random tag of the process (splitmix64 of its seed).
    uint64_t z = mUniqueSeed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const uint64_t counter = ++mUniqueCounter;
    static const char hex[] = "0123456789abcdef";
    std::string out(28, '0');
    for (int i = 0; i < 12; ++i)
        out[static_cast<size_t>(i)] = hex[(counter >> (44 - 4 * i)) & 0xf];
    for (int i = 0; i < 16; ++i)
        out[static_cast<size_t>(12 + i)] = hex[(z >> (60 - 4 * i)) & 0xf];
    return out;
}

SpoolDirectory::Kept SpoolDirectory::write(const SpoolEntry &entry, bool claimed, std::string *name)
{
    const std::string bytes = encodeEntry(entry);
    const std::lock_guard<std::mutex> lock(mMutex);
    if (bytes.size() > mLimits.maxBytes || !prepare()) {
        mDroppedFull.fetch_add(1, std::memory_order_relaxed);
        return Kept::DroppedFull;
    }
    const int64_t now = nowWallMs();
    if (now - mLastListingMs > kListingRefreshMs || mKnownCount + 1 > mLimits.maxEntries
        || mKnownBytes + bytes.size() > mLimits.maxBytes)
        tidyLocked(now, bytes.size());

    const std::string unique = uniquePart();
    const std::string ready
        = readyName(entry.firstAttemptMs, bytes.size(), endpointHash(entry.endpoint), unique,
                    entry.sink, entry.product);
    const std::string final = claimed ? claimName(ready, ::getpid(), now) : ready;
    // A claim is read by no one while this process lives, and one that a
    // crash leaves torn fails its length and sum and goes: it needs no
    // temporary name, and so no rename. An entry ready for replay appears
    // whole, by its rename.
    const std::string path = filePath(claimed ? final : std::string(temporaryPrefix()) + unique);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // The folder may have been removed under us: made again next time.
        mPrepared = false;
        mDroppedFull.fetch_add(1, std::memory_order_relaxed);
        return Kept::DroppedFull;
    }
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && (claimed || ::rename(path.c_str(), filePath(final).c_str()) == 0);
    if (!ok) {
        ::unlink(path.c_str());
        mDroppedFull.fetch_add(1, std::memory_order_relaxed);
        return Kept::DroppedFull;
    }
    ++mKnownCount;
    mKnownBytes += bytes.size();
    if (name)
        *name = final;
    return Kept::Spooled;
}

bool SpoolDirectory::release(const std::string &claimed)
{
    const auto parsed = parseEntryName(claimed);
    if (!parsed || !parsed->claimed)
        return false;
    return ::rename(filePath(claimed).c_str(), filePath(parsed->ready).c_str()) == 0;
}

bool SpoolDirectory::remove(const std::string &name)
{
    if (::unlink(filePath(name).c_str()) != 0)
        return false;
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mKnownCount > 0)
        --mKnownCount;
    if (const auto parsed = parseEntryName(name))
        mKnownBytes -= std::min<uint64_t>(mKnownBytes, parsed->size);
    return true;
}

std::vector<EntryName> SpoolDirectory::tidy(int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock(mMutex);
    // Looking makes no folder: it is made by the first entry.
    struct stat st;
    if (!mPrepared && ::lstat(mPath.c_str(), &st) != 0)
        return {};
    if (!prepare())
        return {};
    return tidyLocked(nowMs, 0);
}

std::vector<EntryName> SpoolDirectory::tidyLocked(int64_t nowMs, uint64_t incomingBytes)
{
    std::vector<EntryName> entries;
    DIR *dir = ::opendir(mPath.c_str());
    if (!dir) {
        mPrepared = false;
        return entries;
    }
    const long ownPid = ::getpid();
    while (const dirent *d = ::readdir(dir)) {
        const std::string name(d->d_name);
        if (name == "." || name == "..")
            continue;
        if (isTemporaryName(name)) {
            struct stat st;
            if (::lstat(filePath(name).c_str(), &st) == 0
                && nowMs - static_cast<int64_t>(st.st_mtime) * 1000 > mLimits.staleTemporaryMs)
                ::unlink(filePath(name).c_str());
            continue;
        }
        auto parsed = parseEntryName(name);
        if (!parsed) {
            if (looksLikeEntry(name) && ::unlink(filePath(name).c_str()) == 0)
                mRemovedBroken.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (parsed->claimed) {
            const bool gone = parsed->pid != ownPid && !processAlive(parsed->pid);
            if (gone || nowMs - parsed->claimMs > mLimits.staleClaimMs) {
                if (::rename(filePath(name).c_str(), filePath(parsed->ready).c_str()) != 0)
                    continue; // another process gave it back or took it first
                parsed->claimed = false;
                parsed->pid = 0;
                parsed->claimMs = 0;
            }
        }
        entries.push_back(std::move(*parsed));
    }
    ::closedir(dir);
    sortOldestFirst(entries);

    const auto nameOf = [](const EntryName &e) {
        return e.claimed ? claimName(e.ready, e.pid, e.claimMs) : e.ready;
    };
    std::vector<EntryName> kept;
    kept.reserve(entries.size());
    uint64_t expired = 0;
    for (EntryName &e : entries) {
        if (isExpired(e, nowMs, mLimits)) {
            if (::unlink(filePath(nameOf(e)).c_str()) == 0)
                ++expired;
            continue;
        }
        kept.push_back(std::move(e));
    }
    const std::vector<size_t> over = entriesOverBounds(kept, incomingBytes, mLimits);
    uint64_t dropped = 0;
    for (const size_t i : over) {
        if (::unlink(filePath(nameOf(kept[i])).c_str()) == 0)
            ++dropped;
    }
    mExpired.fetch_add(expired, std::memory_order_relaxed);
    mDroppedFull.fetch_add(dropped, std::memory_order_relaxed);
    debugSpoolDrop(expired, "expired");
    debugSpoolDrop(dropped, "full");
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(over.size()));

    mLastListingMs = nowMs;
    mKnownCount = kept.size();
    mKnownBytes = 0;
    for (const EntryName &e : kept)
        mKnownBytes += e.size;
    return kept;
}

std::string SpoolDirectory::claim(const EntryName &entry, int64_t nowMs)
{
    const std::string name = claimName(entry.ready, ::getpid(), nowMs);
    if (::rename(filePath(entry.ready).c_str(), filePath(name).c_str()) != 0)
        return {};
    return name;
}

std::optional<SpoolEntry> SpoolDirectory::read(const std::string &name)
{
    const std::string path = filePath(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
        && static_cast<uint64_t>(st.st_size) <= kMaxFileBytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    std::optional<SpoolEntry> entry;
    if (ok)
        entry = decodeEntry(bytes);
    if (!entry && remove(name))
        mRemovedBroken.fetch_add(1, std::memory_order_relaxed);
    return entry;
}

void SpoolDirectory::clear(uint32_t product)
{
    const std::lock_guard<std::mutex> lock(mMutex);
    DIR *dir = ::opendir(mPath.c_str());
    if (!dir)
        return;
    const long ownPid = ::getpid();
    // Temporary files are left alone: this process writes none while it
    // holds the lock, and another writer's may be of another product.
    while (const dirent *d = ::readdir(dir)) {
        const auto parsed = parseEntryName(d->d_name);
        if (!parsed || parsed->product != product)
            continue;
        // Another running process is sending it: its outcome is that process's.
        if (parsed->claimed && parsed->pid != ownPid && processAlive(parsed->pid))
            continue;
        if (::unlink(filePath(d->d_name).c_str()) == 0) {
            if (mKnownCount > 0)
                --mKnownCount;
            mKnownBytes -= std::min<uint64_t>(mKnownBytes, parsed->size);
        }
    }
    ::closedir(dir);
}

} // namespace brevant
