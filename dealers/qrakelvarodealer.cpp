#include "qrakelvarodealer.h"

#include "exportobj.h"
#include "qradeviceprobe.h"
#include "qrakelvarodocument.h"
#include "qrasettingsstore.h"
#include "qraworkerthread.h"

#include <QtCore/QDate>

QraKelvaroDealer::QraKelvaroDealer(QObject *parent)
    : Qradealer(parent)
{ }

void QraKelvaroDealer::init(const QString &productName, const QString &productVersion, int entry)
{
    mProductName = productName;
    mProductVersion = productVersion;
    mEntry = entry;
    mIsNew = isFirstStartToday(); // the key is formed from mProductName
    const QraDeviceModel device = qraParseModel(qraRunModelTool());
    mModel = device.model;
    mBrand = device.brand;
}

void QraKelvaroDealer::send(bool sync)
{
    ExportObj *transport = transportForSend(sync);
    if (!transport)
        return;
    int &attempts = retryCount(sync);

    // Built once per record: its attempts are one document to the transport
    // (one key, one spool entry), even when the other channel's first
    // success comes in between.
    QByteArray &document = mDocument[sync ? SyncChannel : AsyncChannel];
    if (attempts == 0)
        document = reportDocument(isFirstReport(), sync);
    int outcome;
    {
        const QraWorkerThread::Cancellable cancellable;
        outcome = transport->sendBigData(document.constData());
    }
    if (outcome == 0) {
        saveData();
        attempts = 0;
        return;
    }
    ++attempts;
    send(sync);
}

QByteArray QraKelvaroDealer::reportDocument(bool firstReport, bool sync) const
{
    QraKelvaroContext context;
    context.isNew = mIsNew;
    context.brand = mBrand;
    context.model = mModel;
    context.trackId = trackId();
    context.entry = mEntry;
    context.withEntry = firstReport;
    return qraKelvaroDocument(context, channelData(sync));
}

QString QraKelvaroDealer::getReportData(bool firstReport, bool sync) const
{
    return QString::fromUtf8(reportDocument(firstReport, sync));
}

bool QraKelvaroDealer::isFirstReport() const
{
    std::lock_guard<std::mutex> locker(mLock);
    return mFirstReport;
}

QString QraKelvaroDealer::dateKey() const
{
    return mProductName + QLatin1String("_date");
}

bool QraKelvaroDealer::isFirstStartToday() const
{
    const QDate stored = QraSettingsStore::value(dateKey(), QDate()).toDate();
    return !(stored.isValid() && stored == QDate::currentDate());
}

void QraKelvaroDealer::saveData()
{
    // Both channels may succeed at the same moment: only the one that clears
    // the flag writes, so the store is written at most once per run.
    {
        std::lock_guard<std::mutex> locker(mLock);
        if (!mFirstReport)
            return;
        mFirstReport = false;
        mDatePending = mIsNew;
    }
    // The worker never opens the store: a worker terminated at the stop
    // bound inside Qt's settings code, its file I/O or its lock file (which
    // another process may hold for long) takes the host down with it. Its
    // owner's thread writes the date instead. A dealer without threads
    // writes it here, giving up rather than waiting for another process's
    // lock, and leaves it to the owner's next turn.
    if (onDealerThread())
        nudgeOwner();
    else
        writePendingDate(0);
}

void QraKelvaroDealer::ownerWork(int lockWaitMs)
{
    writePendingDate(lockWaitMs);
}

void QraKelvaroDealer::writePendingDate(int lockWaitMs)
{
    if (!mDatePending.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> locker(mLock);
        if (!mDatePending)
            return;
        mDatePending = false;
    }
    if (QraSettingsStore::setValue(dateKey(), QDate::currentDate(), lockWaitMs))
        return;
    std::lock_guard<std::mutex> locker(mLock);
    mDatePending = true;
}
