#include "qraworkerthread.h"

#include <QtCore/QAbstractEventDispatcher>

QraWorkerThread::QraWorkerThread(std::function<void()> drain)
    : mDrain(std::move(drain))
{ }

void QraWorkerThread::requestStop()
{
    mStop.store(true, std::memory_order_release);
    // Before run() has taken up its dispatcher it checks mStop before it
    // ever waits; while it waits, the wake-up makes the wait return at once.
    std::lock_guard<std::mutex> locker(mWakeLock);
    if (mDispatcher)
        mDispatcher->wakeUp();
}

void QraWorkerThread::stop(int graceMs)
{
    requestStop();
    if (!wait(graceMs)) {
        terminate();
        wait();
        // A terminated run() never let go of its dispatcher, and Qt has
        // deleted it by now: a later requestStop() must not wake it.
        std::lock_guard<std::mutex> locker(mWakeLock);
        mDispatcher = nullptr;
        return;
    }
    // run() has returned. Taking the lock it last released hands over what the
    // worker wrote in a way ThreadSanitizer follows; QThread::wait()
    // synchronises inside the uninstrumented Qt library only.
    std::lock_guard<std::mutex> locker(mWakeLock);
    Q_ASSERT(!mDispatcher);
}

void QraWorkerThread::run()
{
    QAbstractEventDispatcher *dispatcher = eventDispatcher();
    {
        std::lock_guard<std::mutex> locker(mWakeLock);
        mDispatcher = dispatcher;
    }
    while (!stopRequested()) {
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        mDrain();
    }
    std::lock_guard<std::mutex> locker(mWakeLock);
    mDispatcher = nullptr;
}
