#include "sigpipeguard.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace brevant {

#if defined(__APPLE__)

SigpipeGuard::SigpipeGuard() = default;
SigpipeGuard::~SigpipeGuard() = default;

#else

SigpipeGuard::SigpipeGuard()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // Already blocked by the host: a SIGPIPE stays pending for it, as it expects.
    mActive = pthread_sigmask(SIG_BLOCK, &block, &mOldMask) == 0
        && sigismember(&mOldMask, SIGPIPE) == 0;
}

SigpipeGuard::~SigpipeGuard()
{
    if (!mActive)
        return;
    // Blocked in this thread only since the guard began, so a pending SIGPIPE
    // came from these writes (or was meant for the process, which any other
    // thread with SIGPIPE unblocked would have taken).
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero {0, 0};
        // sigtimedwait is a cancellation point; a destructor must not unwind.
        int oldState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
        while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) { }
        pthread_setcancelstate(oldState, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &mOldMask, nullptr);
}

#endif

} // namespace brevant
