#include "exitguard.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace brevant {

namespace {

// A transfer aborted through its progress callback leaves libcurl within one
// poll round (at most a second); this leaves room for the unwinding.
constexpr std::chrono::milliseconds kExitWaitBound(2000);

// Trivially destructible: still valid while the other exit handlers run.
std::atomic<int> gRunning {0};
std::atomic<bool> gExiting {false};

extern "C" void onProcessExit()
{
    gExiting.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kExitWaitBound;
    while (gRunning.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A child of fork() has the forking thread alone, and that one was not in a
// transfer: the transfers counted were other threads', which it does not have.
extern "C" void onForkChild()
{
    gRunning.store(0);
}

} // namespace

void installExitGuard()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(&onProcessExit);
        pthread_atfork(nullptr, nullptr, &onForkChild);
    });
}

bool exitBegun()
{
    return gExiting.load();
}

// Sequentially consistent on both sides: either the exit handler sees this
// ticket counted, or the ticket sees the exit begun.
TransferTicket::TransferTicket()
{
    gRunning.fetch_add(1);
    mAdmitted = !gExiting.load();
}

TransferTicket::~TransferTicket()
{
    gRunning.fetch_sub(1);
}

} // namespace brevant
