#include "spooldirectory.h"

#include "auditlog.h"
#include "fdio.h"
#include "randomsource.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevant {

namespace {

// A writer lists the folder again after this long, or when what it knows
// says the bounds are near.
constexpr int64_t kListingRefreshMs = 10000;
// Caps what read() will load into memory; a larger file is treated like one that does not decode.
constexpr size_t kMaxFileBytes = 11 * 1024 * 1024;

std::atomic<SpoolDirectory::SyncObserver> gSyncObserver {nullptr};

bool syncFd(int fd, const std::string &path)
{
    if (const SpoolDirectory::SyncObserver observer = gSyncObserver.load(std::memory_order_acquire))
        observer(path);
    return ::fsync(fd) == 0;
}

// A file's name lasts a power loss only once its folder is synced.
bool syncFolder(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncFd(fd, path);
    ::close(fd);
    return ok;
}

// 0 once from is at to, EEXIST when to is taken, another errno otherwise.
// A file system without RENAME_NOREPLACE gets a link, which fails the same
// way; one without links either gets the plain rename.
int renameNoReplace(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool makeDirectories(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) == 0) {
            // A folder made now is kept only once its parent is synced.
            syncFolder(part.substr(0, std::max<size_t>(part.rfind('/'), 1)));
        } else if (errno != EEXIST) {
            return false;
        }
        if (at == std::string::npos)
            return true;
    }
}

enum class LockState { Held, Free, Unknown };

// Whether the claimant of a locked claim still holds its file. Opened without
// blocking: whatever took the file's name, a FIFO included, never stops us.
LockState claimLock(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return LockState::Unknown;
    LockState state = LockState::Unknown;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
            state = LockState::Free; // closing lets it go again
        else if (errno == EWOULDBLOCK)
            state = LockState::Held;
    }
    ::close(fd);
    return state;
}

bool isRegularFile(const std::string &path, unsigned char type)
{
    if (type == DT_REG)
        return true;
    if (type != DT_UNKNOWN)
        return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// Wall time rather than a steady clock, because claim times stand in file names and are compared
// by other processes and after a restart.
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
    // A random tag of the process (splitmix64 of its seed).
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    static const char hex[] = "0123456789abcdef";
    mRunTag.assign(16, '0');
    for (int i = 0; i < 16; ++i)
        mRunTag[static_cast<size_t>(i)] = hex[(z >> (60 - 4 * i)) & 0xf];
}

SpoolDirectory::~SpoolDirectory()
{
    for (const auto &held : mHeld)
        ::close(held.second);
}

namespace {

// The mutex guards only the map; each folder has its own. Where both are held, this one is taken
// first.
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

// The key is the path's exact text, so two spellings of one folder give two instances with
// separate counts. The map keeps its own reference, so an instance outlives its users.
std::shared_ptr<SpoolDirectory> SpoolDirectory::forPath(const std::string &path)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<SpoolDirectory> &slot = r.known[path];
    if (!slot)
        slot = std::make_shared<SpoolDirectory>(path);
    return slot;
}

// Holding the registry's lock until the matching unlock keeps the map unchanged, so
// unlockAllAfterFork releases exactly the folders locked here. Parent and child each have to call
// it, as each has its own copy of the locked mutexes.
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

void SpoolDirectory::forgetClaimsInChild()
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (auto &known : r.known) {
        SpoolDirectory &dir = *known.second;
        const std::lock_guard<std::mutex> dirLock(dir.mMutex);
        // Closing the child's copy leaves the parent's lock as it is.
        for (const auto &held : dir.mHeld)
            ::close(held.second);
        dir.mHeld.clear();
    }
}

void SpoolDirectory::setSyncObserver(SyncObserver observer)
{
    gSyncObserver.store(observer, std::memory_order_release);
}

bool SpoolDirectory::processAlive(long pid)
{
    // To kill(), zero or a negative number means a process group, not one process.
    if (pid <= 0)
        return false;
    // EPERM means that the process exists but belongs to another user, so it counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The caller holds mMutex. A success is remembered, and the folder is checked again only after a
// failed open or opendir has reset mPrepared.
bool SpoolDirectory::prepare()
{
    if (mPrepared)
        return true;
    if (!makeDirectories(mPath))
        return false;
    // lstat does not follow a symbolic link, so a link in place of the folder is refused. Of the
    // modes, 0755 passes and 0775 does not, as 022 covers writing by group and others.
    struct stat st;
    // A folder that others may write to could be fed entries that we would
    // then send in the user's name: it is not used.
    if (::lstat(mPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 022) != 0)
        return false;
    mPrepared = true;
    return true;
}

std::string SpoolDirectory::uniquePart(const std::string &runId)
{
    // A counter first, so that one writer's entries of one millisecond keep
    // their order; the tag of the process last.
    return writerUniquePart(++mUniqueCounter, runId, mRunTag);
}

bool SpoolDirectory::writtenHere(const EntryName &entry) const
{
    const std::string_view u = writerUnique(entry);
    return u.size() > mRunTag.size()
        && u.compare(u.size() - mRunTag.size(), mRunTag.size(), mRunTag) == 0;
}

bool SpoolDirectory::hold(const std::string &name, int fd)
{
    try {
        mHeld[name] = fd;
        return true;
    } catch (...) {
        return false;
    }
}

// After the claim's name has gone or changed: its lock is no longer needed
// to tell that it is held.
void SpoolDirectory::letGo(const std::string &name)
{
    const auto held = mHeld.find(name);
    if (held == mHeld.end())
        return;
    ::close(held->second);
    mHeld.erase(held);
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

    std::string unique = uniquePart(entry.runId);
    auto nameFor = [&](const std::string &part) {
        return readyName(entry.firstAttemptMs, bytes.size(), endpointHash(entry.endpoint), part,
                         entry.sink, entry.product);
    };
    std::string ready = nameFor(unique);
    // An entry appears whole, by its rename; a claim appears locked, so that
    // no one ever finds it without its claimant's lock.
    const std::string path = filePath(std::string(temporaryPrefix()) + unique);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // The folder may have been removed under us: made again next time.
        mPrepared = false;
        mDroppedFull.fetch_add(1, std::memory_order_relaxed);
        return Kept::DroppedFull;
    }
    // A file system without locks gets a claim told by its pid.
    const bool locked = claimed && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    std::string final = claimed ? claimName(ready, ::getpid(), now, locked) : ready;
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && syncFd(fd, path);
    if (!claimed)
        ok = ::close(fd) == 0 && ok;
    bool renamed = false;
    // Never over another entry: a forked child carries on with its parent's
    // run and counter, so the next unique part is taken until one is free.
    for (int attempt = 0; ok && !renamed && attempt < 8; ++attempt) {
        if (attempt > 0) {
            unique = uniquePart(entry.runId);
            ready = nameFor(unique);
            final = claimed ? claimName(ready, ::getpid(), now, locked) : ready;
        }
        const int moved = renameNoReplace(path, filePath(final));
        renamed = moved == 0;
        if (moved != EEXIST)
            break;
    }
    ok = ok && renamed;
    ok = ok && (!claimed || hold(final, fd));
    if (!ok) {
        ::unlink(renamed ? filePath(final).c_str() : path.c_str());
        if (claimed)
            ::close(fd);
        mDroppedFull.fetch_add(1, std::memory_order_relaxed);
        return Kept::DroppedFull;
    }
    // The file is whole; a folder that cannot be synced still holds it, so
    // it is kept whatever the answer.
    syncFolder(mPath);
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
    const std::lock_guard<std::mutex> lock(mMutex);
    // Only its claimant gives a claim back (a forked child holds none).
    if (mHeld.find(claimed) == mHeld.end())
        return false;
    const bool ok = ::rename(filePath(claimed).c_str(), filePath(parsed->ready).c_str()) == 0;
    // A claim that could not be given back stays held while this process
    // lives, rather than be found free and replayed at once, again and again.
    if (ok || errno == ENOENT)
        letGo(claimed);
    return ok;
}

bool SpoolDirectory::remove(const std::string &name)
{
    const auto parsed = parseEntryName(name);
    const std::lock_guard<std::mutex> lock(mMutex);
    if (parsed && parsed->claimed && mHeld.find(name) == mHeld.end())
        return false; // another process's claim, or the parent's in a forked child
    const bool ok = ::unlink(filePath(name).c_str()) == 0;
    if (ok || errno == ENOENT)
        letGo(name);
    if (!ok)
        return false;
    if (mKnownCount > 0)
        --mKnownCount;
    if (parsed)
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
        // A FIFO, a folder or a link under an entry's name is not ours: left
        // alone, and never opened.
        if (!isRegularFile(filePath(name), d->d_type))
            continue;
        auto parsed = parseEntryName(name);
        if (!parsed) {
            if (looksLikeEntry(name) && ::unlink(filePath(name).c_str()) == 0)
                mRemovedBroken.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (parsed->claimed) {
            if (claimantGone(name, *parsed, nowMs)) {
                if (::rename(filePath(name).c_str(), filePath(parsed->ready).c_str()) != 0)
                    continue; // another process gave it back or took it first
                parsed->claimed = false;
                parsed->locked = false;
                parsed->pid = 0;
                parsed->claimMs = 0;
            }
        }
        entries.push_back(std::move(*parsed));
    }
    ::closedir(dir);
    sortOldestFirst(entries);

    const auto nameOf = [](const EntryName &e) {
        return e.claimed ? claimName(e.ready, e.pid, e.claimMs, e.locked) : e.ready;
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

bool SpoolDirectory::claimantGone(const std::string &name, const EntryName &entry,
                                  int64_t nowMs) const
{
    if (mHeld.find(name) != mHeld.end())
        return false;
    if (entry.locked) {
        const LockState state = claimLock(filePath(name));
        if (state != LockState::Unknown)
            return state == LockState::Free;
    }
    // A claim without a lock (an earlier version's, or one on a file system
    // without locks). Every claim of this process is held above: one under
    // our pid is an earlier run's whose pid we got again (a PID namespace).
    if (entry.pid == static_cast<long>(::getpid()))
        return true;
    return !processAlive(entry.pid) || nowMs - entry.claimMs > mLimits.staleClaimMs;
}

std::string SpoolDirectory::claim(const EntryName &entry, int64_t nowMs)
{
    const std::string ready = filePath(entry.ready);
    // Locked before the claim's name appears. Read-write: a lock emulated
    // over NFS takes a file open for writing.
    const int fd = ::open(ready.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK) {
        ::close(fd); // another process takes it right now
        return {};
    }
    const std::string name = claimName(entry.ready, ::getpid(), nowMs, locked);
    const std::lock_guard<std::mutex> lock(mMutex);
    if (::rename(ready.c_str(), filePath(name).c_str()) != 0) {
        ::close(fd);
        return {};
    }
    if (!hold(name, fd)) {
        ::rename(filePath(name).c_str(), ready.c_str());
        ::close(fd);
        return {};
    }
    return name;
}

std::optional<SpoolEntry> SpoolDirectory::read(const std::string &name)
{
    const std::string path = filePath(name);
    // Without blocking: a FIFO under the name must not hold the thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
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
    if (entry) {
        if (const auto parsed = parseEntryName(name))
            entry->runId = parsed->runId;
    }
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
    const int64_t now = nowWallMs();
    // Temporary files are left alone: this process writes none while it
    // holds the lock, and another writer's may be of another product.
    while (const dirent *d = ::readdir(dir)) {
        const auto parsed = parseEntryName(d->d_name);
        if (!parsed || parsed->product != product)
            continue;
        // Another running process is sending it: its outcome is that process's.
        if (parsed->claimed && mHeld.find(d->d_name) == mHeld.end()
            && !claimantGone(d->d_name, *parsed, now))
            continue;
        if (::unlink(filePath(d->d_name).c_str()) == 0) {
            letGo(d->d_name);
            if (mKnownCount > 0)
                --mKnownCount;
            mKnownBytes -= std::min<uint64_t>(mKnownBytes, parsed->size);
        }
    }
    ::closedir(dir);
}

} // namespace brevant
