// The spool's folder: entries written whole, claimed by renaming, bounded,
// expired and tidied. Several processes of one user may share the folder;
// every change of an entry is one rename or one unlink, so that two of them
// never both take an entry and a crash never leaves half of one.
#ifndef BREVANT_SPOOLDIRECTORY_H
#define BREVANT_SPOOLDIRECTORY_H

#include "spoolentry.h"

#include <atomic>
#include <cstdint>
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
    SpoolDirectory(const SpoolDirectory &) = delete;
    SpoolDirectory &operator=(const SpoolDirectory &) = delete;

    // One shared instance per folder for the whole process, so that its
    // writers share what they know of its size.
    static std::shared_ptr<SpoolDirectory> forPath(const std::string &path);
    // Around fork(): the forking thread takes every folder's lock, so that
    // the child never finds one held by a thread it does not have.
    static void lockAllForFork();
    static void unlockAllAfterFork();

    const std::string &path() const { return mPath; }

    // Writes the entry (temporary file, fsync, rename). A claimed entry goes
    // in as held by this process, so that no replay takes it while its caller
    // still tries, written under its claim directly; `name` gets the file's
    // name.
    Kept write(const SpoolEntry &entry, bool claimed, std::string *name);
    // A claim of this process goes back to be replayed.
    bool release(const std::string &claimed);
    bool remove(const std::string &name);

    // Lists the folder and puts it in order: leftover temporary files go,
    // claims of processes that are gone (or very old ones) come back, expired
    // entries and those over the bounds go (counted). Answers what is left,
    // oldest first.
    std::vector<EntryName> tidy(int64_t nowMs);
    // The claim's name, or empty when another process was faster.
    std::string claim(const EntryName &entry, int64_t nowMs);
    // A claimed entry's content; a file that does not decode is removed.
    std::optional<SpoolEntry> read(const std::string &name);
    // The user said no to this product: its entries go, earlier runs' too,
    // but not one that another running process has claimed (it is being
    // sent). Another product's entries stay, and so do those that name no
    // product (written before entries named theirs): one of those may be
    // another product's, and goes at its expiry.
    void clear(uint32_t product);

    uint64_t droppedFull() const { return mDroppedFull.load(std::memory_order_relaxed); }
    uint64_t expired() const { return mExpired.load(std::memory_order_relaxed); }
    uint64_t removedBroken() const { return mRemovedBroken.load(std::memory_order_relaxed); }

    // Whether the process with this id still runs (kill(pid, 0)); replaceable
    // in tests.
    static bool processAlive(long pid);

private:
    bool prepare();
    std::string filePath(const std::string &name) const { return mPath + '/' + name; }
    std::vector<EntryName> tidyLocked(int64_t nowMs, uint64_t incomingBytes);
    std::string uniquePart();

    const std::string mPath;
    const SpoolLimits mLimits;
    std::mutex mMutex;
    bool mPrepared = false;
    // What this process knows of the folder since its last listing.
    int64_t mLastListingMs = 0;
    size_t mKnownCount = 0;
    uint64_t mKnownBytes = 0;
    uint64_t mUniqueSeed = 0;
    uint64_t mUniqueCounter = 0;
    std::atomic<uint64_t> mDroppedFull {0};
    std::atomic<uint64_t> mExpired {0};
    std::atomic<uint64_t> mRemovedBroken {0};
};

} // namespace brevant

#endif // BREVANT_SPOOLDIRECTORY_H
