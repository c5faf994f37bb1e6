#ifndef QRAWORKERTHREAD_H
#define QRAWORKERTHREAD_H

#include <QtCore/QThread>

#include <atomic>
#include <functional>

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

protected:
    void run() override;

private:
    std::function<void()> mDrain;
    std::atomic<bool> mStop {false};
};

#endif // QRAWORKERTHREAD_H
