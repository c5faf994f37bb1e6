#include "qrakelvarodealer.h"

#include "exportobj.h"
#include "qradeviceprobe.h"
#include "qrakelvarodocument.h"
#include "qrasettingsstore.h"
#include "qraworkerthread.h"

#ifdef QRA_TEST_HOOKS
#include <QtCore/QAtomicPointer>
#endif

namespace {
#ifdef QRA_TEST_HOOKS
QAtomicPointer<std::remove_pointer_t<QraKelvaroDealer::Today>> sToday;
#endif

QDate today()
{
#ifdef QRA_TEST_HOOKS
    if (QraKelvaroDealer::Today hook = sToday.loadAcquire())
        return hook();
#endif
    return QDate::currentDate();
}
} // namespace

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
        document = getReportData(isFirstReport(), sync);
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

QByteArray QraKelvaroDealer::getReportData(bool firstReport, bool sync) const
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
    return !(stored.isValid() && stored == today());
}

void QraKelvaroDealer::saveData()
{
    // Both channels may succeed at the same moment: only the one that clears
    // the flag takes the day, so the store is written at most once per run.
    // The day is the success's, whenever the write comes: one at 23:59:59
    // written after midnight still counts for its own day.
    {
        std::lock_guard<std::mutex> locker(mLock);
        if (!mFirstReport)
            return;
        mFirstReport = false;
        if (!mIsNew)
            return;
        mPendingDate = today();
    }
    requestStoreWork();
}

bool QraKelvaroDealer::storeWork(int lockWaitMs)
{
    QDate day;
    {
        std::lock_guard<std::mutex> locker(mLock);
        day = mPendingDate;
    }
    if (!day.isValid())
        return false;
    // Tried again only while another process holds the store's lock; a store
    // that cannot be written leaves the next start of the day counted as
    // the first one again.
    if (QraSettingsStore::setValue(dateKey(), day, lockWaitMs)
        == QraSettingsStore::Write::LockTaken)
        return true;
    std::lock_guard<std::mutex> locker(mLock);
    mPendingDate = QDate();
    return false;
}

#ifdef QRA_TEST_HOOKS
void QraKelvaroDealer::setTodayForTesting(Today hook)
{
    sToday.storeRelease(hook);
}
#endif
