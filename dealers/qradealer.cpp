#include "qradealer.h"

#include "exportobj.h"
#include "qraapplifetime.h"
#include "qraworkerthread.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QTimerEvent>

#include <algorithm>
#include <climits>
#include <vector>

namespace {
// "setData(QraBag)" is looked up by name once: looked up on every report, it
// took half of the host's instructions for an asynchronous one. Both dealers
// inherit it from Qradealer and declare no methods of their own.
const QMetaMethod &setDataMethod()
{
    static const QMetaMethod sMethod = Qradealer::staticMetaObject.method(
        Qradealer::staticMetaObject.indexOfMethod("setData(QraBag)"));
    return sMethod;
}

const QMetaMethod &setHostRecordMethod()
{
    static const QMetaMethod sMethod = Qradealer::staticMetaObject.method(
        Qradealer::staticMetaObject.indexOfMethod("setHostRecord(QraBag)"));
    return sMethod;
}

// What a forked child must never touch again: kept reachable, never freed.
void abandon(QraWorkerThread *thread)
{
    static std::vector<QraWorkerThread *> &sAbandoned = *new std::vector<QraWorkerThread *>;
    sAbandoned.push_back(thread);
}
} // namespace

Qradealer::Qradealer(QObject *parent)
    : QObject(parent)
    , mExportObj(CreateExportObj())
{ }

Qradealer::~Qradealer()
{
    if (workerGone()) {
        // The child of a fork(): the thread and whatever the transport object
        // was doing in it are in the parent. Destroying either here could wait
        // for ever on a lock that thread held.
        abandon(mThread.release());
        return;
    }
    // The owner stops the thread first; this only keeps a dealer destroyed
    // without that from taking a running QThread down with it.
    if (mThread && mThread->isRunning())
        stopThread();
    // No lock: both channels have ended by now, and a worker terminated in
    // the middle of a send may have left mLock in any state.
    if (mExportObj) {
        DestroyExportObj(mExportObj);
        mExportObj = nullptr;
    }
}

QThread *Qradealer::workerThread() const
{
    return mThread.get();
}

bool Qradealer::workerGone() const
{
    return mThread && !mThread->inThisProcess();
}

void Qradealer::enableThread()
{
    if (mThread)
        return;
    mThread = std::make_unique<QraWorkerThread>([this] { drainPending(); });
    moveToThread(mThread.get());
    mThread->start();
}

void Qradealer::stopThread()
{
    if (!mThread)
        return;
    // Hosts rely on shutting down in bounded time, even with a send stuck on
    // the network.
    mThread->stop(QraWorkerThread::StopBoundMs);
    // What the worker could not write; the store refuses once the
    // application or the process is ending.
    if (!workerGone())
        storeWork(StopLockWaitMs);
}

bool Qradealer::onWorkerThread() const
{
    return mThread && QThread::currentThread() == mThread.get();
}

void Qradealer::setData(QraBag data)
{
    if (onWorkerThread())
        mPending.push_back(Pending {std::move(data), QString(), false});
    else
        sendAsync(std::move(data));
}

void Qradealer::setHostRecord(QraBag data)
{
    // In place: a copy would count the host's strings up and down again
    // while the host's thread hands over the next records.
    qraFillRecord(data, mIdentity);
    setData(std::move(data));
}

void Qradealer::queueData(const QraBag &data)
{
    queue(setDataMethod(), data);
}

void Qradealer::queueHostRecord(const QraBag &record)
{
    queue(setHostRecordMethod(), record);
}

void Qradealer::queue(const QMetaMethod &method, const QraBag &data)
{
    mQueued.fetch_add(1, std::memory_order_acq_rel);
    if (!method.invoke(this, Qt::AutoConnection, Q_ARG(QraBag, data)))
        recordDone();
}

void Qradealer::sendAsync(QraBag data)
{
    if (isReportingEnabled()) {
        mData = std::move(data);
        mRecreated[AsyncChannel] = false;
        send(false);
    }
    recordDone();
}

void Qradealer::recordDone()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> locker(mProgressLock);
        ++mDone;
        if (mDone >= mWakeAt) {
            mWakeAt = std::numeric_limits<quint64>::max();
            wake = true;
        }
    }
    if (wake)
        mProgress.notify_all();
}

void Qradealer::drainPending()
{
    while (!mPending.empty() && !mThread->stopRequested()) {
        Pending next = std::move(mPending.front());
        mPending.pop_front();
        if (next.isTrackId)
            storeTrackId(std::move(next.trackId));
        else
            sendAsync(std::move(next.record));
    }
    if (mThread->stopRequested()) {
        // The worker's last turn: its timer goes with it, and stopThread()
        // makes the last attempt at the store.
        if (mStoreRetryTimer)
            killTimer(std::exchange(mStoreRetryTimer, 0));
        return;
    }
    if (mStoreWorkDue.exchange(false, std::memory_order_acq_rel))
        runStoreWork();
}

void Qradealer::requestStoreWork()
{
    if (onWorkerThread()) {
        runStoreWork();
        return;
    }
    if (mThread && mThread->isRunning() && !mThread->stopRequested()) {
        // A worker stopped meanwhile leaves it to stopThread().
        mStoreWorkDue.store(true, std::memory_order_release);
        mThread->wake();
        return;
    }
    storeWork(0);
}

void Qradealer::runStoreWork()
{
    const bool left = storeWork(0);
    if (left && !mStoreRetryTimer && QraAppLifetime::usable())
        mStoreRetryTimer = startTimer(StoreRetryMs);
    else if (!left && mStoreRetryTimer)
        killTimer(std::exchange(mStoreRetryTimer, 0));
}

void Qradealer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == mStoreRetryTimer && !mThread->stopRequested())
        runStoreWork();
    else
        QObject::timerEvent(event);
}

void Qradealer::setSyncData(QraBag data)
{
    // Blocking: the caller asked for this channel whatever it takes.
    trySetSyncData(std::move(data), Clock::time_point::max());
}

bool Qradealer::trySetSyncData(QraBag data, Clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> locker(mSyncChannelLock);
        const auto free = [this] { return !mSyncChannelBusy; };
        if (deadline == Clock::time_point::max())
            mSyncChannelFree.wait(locker, free);
        else if (!mSyncChannelFree.wait_until(locker, deadline, free))
            return false;
        mSyncChannelBusy = true;
    }
    mSyncInHand.fetch_add(1, std::memory_order_acq_rel);
    if (isReportingEnabled()) {
        mSyncData = std::move(data);
        mRecreated[SyncChannel] = false;
        send(true);
    }
    mSyncInHand.fetch_sub(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> locker(mSyncChannelLock);
        mSyncChannelBusy = false;
    }
    mSyncChannelFree.notify_one();
    return true;
}

int Qradealer::pendingRecords() const
{
    quint64 done;
    {
        std::lock_guard<std::mutex> locker(mProgressLock);
        done = mDone;
    }
    const quint64 queued = mQueued.load(std::memory_order_acquire);
    const quint64 async = queued > done ? queued - done : 0;
    return int(std::min<quint64>(async, quint64(INT_MAX) - 1))
        + mSyncInHand.load(std::memory_order_acquire);
}

quint64 Qradealer::queuedCount() const
{
    return mQueued.load(std::memory_order_acquire);
}

bool Qradealer::waitForQueued(quint64 count, Clock::time_point deadline) const
{
    std::unique_lock<std::mutex> locker(mProgressLock);
    while (mDone < count) {
        // Again after every wake: the wake cleared it, and another waiter's
        // count may have been the one reached.
        mWakeAt = std::min(mWakeAt, count);
        if (mProgress.wait_until(locker, deadline) == std::cv_status::timeout)
            return mDone >= count;
    }
    return true;
}

void Qradealer::setReportingEnabled(bool enabled)
{
    mReportingEnabled.store(enabled, std::memory_order_release);
}

void Qradealer::setTrackId(QString id)
{
    // Through the worker's queue, so that it keeps its place among the records.
    if (onWorkerThread())
        mPending.push_back(Pending {QraBag(), std::move(id), true});
    else
        storeTrackId(std::move(id));
}

void Qradealer::storeTrackId(QString id)
{
    std::lock_guard<std::mutex> locker(mLock);
    mTrackId = std::move(id);
}

QString Qradealer::trackId() const
{
    std::lock_guard<std::mutex> locker(mLock);
    return mTrackId;
}

ExportObj *Qradealer::transportForSend(bool sync)
{
    int &attempts = retryCount(sync);
    if (attempts >= MaxAttempts || !isReportingEnabled() || QraWorkerThread::processExiting()) {
        attempts = 0;
        return nullptr;
    }
    if (ExportObj *transport = exportObj())
        return transport;
    if (recreateExportObj(sync))
        send(sync);
    return nullptr;
}

ExportObj *Qradealer::exportObj() const
{
    std::lock_guard<std::mutex> locker(mLock);
    return mExportObj;
}

bool Qradealer::recreateExportObj(bool sync)
{
    bool &recreated = mRecreated[sync ? SyncChannel : AsyncChannel];
    if (recreated)
        return false;
    recreated = true;

    // Outside the lock: the library may take its time, and the other channel
    // must not wait for it.
    ExportObj *created = CreateExportObj();
    std::unique_lock<std::mutex> locker(mLock);
    if (!mExportObj) {
        mExportObj = created;
        created = nullptr;
    }
    locker.unlock();
    if (created) // the other channel was quicker
        DestroyExportObj(created);
    return true;
}
