#include "qraplugin.h"

#include "qraapplifetime.h"
#include "qrabagmetatype_p.h"
#include "qraenvironment.h"
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qranetwork.h"
#include "qrasettingsstore.h"
#include "qratransportcontrol.h"
#include "qraversion.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QDate>
#include <QtGui/QDesktopServices>

#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
#ifdef QRA_TEST_HOOKS
QAtomicPointer<std::remove_pointer_t<QraPlugin::NetworkTest>> sNetworkTest;
#endif

std::chrono::milliseconds syncBudgetFromEnvironment()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("QRA_SYNC_BUDGET_MS", &ok);
    return std::chrono::milliseconds(ok && ms > 0 ? ms : QraPlugin::DefaultSyncBudgetMs);
}

// Dealers of a forked child: their worker is in the parent and their locks
// may be held for ever. Kept reachable, never touched again.
void abandon(Qradealer *dealer)
{
    static std::vector<Qradealer *> &sAbandoned = *new std::vector<Qradealer *>;
    sAbandoned.push_back(dealer);
}

// After its threads were stopped.
template<typename Dealer> void release(Dealer *&dealer)
{
    if (!dealer)
        return;
    if (dealer->workerGone()) {
        abandon(std::exchange(dealer, nullptr));
        return;
    }
    delete std::exchange(dealer, nullptr);
}

bool running(const Qradealer *dealer)
{
    return dealer && !dealer->workerGone();
}
} // namespace

QraPlugin::QraPlugin()
    : mTrackIdHandoff([this](const QString &id) {
        // The poll runs in the host's thread, which need not be ours.
        std::shared_lock<std::shared_mutex> state(mStateLock, std::try_to_lock);
        if (!state.owns_lock() || !mKelvaroDealer)
            return false;
        // Queued into the dealer's thread, behind the records handed over before.
        mKelvaroDealer->queueTrackId(id);
        return true;
    })
    , mForcedOff(qraEnvironmentForbidsReporting())
{ }

QraPlugin::~QraPlugin()
{
    // Waits for a report another thread is making (at most its budget).
    std::unique_lock<std::shared_mutex> state(mStateLock);
    mTrackIdHandoff.shutDown();
    releaseDealers();
}

void QraPlugin::releaseDealers()
{
    // Both dealers' threads stop together, within one bound, before either
    // dealer goes; then the big-data dealer, then Google Analytics.
    Qradealer::stopThreads({running(mKelvaroDealer) ? mKelvaroDealer : nullptr,
                            running(mGoogleDealer) ? mGoogleDealer : nullptr});
    release(mKelvaroDealer);
    release(mGoogleDealer);
}

QString QraPlugin::getVersion()
{
    return QStringLiteral(QRA_VERSION);
}

int QraPlugin::init(const QString &gaTrackId, const QString &ga4TrackId, const QString &productName,
                    const QString &productVersion, const QUrl &installPage, const QUrl &updatePage)
{
    std::unique_lock<std::shared_mutex> state(mStateLock);
    // Once a process: registering again searches Qt's registry by name.
    static const int sBagType = qraRegisterBagMetaType();
    Q_UNUSED(sBagType)
    // Qt 5.15 makes its calendar on first use without a lock; the workers
    // read and write dates (the first-start day), so it is made here, in
    // the host's thread, before they start.
    static const bool sCalendar = !QDate(1970, 1, 1).toString(Qt::ISODate).isEmpty();
    Q_UNUSED(sCalendar)
    // A second init replaces the first pair of dealers instead of leaving
    // their threads running unreferenced.
    releaseDealers();

    mIdentity.gaTrackId = gaTrackId;
    mIdentity.ga4TrackId = ga4TrackId;
    mIdentity.productName = productName;
    mIdentity.productVersion = productVersion;
    mSyncBudget = syncBudgetFromEnvironment();
    mForcedOff = qraEnvironmentForbidsReporting();
    // A choice made before init is stored now that the product is known.
    if (std::exchange(mConsentChosenBeforeInit, false))
        QraSettingsStore::setValue(reportingKey(), mConsent.load());
    else
        mConsent = QraSettingsStore::value(reportingKey(), true).toBool();
    mInitialised = true;
    // Before the dealers' transport objects, so that they spool as this
    // product's and a declined user's leftovers of it are gone before
    // anything could replay them.
    QraTransportControl::setProduct(mIdentity.productName);
    QraTransportControl::setReportingEnabled(reportingActive());

    mEntryType = dealJump(installPage, updatePage);

    mGoogleDealer = new QraGoogleDealer;
    mGoogleDealer->setIdentity(mIdentity);
    mGoogleDealer->setReportingEnabled(reportingActive());
    mGoogleDealer->enableThread();

    auto kelvaro = std::make_unique<QraKelvaroDealer>();
    kelvaro->init(mIdentity.productName, mIdentity.productVersion, mEntryType);
    kelvaro->setIdentity(mIdentity);
    kelvaro->setReportingEnabled(reportingActive());
    // An id given before init is the dealer's before its first record.
    QString trackId;
    if (mTrackIdHandoff.takeTrackId(&trackId))
        kelvaro->setTrackId(trackId);
    mKelvaroDealer = kelvaro.release();
    mKelvaroDealer->enableThread();

    return mEntryType;
}

void QraPlugin::dataReport(QraBag record, bool sync)
{
    sendReport(record, sync);
}

void QraPlugin::sendReport(const QraBag &record, bool sync)
{
    const Clock::time_point start = Clock::now();
    std::shared_lock<std::shared_mutex> state(mStateLock, std::try_to_lock);
    // A report after the application object is gone (from a static
    // destructor, say) would post into Qt's machinery as it goes.
    if (!state.owns_lock() || (!mGoogleDealer && !mKelvaroDealer) || !reportingActive()
        || !QraAppLifetime::usable())
        return;
    if (!(sync && networkUsable())) {
        mGoogleDealer->queueHostRecord(record);
        mKelvaroDealer->queueHostRecord(record);
        return;
    }
    const QraBag filled = qraFilledRecord(record, mIdentity);
    // Google Analytics first, then the big-data dealer, each sent by its
    // dealer's side thread while this one waits, none of their transport
    // calls past the budget. This thread returns at the budget whatever is
    // left: what it cuts off goes on to the transport's spool over there.
    const Clock::time_point deadline = start + mSyncBudget;
    for (Qradealer *dealer :
         {static_cast<Qradealer *>(mGoogleDealer), static_cast<Qradealer *>(mKelvaroDealer)}) {
        if (const quint64 ticket = handOverSync(dealer, filled, deadline))
            dealer->waitSyncData(ticket, deadline);
    }
}

quint64 QraPlugin::handOverSync(Qradealer *dealer, const QraBag &record, Clock::time_point deadline)
{
    // Another host thread holding the channel past the deadline: queued
    // instead, as without a network.
    const quint64 ticket = dealer->beginSyncData(record, deadline);
    if (!ticket)
        dealer->queueData(record);
    return ticket;
}

void QraPlugin::coreFuncFlag(QraBag record, bool start)
{
    QraBag flagged;
    {
        std::shared_lock<std::shared_mutex> state(mStateLock, std::try_to_lock);
        if (!state.owns_lock())
            return;
        flagged = qraCoreFuncRecord(record, start, mIdentity);
    }
    sendReport(flagged, false);
}

void QraPlugin::reportSpecial(const QVariantMap &map)
{
    std::shared_lock<std::shared_mutex> state(mStateLock, std::try_to_lock);
    if (!state.owns_lock() || (!mGoogleDealer && !mKelvaroDealer) || !reportingActive()
        || !QraAppLifetime::usable())
        return;
    const QraSpecialReport report = qraSpecialReport(map);
    mGoogleDealer->queueData(report.record);
    if (report.sendIt)
        mKelvaroDealer->queueData(report.record);
}

void QraPlugin::setTrackId(const QString &id)
{
    mTrackIdHandoff.setTrackId(id);
}

bool QraPlugin::flush(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(qMax(0, timeoutMs));
    // Not a timed lock: ThreadSanitizer does not follow one. init() or the
    // destructor holds it only in a host that breaks the one-thread rule.
    std::shared_lock<std::shared_mutex> state(mStateLock, std::try_to_lock);
    while (!state.owns_lock()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.try_lock();
    }
    if (!mGoogleDealer && !mKelvaroDealer)
        return true;
    // Only what was handed over before this call: the workers take records
    // in order, so the counts of now are the records to wait for.
    const quint64 google = mGoogleDealer->queuedCount();
    const quint64 kelvaro = mKelvaroDealer->queuedCount();
    const quint64 googleSync = mGoogleDealer->syncTicket();
    const quint64 kelvaroSync = mKelvaroDealer->syncTicket();
    return mGoogleDealer->waitForQueued(google, deadline)
        && mKelvaroDealer->waitForQueued(kelvaro, deadline)
        && mGoogleDealer->waitSyncData(googleSync, deadline)
        && mKelvaroDealer->waitSyncData(kelvaroSync, deadline);
}

int QraPlugin::pendingReports() const
{
    std::shared_lock<std::shared_mutex> state(mStateLock);
    int pending = 0;
    if (mGoogleDealer)
        pending += mGoogleDealer->pendingRecords();
    if (mKelvaroDealer)
        pending += mKelvaroDealer->pendingRecords();
    return pending;
}

void QraPlugin::setReportingEnabled(bool enabled)
{
    std::unique_lock<std::shared_mutex> state(mStateLock);
    mConsent = enabled;
    // Before init the product, and so the key, is not known yet: init
    // stores the choice.
    if (mInitialised)
        QraSettingsStore::setValue(reportingKey(), enabled);
    else
        mConsentChosenBeforeInit = true;
    applyReporting();
}

bool QraPlugin::reportingEnabled() const
{
    return reportingActive();
}

QraControlInterface11::ReportingState QraPlugin::reportingState() const
{
    if (mForcedOff.load())
        return ReportingOffByEnvironment;
    return mConsent.load() ? ReportingOn : ReportingOffByUser;
}

bool QraPlugin::reportingActive() const
{
    return mConsent.load() && !mForcedOff.load();
}

void QraPlugin::applyReporting()
{
    const bool active = reportingActive();
    // The dealers drop what they hold; the transport empties what it kept
    // and stops replaying it.
    if (mGoogleDealer)
        mGoogleDealer->setReportingEnabled(active);
    if (mKelvaroDealer)
        mKelvaroDealer->setReportingEnabled(active);
    // Before init the transport does not know whose entries a no would
    // remove; init tells it both.
    if (mInitialised)
        QraTransportControl::setReportingEnabled(active);
}

QString QraPlugin::reportingKey() const
{
    return mIdentity.productName + QLatin1String("_reporting");
}

void QraPlugin::setAuditLog(const QString &path)
{
    std::lock_guard<std::mutex> locker(mAuditLock);
    mAuditLog = path;
    mAuditLogSet = true;
    QraTransportControl::setAuditLog(path);
}

QString QraPlugin::auditLog() const
{
    std::lock_guard<std::mutex> locker(mAuditLock);
    // Until the host chooses, the transport writes where its environment
    // says, and a "What is sent" view should find it there.
    if (!mAuditLogSet)
        return qEnvironmentVariable("BREVANT_AUDIT_FILE");
    return mAuditLog;
}

QString QraPlugin::versionKey() const
{
    return mIdentity.productName + QLatin1String("_version");
}

int QraPlugin::dealJump(const QUrl &installPage, const QUrl &updatePage)
{
    const QString stored = QraSettingsStore::value(versionKey(), QString()).toString();
    int entry = EntryIcon;
    if (stored.isEmpty()) {
        QDesktopServices::openUrl(installPage);
        entry = EntryInstall;
    } else if (qraIsNewerVersion(mIdentity.productVersion, stored)) {
        QDesktopServices::openUrl(updatePage);
        entry = EntryUpdate;
    } else {
        return EntryIcon;
    }
    // Written after the page was opened.
    QraSettingsStore::setValue(versionKey(), mIdentity.productVersion);
    return entry;
}

bool QraPlugin::networkAccessible()
{
    // Both probes always run, in this order.
    const auto [interfaceUp, reachable] = qraNetworkTest();
    return interfaceUp && reachable;
}

bool QraPlugin::networkUsable()
{
#ifdef QRA_TEST_HOOKS
    if (NetworkTest test = sNetworkTest.loadAcquire())
        return test();
#endif
    return networkAccessible();
}

#ifdef QRA_TEST_HOOKS
void QraPlugin::setNetworkTestForTesting(NetworkTest test)
{
    sNetworkTest.storeRelease(test);
}
#endif
