#include "qradealer.h"

#include "exportobj.h"
#include "qraapplifetime.h"
#include "qratransportcontrol.h"
#include "qraworkerthread.h"

#include <QtCore/QTimerEvent>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {
// What a forked child must never touch again: kept reachable, never freed.
void abandon(QraWorkerThread *thread)
{
    static std::vector<QraWorkerThread *> &sAbandoned = *new std::vector<QraWorkerThread *>;
    sAbandoned.push_back(thread);
}

bool debugLine()
{
    static const bool sDebug = qgetenv("BREVANT_DEBUG") == "1";
    return sDebug;
}

void writeDropped(const char *sink, quint64 count, const char *why)
{
    const QByteArray line = QByteArrayLiteral("qra: ") + sink + ": " + QByteArray::number(count)
        + (count == 1 ? " record" : " records") + " dropped (" + why + ")\n";
    (void)!::write(STDERR_FILENO, line.constData(), size_t(line.size()));
}

// On the transport's debug line (BREVANT_DEBUG=1): the first record dropped
// and every thousandth, so that a long stall does not flood it.
void noteDropped(const char *sink, quint64 count)
{
    if (debugLine() && (count == 1 || count % 1000 == 0))
        writeDropped(sink, count, "backlog full");
}

// A deadline long past: the transport keeps the call's document without
// traffic.
const Qradealer::Clock::time_point kPassed(std::chrono::milliseconds(1));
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
        abandon(mSide.release());
        return;
    }
    // The owner stops the threads first; this only keeps a dealer destroyed
    // without that from taking a running QThread down with it.
    if ((mThread && mThread->isRunning()) || (mSide && mSide->isRunning()))
        stopThread();
    mThread.reset();
    mSide.reset();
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

QThread *Qradealer::sideThread() const
{
    return mSide.get();
}

void Qradealer::enableThread()
{
    if (mThread)
        return;
    const auto cut = [this] { cutTransport(); };
    mThread = std::make_unique<QraWorkerThread>([this] { drainInbox(); }, [this] { finishInbox(); },
                                                cut);
    mSide
        = std::make_unique<QraWorkerThread>([this] { drainSide(); }, [this] { finishSide(); }, cut);
    moveToThread(mThread.get());
    mThread->start();
    mSide->start();
}

void Qradealer::cutTransport()
{
    // From now on every call of the object only keeps what it carries. Once:
    // both threads' stops ask for it.
    if (mCutAsked.exchange(true, std::memory_order_acq_rel))
        return;
    if (QraTransportControl::cutOff(exportObj()))
        mCut.store(true, std::memory_order_release);
}

void Qradealer::beginStop()
{
    if (mThread)
        mThread->requestStop();
    if (mSide)
        mSide->requestStop();
}

void Qradealer::finishStop(Clock::time_point deadline)
{
    if (mThread)
        mThread->finishStop(deadline);
    if (mSide)
        mSide->finishStop(deadline);
}

void Qradealer::stopThread()
{
    stopThreads({this});
}

void Qradealer::stopThreads(std::initializer_list<Qradealer *> dealers)
{
    // Hosts rely on shutting down in bounded time, even with sends stuck on
    // the network: every thread is asked at once, and all share one bound.
    for (Qradealer *dealer : dealers) {
        if (dealer)
            dealer->beginStop();
    }
    const Clock::time_point deadline
        = Clock::now() + std::chrono::milliseconds(QraWorkerThread::StopBoundMs);
    for (Qradealer *dealer : dealers) {
        if (dealer)
            dealer->finishStop(deadline);
    }
    // What the workers could not write, once all threads have ended, so that
    // another process's store lock adds one short wait to the bound, not one
    // per dealer inside it. The store refuses once the application or the
    // process is ending.
    for (Qradealer *dealer : dealers) {
        if (dealer && dealer->mThread && !dealer->workerGone())
            dealer->storeWork(StopLockWaitMs);
    }
}

bool Qradealer::onWorkerThread() const
{
    return mThread && QThread::currentThread() == mThread.get();
}

bool Qradealer::onDealerThread() const
{
    return onWorkerThread() || (mSide && QThread::currentThread() == mSide.get());
}

void Qradealer::setData(QraBag data)
{
    // Called by name into the worker: behind what it holds.
    if (onWorkerThread())
        push(Pending {std::move(data), QString(), false, false});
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
    queue(data, false);
}

void Qradealer::queueHostRecord(const QraBag &record)
{
    queue(record, true);
}

void Qradealer::queueTrackId(const QString &id)
{
    if (!mThread) {
        storeTrackId(id);
        return;
    }
    push(Pending {QraBag(), id, true, false});
}

void Qradealer::queue(const QraBag &data, bool fill)
{
    if (!mThread) {
        // No worker: sent here and now, as a direct call would be.
        mQueued.fetch_add(1, std::memory_order_acq_rel);
        QraBag record = data;
        if (fill)
            qraFillRecord(record, mIdentity);
        sendAsync(std::move(record));
        return;
    }
    bool wake = false;
    bool full = false;
    {
        std::lock_guard<std::mutex> locker(mInboxLock);
        full = mInbox.size() >= size_t(MaxHeldRecords);
        if (!full) {
            // Counted under the lock, so that the worker never takes a
            // record before it was counted.
            mQueued.fetch_add(1, std::memory_order_acq_rel);
            wake = mInbox.empty();
            mInbox.push_back(Pending {data, QString(), false, fill});
        }
    }
    if (full)
        overflow(data, fill);
    else if (wake) // the worker drains until it finds the queue empty
        mThread->wake();
}

void Qradealer::push(Pending pending)
{
    bool wake;
    {
        std::lock_guard<std::mutex> locker(mInboxLock);
        wake = mInbox.empty();
        mInbox.push_back(std::move(pending));
    }
    if (wake && !onWorkerThread())
        mThread->wake();
}

bool Qradealer::takeInbox(Pending *next)
{
    std::lock_guard<std::mutex> locker(mInboxLock);
    if (mInbox.empty())
        return false;
    *next = std::move(mInbox.front());
    mInbox.pop_front();
    return true;
}

void Qradealer::drainInbox()
{
    // Store work a side thread asked for goes between records, so that a
    // long backlog does not hold it up; once stopping, the stop makes the
    // last attempt.
    const auto storeWorkDue = [this] {
        return mStoreWorkDue.load(std::memory_order_relaxed)
            && mStoreWorkDue.exchange(false, std::memory_order_acq_rel);
    };
    Pending next;
    while (!mThread->stopRequested()) {
        if (storeWorkDue())
            runStoreWork();
        if (!takeInbox(&next))
            return;
        if (next.isTrackId) {
            storeTrackId(std::move(next.trackId));
            continue;
        }
        if (next.fill)
            qraFillRecord(next.record, mIdentity);
        sendAsync(std::move(next.record));
    }
}

void Qradealer::finishInbox()
{
    // The retry timer goes with the worker; stopThreads() makes the last
    // attempt at the store.
    if (mStoreRetryTimer)
        killTimer(std::exchange(mStoreRetryTimer, 0));
    // Stopped: with the transport cut off, each call only hands its record
    // to the spool, as many as the stop bound leaves time for.
    const Clock::time_point deadline = mThread->stopDeadline();
    const bool keep = mCut.load(std::memory_order_acquire);
    quint64 late = 0;
    Pending next;
    while (takeInbox(&next)) {
        if (next.isTrackId) {
            storeTrackId(std::move(next.trackId));
        } else if (keep && Clock::now() < deadline) {
            if (next.fill)
                qraFillRecord(next.record, mIdentity);
            sendAsync(std::move(next.record));
        } else {
            late += keep ? 1 : 0;
            recordDone();
        }
    }
    if (late > 0 && debugLine())
        writeDropped(spoolsOverflow() ? "bigdata" : "google", late, "past the stop bound");
}

void Qradealer::overflow(QraBag record, bool fill)
{
    if (spoolsOverflow() && mSide) {
        bool queued = false;
        bool wake = false;
        {
            std::lock_guard<std::mutex> locker(mSideLock);
            if (mOverflow.size() < size_t(MaxHeldRecords)) {
                wake = mOverflow.empty();
                if (fill)
                    qraFillRecord(record, mIdentity);
                mOverflow.push_back(std::move(record));
                queued = true;
            }
        }
        if (wake)
            mSide->wake();
        if (queued)
            return;
    }
    noteDropped(spoolsOverflow() ? "bigdata" : "google",
                mDropped.fetch_add(1, std::memory_order_acq_rel) + 1);
}

void Qradealer::drainSide()
{
    for (;;) {
        std::unique_ptr<SyncJob> job;
        QraBag record;
        {
            std::lock_guard<std::mutex> locker(mSideLock);
            // The synchronous job first: a caller waits for it.
            if (mSyncJob) {
                job = std::move(mSyncJob);
            } else if (!mOverflow.empty() && !mSide->stopRequested()) {
                record = std::move(mOverflow.front());
                mOverflow.pop_front();
                ++mOverflowInHand;
            } else {
                return;
            }
        }
        if (job)
            runSyncJob(std::move(*job));
        else
            spoolRecord(std::move(record));
    }
}

void Qradealer::finishSide()
{
    const Clock::time_point deadline = mSide->stopDeadline();
    const bool keep = mCut.load(std::memory_order_acquire);
    for (;;) {
        std::unique_ptr<SyncJob> job;
        QraBag record;
        {
            std::lock_guard<std::mutex> locker(mSideLock);
            if (mSyncJob) {
                job = std::move(mSyncJob);
            } else if (!mOverflow.empty()) {
                record = std::move(mOverflow.front());
                mOverflow.pop_front();
                ++mOverflowInHand;
            } else {
                return;
            }
        }
        if (job) {
            runSyncJob(std::move(*job));
        } else if (keep && Clock::now() < deadline) {
            spoolRecord(std::move(record));
        } else {
            std::lock_guard<std::mutex> locker(mSideLock);
            --mOverflowInHand;
        }
    }
}

void Qradealer::spoolRecord(QraBag record)
{
    // Only with a transport that keeps what a passed deadline cuts off;
    // another one would send it, stuck like the worker is.
    if (isReportingEnabled() && QraTransportControl::canCutOff()) {
        const QraTransportControl::ThreadDeadline passed(kPassed);
        mSyncData = std::move(record);
        mRecreated[SyncChannel] = false;
        send(true);
    }
    std::lock_guard<std::mutex> locker(mSideLock);
    --mOverflowInHand;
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

void Qradealer::requestStoreWork()
{
    if (onWorkerThread()) {
        runStoreWork();
        return;
    }
    if (mThread && mThread->isRunning()) {
        // The side thread's synchronous success (or a caller's): the worker
        // writes it. One stopping leaves it to the stop's last attempt.
        if (!mThread->stopRequested()) {
            mStoreWorkDue.store(true, std::memory_order_release);
            mThread->wake();
        }
        return;
    }
    // No worker: a dealer used directly, or one whose threads have ended.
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
    const quint64 ticket = beginSyncData(std::move(data), deadline);
    if (ticket == 0)
        return false;
    waitSyncData(ticket, deadline);
    return true;
}

quint64 Qradealer::beginSyncData(QraBag data, Clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> locker(mSyncChannelLock);
        const auto free = [this] { return !mSyncChannelBusy; };
        if (deadline == Clock::time_point::max())
            mSyncChannelFree.wait(locker, free);
        else if (!mSyncChannelFree.wait_until(locker, deadline, free))
            return 0;
        mSyncChannelBusy = true;
    }
    mSyncInHand.fetch_add(1, std::memory_order_acq_rel);
    if (!mSide || mSide->stopRequested()) {
        // No side thread (a dealer used directly, or stopped): in the
        // caller's thread.
        runSyncJob(SyncJob {std::move(data), deadline});
        std::lock_guard<std::mutex> locker(mSideLock);
        return mSyncBegun;
    }
    quint64 ticket;
    {
        std::lock_guard<std::mutex> locker(mSideLock);
        mSyncJob = std::make_unique<SyncJob>(SyncJob {std::move(data), deadline});
        ticket = ++mSyncBegun;
    }
    mSide->wake();
    return ticket;
}

bool Qradealer::waitSyncData(quint64 ticket, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> locker(mSideLock);
    const auto done = [this, ticket] { return mSyncDone >= ticket; };
    if (deadline == Clock::time_point::max()) {
        mSyncFinished.wait(locker, done);
        return true;
    }
    return mSyncFinished.wait_until(locker, deadline, done);
}

quint64 Qradealer::syncTicket() const
{
    std::lock_guard<std::mutex> locker(mSideLock);
    return mSyncBegun;
}

void Qradealer::runSyncJob(SyncJob job)
{
    if (isReportingEnabled()) {
        // No transport call of this thread past the caller's deadline.
        std::optional<QraTransportControl::ThreadDeadline> bound;
        if (job.deadline != Clock::time_point::max())
            bound.emplace(job.deadline);
        mSyncData = std::move(job.record);
        mRecreated[SyncChannel] = false;
        send(true);
    }
    mSyncInHand.fetch_sub(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> locker(mSyncChannelLock);
        mSyncChannelBusy = false;
    }
    mSyncChannelFree.notify_one();
    {
        std::lock_guard<std::mutex> locker(mSideLock);
        if (mSide)
            ++mSyncDone;
        else
            mSyncDone = ++mSyncBegun;
    }
    mSyncFinished.notify_all();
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
    int spooling;
    {
        std::lock_guard<std::mutex> locker(mSideLock);
        spooling = int(mOverflow.size()) + mOverflowInHand;
    }
    return int(std::min<quint64>(async, quint64(INT_MAX / 2)))
        + mSyncInHand.load(std::memory_order_acquire) + spooling;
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
        push(Pending {QraBag(), std::move(id), true, false});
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
    // At the process's exit only a transport cut off may be called: its
    // calls make no traffic, they hand what they carry to the spool.
    const bool exiting = QraWorkerThread::processExiting();
    const bool cut = mCut.load(std::memory_order_acquire);
    if (attempts >= MaxAttempts || !isReportingEnabled() || (exiting && !cut)) {
        attempts = 0;
        return nullptr;
    }
    if (ExportObj *transport = exportObj())
        return transport;
    // A new object would not be cut off.
    if (!exiting && !cut && recreateExportObj(sync))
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
