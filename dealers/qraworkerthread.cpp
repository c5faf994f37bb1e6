#include "qraworkerthread.h"

#include "qraapplifetime.h"
#include "qraworkerdispatcher.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QDeadlineTimer>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

thread_local bool tIsWorker = false;

// The live workers of the process, for the exit hook.
struct Registry
{
    std::mutex lock;
    std::vector<QraWorkerThread *> threads;
    std::atomic<bool> exiting {false};
};

Registry &registry()
{
    // Never destroyed: the exit hook and objects that static destructors
    // release after it still reach it.
    static Registry &sRegistry = *new Registry;
    return sRegistry;
}

void stopWorkersAtExit()
{
    // Registered after the lifetime's own hook, so run before it: from here
    // on no worker may use Qt's application machinery.
    QraAppLifetime::processEnds();
    Registry &workers = registry();
    std::lock_guard<std::mutex> locker(workers.lock);
    workers.exiting.store(true, std::memory_order_release);
    for (QraWorkerThread *thread : workers.threads) {
        if (thread->inThisProcess())
            thread->requestStop();
    }
    // All at once, so the host's exit waits one bound, not one per worker. A
    // worker still in a transport call then stays there (the transport
    // refuses to go on once its exit clean-up has begun) or comes back to
    // find no further call allowed; it is never cancelled at exit, where the
    // unwinding would meet libraries half torn down.
    const QDeadlineTimer bound(QraWorkerThread::StopBoundMs);
    for (QraWorkerThread *thread : workers.threads) {
        if (thread->inThisProcess())
            thread->wait(bound);
    }
}

void registerWorker(QraWorkerThread *thread)
{
    // Registered with the first worker, which comes after the dealer's first
    // transport object: exit hooks run last-registered first, so this one
    // runs before the transport's (and its TLS library's) clean-up. atexit()
    // of a shared object is also run when the object is unloaded.
    static std::once_flag sHook;
    std::call_once(sHook, [] { std::atexit(stopWorkersAtExit); });
    Registry &workers = registry();
    std::lock_guard<std::mutex> locker(workers.lock);
    workers.threads.push_back(thread);
}

void unregisterWorker(QraWorkerThread *thread)
{
    Registry &workers = registry();
    std::lock_guard<std::mutex> locker(workers.lock);
    workers.threads.erase(std::remove(workers.threads.begin(), workers.threads.end(), thread),
                          workers.threads.end());
}

} // namespace

QraWorkerThread::QraWorkerThread(std::function<void()> drain, std::function<void()> finish,
                                 std::function<void()> onStop)
    : mDrain(std::move(drain))
    , mFinish(std::move(finish))
    , mOnStop(std::move(onStop))
    , mProcess(::getpid())
{
    // Owned by the thread from here on.
    setEventDispatcher(new QraWorkerDispatcher);
    registerWorker(this);
}

QraWorkerThread::~QraWorkerThread()
{
    unregisterWorker(this);
}

bool QraWorkerThread::inThisProcess() const
{
    return mProcess == ::getpid();
}

bool QraWorkerThread::processExiting()
{
    return registry().exiting.load(std::memory_order_acquire);
}

void QraWorkerThread::requestStop()
{
    const Clock::rep deadline
        = (Clock::now() + std::chrono::milliseconds(StopBoundMs - FinishMarginMs))
              .time_since_epoch()
              .count();
    Clock::rep unset = 0;
    mStopDeadline.compare_exchange_strong(unset, deadline, std::memory_order_acq_rel);
    const bool first = !mStop.exchange(true, std::memory_order_acq_rel);
    if (first && mOnStop)
        mOnStop();
    wake();
}

QraWorkerThread::Clock::time_point QraWorkerThread::stopDeadline() const
{
    return Clock::time_point(Clock::duration(mStopDeadline.load(std::memory_order_acquire)));
}

void QraWorkerThread::wake()
{
    // Before run() has taken up its dispatcher it drains before it ever
    // waits; while it waits, the wake-up makes the wait return at once.
    std::lock_guard<std::mutex> locker(mWakeLock);
    if (mDispatcher)
        mDispatcher->wakeUp();
}

void QraWorkerThread::stop(int graceMs)
{
    // In a forked child the thread is not there: nothing to wait for.
    if (!inThisProcess())
        return;
    requestStop();
    finishStop(Clock::now() + std::chrono::milliseconds(graceMs));
}

void QraWorkerThread::finishStop(Clock::time_point deadline)
{
    if (!inThisProcess())
        return;
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!wait(QDeadlineTimer(qMax<qint64>(0, left.count())))) {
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
    // Cancellable only where a Cancellable says so.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    tIsWorker = true;
    QAbstractEventDispatcher *dispatcher = eventDispatcher();
    {
        std::lock_guard<std::mutex> locker(mWakeLock);
        mDispatcher = dispatcher;
    }
    // Whatever came before the dispatcher was taken up.
    mDrain();
    while (!stopRequested()) {
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        mDrain();
    }
    // Before the lock is taken for the last time: its owner takes it after
    // the wait, and so sees all this thread did.
    if (mFinish)
        mFinish();
    std::lock_guard<std::mutex> locker(mWakeLock);
    mDispatcher = nullptr;
}

QraWorkerThread::Cancellable::Cancellable()
{
    if (!tIsWorker)
        return;
    mEnabled = true;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
}

QraWorkerThread::Cancellable::~Cancellable()
{
    if (mEnabled)
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}
