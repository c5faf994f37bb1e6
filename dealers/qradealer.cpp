#include "qradealer.h"

#include "exportobj.h"
#include "qraworkerthread.h"

Qradealer::Qradealer(QObject *parent)
    : QObject(parent)
    , mExportObj(CreateExportObj())
{ }

Qradealer::~Qradealer()
{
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
    mThread->stop(2000);
}

bool Qradealer::onWorkerLoop() const
{
    return mThread && QThread::currentThread() == mThread.get();
}

void Qradealer::setData(QraBag data)
{
    if (onWorkerLoop())
        mPending.push_back(Pending {std::move(data), QString(), false});
    else
        sendAsync(std::move(data));
}

void Qradealer::sendAsync(QraBag data)
{
    mData = std::move(data);
    mRecreated[AsyncChannel] = false;
    send(false);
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
}

void Qradealer::setSyncData(QraBag data)
{
    mSyncData = std::move(data);
    mRecreated[SyncChannel] = false;
    send(true);
}

void Qradealer::setTrackId(QString id)
{
    // Through the worker's queue, so that it keeps its place among the records.
    if (onWorkerLoop())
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
    if (attempts >= MaxAttempts) {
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
