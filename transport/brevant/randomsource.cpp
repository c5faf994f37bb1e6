#include "randomsource.h"

#include "uuid.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace brevant {

namespace {

bool fillFromDevice(unsigned char *out, size_t length)
{
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, out + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a real error: the short count makes the result false.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == length;
}

// Bumped in each forked child: its threads must not repeat the parent's keys.
std::atomic<unsigned> gForkGeneration {1};

// Runs in the child before fork returns there, where other threads' locks may be stuck, so it does
// no more than an atomic add.
void reseedInForkChild()
{
    gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

uint64_t splitMix(uint64_t &x)
{
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k)
{
    // k must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
    return (x << k) | (x >> (64 - k));
}

// xoshiro256**: 256 bits of state, so that two threads' seeds never meet.
struct FastGenerator
{
    uint64_t s[4] = {0, 0, 0, 0};
    unsigned generation = 0; // 0: not seeded

    void seed()
    {
        if (!fillRandom(s, sizeof(s))) {
            // Without the system source: time, process and thread still differ.
            uint64_t x
                = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
                ^ (static_cast<uint64_t>(::getpid()) << 32)
                ^ std::hash<std::thread::id>()(std::this_thread::get_id());
            // Each call advances x, so the four words differ; words partly filled by the failed
            // call are overwritten.
            for (uint64_t &word : s)
                word = splitMix(x);
        }
        // An all-zero state would never change, and next would return 0 forever.
        if ((s[0] | s[1] | s[2] | s[3]) == 0)
            s[0] = 1;
    }

    uint64_t next()
    {
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

thread_local FastGenerator tGenerator;

// Written at load and in a forked child, each time while no other thread of
// the process can read it; read-only otherwise.
char gRunId[kUuidLength + 1];

// Also the fork handler: no allocation, no lock.
void makeRunId()
{
    unsigned char bytes[16];
    if (!fillRandom(bytes, sizeof(bytes)))
        fillFastRandom(bytes, sizeof(bytes));
    formatUuidV4(bytes, gRunId);
}

[[maybe_unused]] const bool gRunIdMade
    = (makeRunId(), pthread_atfork(nullptr, nullptr, &makeRunId), true);

} // namespace

const char *runId()
{
    return gRunId;
}

void fillFastRandom(void *buffer, size_t length)
{
    // Once per process is enough: a child inherits the handler, so its own child counts on, from 1
    // to 2 to 3.
    static std::once_flag hooked;
    std::call_once(hooked, [] { pthread_atfork(nullptr, nullptr, &reseedInForkChild); });
    FastGenerator &g = tGenerator;
    const unsigned generation = gForkGeneration.load(std::memory_order_relaxed);
    if (g.generation != generation) {
        g.seed();
        g.generation = generation;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        const uint64_t word = g.next();
        // The last word is cut to fit: 20 bytes take 8, 8 and 4.
        const size_t n = length < sizeof(word) ? length : sizeof(word);
        std::memcpy(out, &word, n);
        out += n;
        length -= n;
    }
}

bool fillRandom(void *buffer, size_t length)
{
    auto *out = static_cast<unsigned char *>(buffer);
#if defined(__APPLE__)
    arc4random_buf(out, length);
    return true;
#else
#if defined(__linux__)
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // ENOSYS on old kernels: fall back to the device
        }
        done += static_cast<size_t>(n);
    }
    if (done == length)
        return true;
#endif
    // Starts again at the beginning of the buffer, over whatever getrandom had filled.
    return fillFromDevice(out, length);
#endif
}

} // namespace brevant
