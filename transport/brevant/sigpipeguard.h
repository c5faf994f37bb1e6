// Keeps a write on a connection the peer has closed from raising SIGPIPE in
// the host: libcurl suppresses it on its own sockets, but not every TLS
// backend writes through them.
#ifndef BREVANT_SIGPIPEGUARD_H
#define BREVANT_SIGPIPEGUARD_H

#include <signal.h>

namespace brevant {

// For the lifetime of the guard, SIGPIPE is blocked in the calling thread; a
// SIGPIPE that arose meanwhile is taken off the thread before the old mask
// returns. Three system calls per guard, nothing next to a request. On macOS
// sockets carry SO_NOSIGPIPE and the guard does nothing.
class SigpipeGuard
{
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
#if !defined(__APPLE__)
    sigset_t mOldMask;
    bool mActive = false;
#endif
};

} // namespace brevant

#endif // BREVANT_SIGPIPEGUARD_H
