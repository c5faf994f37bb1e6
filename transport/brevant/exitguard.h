// The process's exit against transfers still under way. A host may end with
// exit() or by returning from main while worker threads are inside a send;
// the exit handlers then free what those transfers use (OpenSSL's state
// above all). Once exit has begun, no transfer starts, running ones are
// aborted, and the exit waits a bounded time for them to leave libcurl.
#ifndef BREVANT_EXITGUARD_H
#define BREVANT_EXITGUARD_H

namespace brevant {

// Registers the exit handler, once; call after everything whose own exit
// handler must run after ours (libcurl's and OpenSSL's set-up): handlers run
// in the reverse order of their registration.
void installExitGuard();
bool exitBegun();

// One transfer's admission. While an admitted ticket lives, the exit handler
// waits for it (within its bound).
class TransferTicket
{
public:
    TransferTicket();
    ~TransferTicket();
    TransferTicket(const TransferTicket &) = delete;
    TransferTicket &operator=(const TransferTicket &) = delete;

    bool admitted() const { return mAdmitted; }

private:
    bool mAdmitted = false;
};

} // namespace brevant

#endif // BREVANT_EXITGUARD_H
