#ifndef QRAWORKERTHREAD_H
#define QRAWORKERTHREAD_H

#include <QtCore/QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <sys/types.h>

class QAbstractEventDispatcher;

// A dealer's worker thread. Queued invocations are delivered by the thread's
// own event dispatcher (QraWorkerDispatcher), but the dealer only takes them
// in there; the sends run afterwards from run() itself. A worker can be
// cancelled (by terminate()) only inside a transport call, within a
// Cancellable scope: never inside the dispatcher, file I/O or a lock of
// ours, none of which survive being unwound.
//
// A stop ends the loop after the work at hand and then runs the finish
// function, which has until stopDeadline() for what is left. At the
// process's exit, before the transport's and Qt's own clean-up (the hook is
// registered after the transport's first object), every worker is asked to
// stop and waited for, within the usual bound; a worker still in a transport
// call after it makes no further call unless its owner cut the transport off
// (onStop), so that the call only keeps what it carries.
class QraWorkerThread : public QThread
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int StopBoundMs = 2000;
    // What the finish function leaves of the bound for the rest of the stop.
    static constexpr int FinishMarginMs = 250;

    // `finish` runs after a stop, unless the thread was terminated; `onStop`
    // at the first stop request, in the requesting thread.
    explicit QraWorkerThread(std::function<void()> drain, std::function<void()> finish = {},
                             std::function<void()> onStop = {});
    ~QraWorkerThread() override;

    // Ends the loop after the work at hand; safe from any thread.
    void requestStop();
    bool stopRequested() const { return mStop.load(std::memory_order_acquire); }
    // When the finish function must be done by: the stop bound from the
    // first request, less the margin.
    Clock::time_point stopDeadline() const;
    // Makes the loop run the drain function soon; safe from any thread. The
    // drain runs once before the first wait, so a wake-up given while the
    // thread starts is not lost.
    void wake();

    // requestStop(), then waits for run() to return; a worker still busy
    // after graceMs is terminated. Owner's thread only.
    void stop(int graceMs);
    // The second half of stop(): waits until the deadline, then terminates.
    void finishStop(Clock::time_point deadline);

    // False in the child of a fork(): the thread exists in the parent only.
    bool inThisProcess() const;

    // Whether the process has begun its exit clean-up: no new transport call.
    static bool processExiting();

    // Lets terminate() cancel the calling worker inside this scope only. Does
    // nothing on other threads (the host's, for the synchronous channel).
    class Cancellable
    {
    public:
        Cancellable();
        ~Cancellable();
        Cancellable(const Cancellable &) = delete;
        Cancellable &operator=(const Cancellable &) = delete;

    private:
        bool mEnabled = false;
    };

protected:
    void run() override;

private:
    std::function<void()> mDrain;
    std::function<void()> mFinish;
    std::function<void()> mOnStop;
    std::atomic<bool> mStop {false};
    std::atomic<Clock::rep> mStopDeadline {0};
    const pid_t mProcess;
    // The dispatcher run() waits in, while it does; null before and after.
    // Guarded by mWakeLock, so that a wake-up never reaches a dispatcher that
    // is not there yet or that Qt has already deleted.
    std::mutex mWakeLock;
    QAbstractEventDispatcher *mDispatcher = nullptr;
};

#endif // QRAWORKERTHREAD_H
