/*
 * Takes one request from its preparation to the bookkeeping after its transfer. The constructor
 * compares a big-data document with the thread's last failed one and settles its key; mayStart
 * reads the deadline that the timeouts are then cut to; finish and finishWithoutRequest turn the
 * result into an Outcome for conclude, which spools, notifies the replayer and writes the audit
 * line. Attempts are linked only through the thread-local tChain, so a document retried on another
 * thread counts as new. Finish a Delivery once, since each failed big-data conclusion counts as an
 * attempt.
 */
#include "delivery.h"

#include "auditlog.h"
#include "clientid.h"
#include "exitguard.h"
#include "randomsource.h"
#include "replayer.h"
#include "spooldirectory.h"
#include "threadcontrol.h"

#include <algorithm>

#include <pthread.h>

namespace brevant {

namespace {

constexpr int kAttemptsPerDocument = 3;

// The bookkeeping writes files, which are cancellation points; a thread
// cancelled half-way would unwind through its handlers. It runs with
// cancellation held off.
class CancellationBlocker
{
public:
    CancellationBlocker() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &mOldState); }
    // Puts back the state it found rather than enabling cancellation, so a blocker nested in
    // another, or on a thread that had cancellation disabled already, changes nothing.
    ~CancellationBlocker() { pthread_setcancelstate(mOldState, nullptr); }
    CancellationBlocker(const CancellationBlocker &) = delete;
    CancellationBlocker &operator=(const CancellationBlocker &) = delete;

private:
    int mOldState = PTHREAD_CANCEL_ENABLE;
};

// The calling thread's last failed big-data document: an identical body on
// the same object within three attempts is a further attempt of it.
struct Chain
{
    uint64_t serial = 0; // 0: none
    std::string body;
    std::string key;
    int attempts = 0;
    int64_t firstAttemptMs = 0;
    std::shared_ptr<SpoolDirectory> spool;
    std::string entry; // the spooled entry, held as a claim of this process

    // Runs as the thread ends, so an entry whose document still had attempts left is handed over
    // instead of staying claimed.
    ~Chain()
    {
        const CancellationBlocker blocker;
        end();
    }

    // The attempts are over: the entry is left to the replay.
    void end() noexcept
    {
        if (!entry.empty() && spool) {
            spool->release(entry);
            Replayer::noteSpooled();
        }
        serial = 0;
        body.clear();
        key.clear();
        attempts = 0;
        spool.reset();
        entry.clear();
    }
};

thread_local Chain tChain;

} // namespace

std::string Delivery::newKey()
{
    // One per document on the success path: the thread's own generator, not
    // a system call each.
    unsigned char bytes[16];
    fillFastRandom(bytes, sizeof(bytes));
    return formatUuidV4(bytes);
}

Delivery::Delivery(const Call &call)
    : mCall(call)
    , mStartMs(wallClockMs())
{
    if (call.sink != Sink::BigData)
        return;
    const CancellationBlocker blocker;
    Chain &chain = tChain;
    // After one or two failures the same bytes from the same object match. After the third,
    // conclude has reset the chain, so they start a new document with a new key.
    mRetry = chain.serial == call.objectSerial && chain.attempts < kAttemptsPerDocument
        && std::string_view(chain.body) == call.payload;
    if (mRetry) {
        mKey = chain.key;
    } else {
        // Another document ends the previous chain, which releases its entry; conclude therefore
        // starts from an empty chain whenever mRetry is false.
        chain.end();
        mKey = newKey();
    }
}

bool Delivery::mayStart()
{
    if (!reportingEnabled()) {
        // Remembered so that finishWithoutRequest records nothing for a call made with reporting
        // off, while a passed deadline still goes through conclude.
        mAllowed = false;
        return false;
    }
    mDeadline = threadDeadline();
    return mDeadline == 0 || monotonicMs() < mDeadline;
}

long Delivery::timeoutMs(long configured) const
{
    if (mDeadline == 0)
        return configured;
    // With 800 ms left and 3000 configured this gives 800; with the deadline 50 ms past it gives
    // 1, since libcurl does not take 0 as an immediate timeout. `configured` must be at least 1
    // here, because std::clamp needs a lower bound no greater than the upper one.
    const int64_t left = mDeadline - monotonicMs();
    return static_cast<long>(std::clamp<int64_t>(left, 1, configured));
}

long Delivery::connectTimeoutMs(long configured) const
{
    return timeoutMs(configured);
}

bool Delivery::finish(CURLcode code, long status, long long retryAfterSeconds, bool cutOff)
{
    Outcome outcome;
    if (code == CURLE_OK)
        outcome.status = status;
    else if (code == CURLE_ABORTED_BY_CALLBACK && (exitBegun() || cutOff))
        outcome.failure = Failure::Timeout; // cut off: kept like one cut by a deadline
    else
        outcome.failure = classifyCurlError(code);
    return conclude(outcome, retryAfterSeconds);
}

bool Delivery::finishWithoutRequest()
{
    if (!mAllowed)
        return false;
    Outcome outcome;
    outcome.failure = Failure::Timeout;
    return conclude(outcome, 0);
}

bool Delivery::conclude(const Outcome &outcome, long long retryAfterSeconds)
{
    const CancellationBlocker blocker;
    const bool sent = outcome.sent();
    // Reporting is asked again because it may have been switched off while the transfer ran;
    // nothing new is spooled then.
    const bool keep = mCall.spool && isSpooled(mCall.sink, outcome) && reportingEnabled();
    SpoolAction action = SpoolAction::None;
    const auto spoolResult = [](SpoolDirectory::Kept kept) {
        return kept == SpoolDirectory::Kept::Spooled ? SpoolAction::Spooled
                                                     : SpoolAction::DroppedFull;
    };

    if (mCall.sink == Sink::BigData) {
        Chain &chain = tChain;
        if (sent) {
            // Never replayed: an earlier attempt's entry goes.
            if (mRetry && !chain.entry.empty() && chain.spool)
                chain.spool->remove(chain.entry);
            // Emptied before end(), which would otherwise release the removed entry and announce
            // it to the replayer.
            chain.entry.clear();
            chain.end();
        } else {
            try {
                if (!mRetry) {
                    chain.serial = mCall.objectSerial;
                    chain.body.assign(mCall.payload.data(), mCall.payload.size());
                    chain.key = mKey;
                    chain.attempts = 0;
                    chain.firstAttemptMs = mStartMs;
                    chain.spool = mCall.spool;
                }
                ++chain.attempts;
                // Only the first failure worth keeping writes: if attempt 1 gets a 503 and attempt
                // 2 times out, the second finds the entry and merely reports Spooled. The entry
                // carries the start time of attempt 1 even when a later attempt writes it.
                if (keep && chain.entry.empty()) {
                    SpoolEntry entry;
                    entry.sink = Sink::BigData;
                    entry.endpoint = mCall.endpoint;
                    entry.key = chain.key;
                    entry.firstAttemptMs = chain.firstAttemptMs;
                    entry.payload = chain.body;
                    entry.product = mCall.product;
                    entry.runId = runId();
                    action = spoolResult(mCall.spool->write(entry, true, &chain.entry));
                } else if (keep) {
                    action = SpoolAction::Spooled;
                } else if (!chain.entry.empty() && chain.spool
                           && outcome.failure == Failure::None) {
                    // The server refused it for good: a replay would be refused too.
                    chain.spool->remove(chain.entry);
                    chain.entry.clear();
                }
            } catch (...) {
                // No memory for the bookkeeping: the document is not kept.
                chain.end();
            }
            // The third failure hands the entry over at once, without waiting for the thread's
            // next document or its end.
            if (chain.attempts >= kAttemptsPerDocument)
                chain.end();
        }
    } else if (keep) {
        try {
            SpoolEntry entry;
            entry.sink = mCall.sink;
            entry.endpoint = mCall.endpoint;
            entry.firstAttemptMs = mStartMs;
            entry.payload.assign(mCall.payload.data(), mCall.payload.size());
            entry.product = mCall.product;
            entry.runId = runId();
            action = spoolResult(mCall.spool->write(entry, false, nullptr));
            // No chain holds this entry, so the replayer is told at once, whereas a big-data entry
            // waits for end().
            if (action == SpoolAction::Spooled)
                Replayer::noteSpooled();
        } catch (...) {
            action = SpoolAction::DroppedFull;
        }
    }

    if (sent)
        Replayer::noteSuccess(mCall.endpoint);
    else if (retryAfterSeconds > 0)
        Replayer::noteRetryAfter(mCall.endpoint, retryAfterMs(retryAfterSeconds));

    if (AuditLog::enabled()) {
        AuditRecord record;
        record.timeMs = mStartMs;
        record.sink = mCall.sink;
        record.endpoint = mCall.endpoint;
        record.request = mCall.auditRequest;
        record.outcome = outcome;
        record.spool = action;
        AuditLog::append(record);
    }
    if (!sent)
        debugFailure(mCall.sink, outcome, mCall.endpoint, false);
    return sent;
}

// Static, so it works without a Delivery: it counts no attempt, leaves the thread's chain alone
// and spools nothing.
void Delivery::refused(Sink sink, const std::string &endpoint, std::string_view auditRequest,
                       Failure why)
{
    if (!reportingEnabled())
        return;
    const CancellationBlocker blocker;
    Outcome outcome;
    outcome.failure = why;
    if (AuditLog::enabled()) {
        AuditRecord record;
        record.timeMs = wallClockMs();
        record.sink = sink;
        record.endpoint = endpoint;
        record.request = auditRequest;
        record.outcome = outcome;
        AuditLog::append(record);
    }
    debugFailure(sink, outcome, endpoint, false);
}

} // namespace brevant
