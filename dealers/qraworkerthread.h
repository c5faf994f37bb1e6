#ifndef QRAWORKERTHREAD_H
#define QRAWORKERTHREAD_H

#include <QtCore/QThread>

#include <atomic>
#include <functional>
#include <mutex>

class QAbstractEventDispatcher;

// A dealer's worker thread. Queued invocations are delivered by the thread's
// event dispatcher as usual, but the dealer only takes them in there; the
// sends run afterwards from run() itself. So a send that has to be
// terminated is cancelled beneath our own frames alone, and its unwinding
// never crosses Qt's event loop or the GLib main loop, which do not survive it.
class QraWorkerThread : public QThread
{
    Q_OBJECT
public:
    explicit QraWorkerThread(std::function<void()> drain);

    // Ends the loop after the work at hand; safe from any thread.
    void requestStop();
    bool stopRequested() const { return mStop.load(std::memory_order_acquire); }

    // requestStop(), then waits for run() to return; a worker still busy
    // after graceMs is terminated. Owner's thread only.
    void stop(int graceMs);

protected:
    void run() override;

private:
    std::function<void()> mDrain;
    std::atomic<bool> mStop {false};
    // The dispatcher run() waits in, while it does; null before and after.
    // Guarded by mWakeLock, so that a wake-up never reaches a dispatcher that
    // is not there yet or that Qt has already deleted.
    std::mutex mWakeLock;
    QAbstractEventDispatcher *mDispatcher = nullptr;
};

#endif // QRAWORKERTHREAD_H
