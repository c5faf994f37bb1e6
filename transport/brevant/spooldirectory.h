// The spool's folder: entries written whole, claimed by renaming, bounded,
// expired and tidied. Several processes of one user may share the folder;
// every change of an entry is one rename or one unlink, so that two of them
// never both take an entry and a crash never leaves half of one. A claim's
// file stays open and locked while its claimant holds it: the claimant's end
// frees it, whatever process gets its pid next.
#ifndef BREVANT_SPOOLDIRECTORY_H
#define BREVANT_SPOOLDIRECTORY_H

#include "spoolentry.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

class SpoolDirectory
{
public:
    enum class Kept { Spooled, DroppedFull };

    explicit SpoolDirectory(std::string path, SpoolLimits limits = SpoolLimits());
    ~SpoolDirectory();
    SpoolDirectory(const SpoolDirectory &) = delete;
    SpoolDirectory &operator=(const SpoolDirectory &) = delete;

    // One shared instance per folder for the whole process, so that its
    // writers share what they know of its size.
    static std::shared_ptr<SpoolDirectory> forPath(const std::string &path);
    // Around fork(): the forking thread takes every folder's lock, so that
    // the child never finds one held by a thread it does not have.
    static void lockAllForFork();
    static void unlockAllAfterFork();
    // In a forked child: the claims are the parent's, and the child's copies
    // of their files must not keep them held once the parent is gone.
    static void forgetClaimsInChild();

    const std::string &path() const { return mPath; }

    // Writes the entry (temporary file, fsync, rename, fsync of the folder).
    // A claimed entry goes in as held by this process, so that no replay
    // takes it while its caller still tries; `name` gets the file's name.
    Kept write(const SpoolEntry &entry, bool claimed, std::string *name);
    // A claim of this process goes back to be replayed.
    bool release(const std::string &claimed);
    // An entry, or a claim of this process, goes for good.
    bool remove(const std::string &name);

    // Lists the folder and puts it in order: leftover temporary files go,
    // claims whose claimant is gone come back (one without a lock also when
    // very old), expired entries and those over the bounds go (counted);
    // anything but a regular file is passed over. Answers what is left,
    // oldest first.
    std::vector<EntryName> tidy(int64_t nowMs);
    // The claim's name, or empty when another process was faster. The
    // claim is held (its file open and locked) until release() or remove().
    std::string claim(const EntryName &entry, int64_t nowMs);
    // A claimed entry's content; a file that does not decode is removed.
    std::optional<SpoolEntry> read(const std::string &name);
    // The user said no to this product: its entries go, earlier runs' too,
    // but not one that another running process has claimed (it is being
    // sent). Another product's entries stay, and so do those that name no
    // product (written before entries named theirs): one of those may be
    // another product's, and goes at its expiry.
    void clear(uint32_t product);

    // Whether this process wrote the entry (its unique part ends with this
    // run's tag): a GA4 hit belongs to the session of the run that made it.
    bool writtenHere(const EntryName &entry) const;

    uint64_t droppedFull() const { return mDroppedFull.load(std::memory_order_relaxed); }
    uint64_t expired() const { return mExpired.load(std::memory_order_relaxed); }
    uint64_t removedBroken() const { return mRemovedBroken.load(std::memory_order_relaxed); }

    // Whether the process with this id still runs (kill(pid, 0)).
    static bool processAlive(long pid);

    // Tests watch the syncs: called with each path (an entry's file, the
    // folder) just before it is fsync'ed. Null: none.
    using SyncObserver = void (*)(const std::string &path);
    static void setSyncObserver(SyncObserver observer);

private:
    bool prepare();
    std::string filePath(const std::string &name) const { return mPath + '/' + name; }
    std::vector<EntryName> tidyLocked(int64_t nowMs, uint64_t incomingBytes);
    bool claimantGone(const std::string &name, const EntryName &entry, int64_t nowMs) const;
    bool hold(const std::string &name, int fd);
    void letGo(const std::string &name);
    std::string uniquePart(const std::string &runId);

    const std::string mPath;
    const SpoolLimits mLimits;
    std::mutex mMutex;
    bool mPrepared = false;
    // What this process knows of the folder since its last listing.
    int64_t mLastListingMs = 0;
    size_t mKnownCount = 0;
    uint64_t mKnownBytes = 0;
    std::string mRunTag; // 16 hex digits, the end of every unique part
    uint64_t mUniqueCounter = 0;
    // The claims this process holds: name, and the open file that holds its lock.
    std::map<std::string, int> mHeld;
    std::atomic<uint64_t> mDroppedFull {0};
    std::atomic<uint64_t> mExpired {0};
    std::atomic<uint64_t> mRemovedBroken {0};
};

} // namespace brevant

#endif // BREVANT_SPOOLDIRECTORY_H
