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
#include <limits>
#include <memory>
#include <mutex>

class ExportObj;
class QThread;
class QraWorkerThread;

// One sink's worker: lives on a thread of its own and serves two channels.
// The asynchronous channel (setData, queued) sends in the worker thread; the
// synchronous channel (setSyncData) sends in the caller's thread, one caller
// at a time. Each channel has its own record slot and attempt counter; the
// transport object and the track id are shared by both and guarded by mLock,
// which is never held across a transport call.
class Qradealer : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    explicit Qradealer(QObject *parent = nullptr);
    ~Qradealer() override;

    void enableThread();
    void stopThread();

    Q_INVOKABLE void setData(QraBag data);
    // A host's record, its identity fields filled in by the worker.
    Q_INVOKABLE void setHostRecord(QraBag data);
    void setSyncData(QraBag data);
    Q_INVOKABLE void setTrackId(QString id);

    // The owner's hand-over to the asynchronous channel: counted for
    // pendingRecords() and waitForQueued(), then queued to "setData".
    void queueData(const QraBag &data);
    // queueData() of a host's record, filled in with the identity in the
    // worker: copying the identity in the host's thread cost it a third of
    // an asynchronous report.
    void queueHostRecord(const QraBag &record);
    // What setHostRecord() fills in. Set before enableThread().
    void setIdentity(const QraIdentity &identity) { mIdentity = identity; }
    // setSyncData() when the synchronous channel is free by the deadline;
    // false (and nothing done) when another caller holds it until then.
    bool trySetSyncData(QraBag data, Clock::time_point deadline);

    // Records handed over with queueData() and not yet sent or given up,
    // plus the synchronous one in hand.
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

    enum Channel { AsyncChannel = 0, SyncChannel = 1 };
    static constexpr int MaxAttempts = 3;
    // What stopThread() waits at most for another process's store lock.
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
    // stopThread() once the worker has ended, or by the caller when there is
    // no worker.
    virtual bool storeWork(int lockWaitMs)
    {
        Q_UNUSED(lockWaitMs)
        return false;
    }
    // Has storeWork() run soon: at once in the worker, else in the worker's
    // next turn (the host's thread never writes the store in a report).
    void requestStoreWork();
    void timerEvent(QTimerEvent *event) override;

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
    };
    void drainPending();
    void runStoreWork();
    void sendAsync(QraBag data);
    void storeTrackId(QString id);
    void recordDone();
    void queue(const QMetaMethod &method, const QraBag &data);

    std::unique_ptr<QraWorkerThread> mThread;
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
    // Calls taken in by the worker's event dispatcher, in order of arrival,
    // waiting for the worker's loop. Worker thread only.
    std::deque<Pending> mPending;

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
