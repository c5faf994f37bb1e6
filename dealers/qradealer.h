#ifndef QRADEALER_H
#define QRADEALER_H

#include "qrabag.h"
#include "qrareports.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>

class ExportObj;
class QThread;
class QraWorkerThread;

// One sink's worker: lives on a thread of its own and serves two channels.
// The asynchronous channel (queueData, setData) sends in the worker thread;
// the synchronous channel (setSyncData) sends in a side thread while its
// caller waits, at most until its deadline, one caller at a time: whatever a
// deadline cuts off goes on there, never in the caller's thread. Each channel
// has its own record slot and attempt counter; the transport object and the
// track id are shared by both and guarded by mLock, which is never held
// across a transport call.
//
// The worker holds at most MaxHeldRecords records; beyond them a sink that
// spools (the big-data one) has the side thread hand the record to the
// transport's spool without traffic, and the other drops it (counted on the
// debug line). A stop cuts the transport off, so that what the threads still
// hold is kept by the spool instead of dropped, within the stop bound.
class Qradealer : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    explicit Qradealer(QObject *parent = nullptr);
    ~Qradealer() override;

    void enableThread();
    void stopThread();
    // Stops the dealers' threads together, one bound for all of them; then
    // each dealer's last attempt at the store.
    static void stopThreads(std::initializer_list<Qradealer *> dealers);

    Q_INVOKABLE void setData(QraBag data);
    // A host's record, its identity fields filled in by the worker.
    Q_INVOKABLE void setHostRecord(QraBag data);
    void setSyncData(QraBag data);
    Q_INVOKABLE void setTrackId(QString id);

    // The owner's hand-over to the asynchronous channel: counted for
    // pendingRecords() and waitForQueued(), then queued to the worker.
    void queueData(const QraBag &data);
    // The track id, queued behind the records handed over before.
    void queueTrackId(const QString &id);
    // queueData() of a host's record, filled in with the identity in the
    // worker: copying the identity in the host's thread cost it a third of
    // an asynchronous report.
    void queueHostRecord(const QraBag &record);
    // What setHostRecord() fills in. Set before enableThread().
    void setIdentity(const QraIdentity &identity) { mIdentity = identity; }
    // setSyncData() when the synchronous channel is free by the deadline;
    // false (and nothing done) when another caller holds it until then. No
    // transport call runs past the deadline, and the caller waits no longer.
    bool trySetSyncData(QraBag data, Clock::time_point deadline);
    // trySetSyncData() in two halves, so that a caller can start both sinks'
    // sends before it waits: a ticket (0: the channel stayed busy), and the
    // wait for it, at most until the deadline.
    quint64 beginSyncData(QraBag data, Clock::time_point deadline);
    bool waitSyncData(quint64 ticket, Clock::time_point deadline);
    // The last synchronous ticket given out.
    quint64 syncTicket() const;

    // Records handed over with queueData() and not yet sent, spooled or given
    // up, plus the synchronous one in hand.
    int pendingRecords() const;
    // The count of records handed over with queueData() so far.
    quint64 queuedCount() const;
    // Waits until the first `count` records handed over with queueData() are
    // done, at most until the deadline. No event loop needed.
    bool waitForQueued(quint64 count, Clock::time_point deadline) const;

    // Off: no transport call; what the dealer holds and what reaches it is
    // dropped. Any thread.
    void setReportingEnabled(bool enabled);
    bool isReportingEnabled() const { return mReportingEnabled.load(std::memory_order_acquire); }

    // In the child of a fork(): the worker thread exists in the parent only,
    // and the dealer must be left alone (its locks may be held for ever).
    bool workerGone() const;

    QThread *workerThread() const;
    // Where the synchronous channel sends.
    QThread *sideThread() const;

    enum Channel { AsyncChannel = 0, SyncChannel = 1 };
    static constexpr int MaxAttempts = 3;
    static constexpr int MaxHeldRecords = 10000;
    // What a stop waits at most, after the threads' bound, for another
    // process's store lock.
    static constexpr int StopLockWaitMs = 100;
    // How often the worker tries again a store write that found the store's
    // lock taken by another process.
    static constexpr int StoreRetryMs = 500;

protected:
    virtual void send(bool sync) = 0;
    // Writes what the dealer keeps in the settings store, waiting at most
    // lockWaitMs for a lock another process holds; says whether some of it
    // is left for a later turn. Run by the worker between its transport calls
    // (never in a cancellable scope, so never cut through; a lock that is
    // taken is not waited for there, so the stop bound holds), by
    // stopThreads() once the threads have ended, or by the caller when there
    // is no worker.
    virtual bool storeWork(int lockWaitMs)
    {
        Q_UNUSED(lockWaitMs)
        return false;
    }
    // Has storeWork() run soon: at once in the worker, else in the worker's
    // next turn (neither the host's thread in a report nor the side thread
    // writes the store).
    void requestStoreWork();
    void timerEvent(QTimerEvent *event) override;
    // Whether a record beyond the bound is handed to the spool (else dropped).
    virtual bool spoolsOverflow() const { return false; }

    // The start of every send(): the channel's attempt test, then the
    // transport object. Null when send() has nothing more to do: the record's
    // attempts are used up, reporting is off or the process is exiting, or
    // there was no object, in which case the library is asked once more and
    // send() started over, only once per record, so that a library which
    // never gives an object drops the record instead of recursing without end.
    ExportObj *transportForSend(bool sync);
    const QraBag &channelData(bool sync) const { return sync ? mSyncData : mData; }
    int &retryCount(bool sync) { return mRetryCount[sync ? SyncChannel : AsyncChannel]; }
    QString trackId() const;
    bool onWorkerThread() const;
    // The worker's or the side thread: not the owner's.
    bool onDealerThread() const;

    // A pthread mutex rather than QMutex: ThreadSanitizer follows the former
    // but not QMutex's futex path inside the (uninstrumented) Qt library.
    mutable std::mutex mLock;

private:
    ExportObj *exportObj() const;
    bool recreateExportObj(bool sync);

    struct Pending
    {
        QraBag record;
        QString trackId;
        bool isTrackId = false;
        bool fill = false; // a host's record: identity filled in by the worker
    };
    struct SyncJob
    {
        QraBag record;
        Clock::time_point deadline;
    };
    void drainInbox();
    void finishInbox();
    void drainSide();
    void finishSide();
    bool takeInbox(Pending *next);
    void push(Pending pending);
    void overflow(QraBag record, bool fill);
    void runSyncJob(SyncJob job);
    void spoolRecord(QraBag record);
    void cutTransport();
    void beginStop();
    void finishStop(Clock::time_point deadline);
    void runStoreWork();
    void sendAsync(QraBag data);
    void storeTrackId(QString id);
    void recordDone();
    void queue(const QraBag &data, bool fill);

    std::unique_ptr<QraWorkerThread> mThread;
    std::unique_ptr<QraWorkerThread> mSide;
    // Store work asked for from another thread, for the worker's next turn.
    std::atomic<bool> mStoreWorkDue {false};
    int mStoreRetryTimer = 0; // worker thread only
    QraIdentity mIdentity;
    int mRetryCount[2] = {0, 0};
    QraBag mData;
    QraBag mSyncData;
    ExportObj *mExportObj = nullptr;
    QString mTrackId;
    bool mRecreated[2] = {false, false};
    // What the worker holds, in order of arrival: our own queue rather than
    // Qt's posted events, so that it is bounded, and still there for the
    // spool at a stop or at the process's exit (when Qt delivers no events).
    std::mutex mInboxLock;
    std::deque<Pending> mInbox;
    // The side thread's work: the synchronous job, and records beyond the
    // bound on their way to the spool.
    mutable std::mutex mSideLock;
    std::condition_variable mSyncFinished;
    std::unique_ptr<SyncJob> mSyncJob;
    quint64 mSyncBegun = 0;
    quint64 mSyncDone = 0;
    std::deque<QraBag> mOverflow;
    int mOverflowInHand = 0;
    std::atomic<bool> mCutAsked {false};
    std::atomic<bool> mCut {false};
    std::atomic<quint64> mDropped {0};

    // One synchronous caller at a time on the synchronous channel. A flag
    // under a pthread mutex rather than a timed mutex, whose timed lock
    // ThreadSanitizer does not follow.
    std::mutex mSyncChannelLock;
    std::condition_variable mSyncChannelFree;
    bool mSyncChannelBusy = false;
    std::atomic<bool> mReportingEnabled {true};
    std::atomic<int> mSyncInHand {0};
    std::atomic<quint64> mQueued {0};
    // Asynchronous records done (sent, given up or dropped), in order.
    mutable std::mutex mProgressLock;
    mutable std::condition_variable mProgress;
    quint64 mDone = 0;
    // The lowest count a waiter waits for: the worker wakes the waiters when
    // it is reached, not at every record.
    mutable quint64 mWakeAt = std::numeric_limits<quint64>::max();
};

#endif // QRADEALER_H
