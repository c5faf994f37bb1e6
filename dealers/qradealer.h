#ifndef QRADEALER_H
#define QRADEALER_H

#include "qrabag.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <deque>
#include <memory>
#include <mutex>

class ExportObj;
class QThread;
class QraWorkerThread;

// One sink's worker: lives on a thread of its own and serves two channels.
// The asynchronous channel (setData, queued) sends in the worker thread; the
// synchronous channel (setSyncData) sends in the caller's thread. Each channel
// has its own record slot and attempt counter; the transport object and the
// track id are shared by both and guarded by mLock, which is never held
// across a transport call.
class Qradealer : public QObject
{
    Q_OBJECT
public:
    explicit Qradealer(QObject *parent = nullptr);
    ~Qradealer() override;

    void enableThread();
    void stopThread();

    Q_INVOKABLE void setData(QraBag data);
    void setSyncData(QraBag data);
    Q_INVOKABLE void setTrackId(QString id);

    QThread *workerThread() const;

    enum Channel { AsyncChannel = 0, SyncChannel = 1 };
    static constexpr int MaxAttempts = 3;

protected:
    virtual void send(bool sync) = 0;

    // The start of every send(): the channel's attempt test, then the
    // transport object. Null when send() has nothing more to do: the record's
    // attempts are used up, or there was no object, in which case the library
    // is asked once more and send() started over, only once per record, so
    // that a library which never gives an object drops the record instead of
    // recursing without end.
    ExportObj *transportForSend(bool sync);
    const QraBag &channelData(bool sync) const { return sync ? mSyncData : mData; }
    int &retryCount(bool sync) { return mRetryCount[sync ? SyncChannel : AsyncChannel]; }
    QString trackId() const;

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
    bool onWorkerLoop() const;
    void drainPending();
    void sendAsync(QraBag data);
    void storeTrackId(QString id);

    std::unique_ptr<QraWorkerThread> mThread;
    int mRetryCount[2] = {0, 0};
    QraBag mData;
    QraBag mSyncData;
    ExportObj *mExportObj = nullptr;
    QString mTrackId;
    bool mRecreated[2] = {false, false};
    // Calls taken in by the worker's event dispatcher, in order of arrival,
    // waiting for the worker's loop. Worker thread only.
    std::deque<Pending> mPending;
};

#endif // QRADEALER_H
