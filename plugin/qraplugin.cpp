#include "qraplugin.h"

#include "qrabagmetatype_p.h"
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qranetwork.h"
#include "qrasettingsstore.h"
#include "qratransportcontrol.h"
#include "qraversion.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QDesktopServices>

#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
#ifdef QRA_TEST_HOOKS
QAtomicPointer<std::remove_pointer_t<QraPlugin::NetworkTest>> sNetworkTest;
#endif

// The console convention (DO_NOT_TRACK=1) or our own switch.
bool environmentForbidsReporting()
{
    return qgetenv("DO_NOT_TRACK") == "1"
        || qgetenv("QRA_REPORTING").trimmed().toLower() == QByteArrayLiteral("off");
}

std::chrono::milliseconds syncBudgetFromEnvironment()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("QRA_SYNC_BUDGET_MS", &ok);
    return std::chrono::milliseconds(ok && ms > 0 ? ms : QraPlugin::DefaultSyncBudgetMs);
}

int ownerWorkEvent()
{
    static const int sType = QEvent::registerEventType();
    return sType;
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
    , mForcedOff(environmentForbidsReporting())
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
    return QStringLiteral("1.1.4.0");
}

int QraPlugin::init(const QString &gaTrackId, const QString &ga4TrackId, const QString &productName,
                    const QString &productVersion, const QUrl &installPage, const QUrl &updatePage)
{
    std::unique_lock<std::shared_mutex> state(mStateLock);
    // Once a process: registering again searches Qt's registry by name.
    static const int sBagType = qraRegisterBagMetaType();
    Q_UNUSED(sBagType)
    // A second init replaces the first pair of dealers instead of leaving
    // their threads running unreferenced.
    releaseDealers();

    mIdentity.gaTrackId = gaTrackId;
    mIdentity.ga4TrackId = ga4TrackId;
    mIdentity.productName = productName;
    mIdentity.productVersion = productVersion;
    mSyncBudget = syncBudgetFromEnvironment();
    mForcedOff = environmentForbidsReporting();
    // The launch's stored version and the user's stored choice are read in
    // one opening of the store: both are this init's reading of it.
    QString storedVersion;
    if (std::exchange(mConsentChosenBeforeInit, false)) {
        QraSettingsStore::setValue(reportingKey(), mConsent.load());
        storedVersion = QraSettingsStore::value(versionKey(), QString()).toString();
    } else {
        const QVector<QVariant> stored
            = QraSettingsStore::values({{versionKey(), QString()}, {reportingKey(), true}});
        storedVersion = stored.at(0).toString();
        mConsent = stored.at(1).toBool();
    }
    mInitialised = true;
    // Before the dealers' transport objects, so that a declined user's
    // leftovers are gone before anything could replay them.
    QraTransportControl::setReportingEnabled(reportingActive());

    mEntryType = classifyLaunch(storedVersion, installPage, updatePage);

    mGoogleDealer = new QraGoogleDealer;
    mGoogleDealer->setIdentity(mIdentity);
    mGoogleDealer->setReportingEnabled(reportingActive());
    mGoogleDealer->enableThread();

    auto kelvaro = std::make_unique<QraKelvaroDealer>();
    kelvaro->init(mIdentity.productName, mIdentity.productVersion, mEntryType);
    kelvaro->setIdentity(mIdentity);
    kelvaro->setReportingEnabled(reportingActive());
    // Into this object's thread: taken up by its event loop, if it runs one,
    // else by the next report, flush() or the destructor. A plain event, so
    // that nothing of ours crosses the threads inside it.
    kelvaro->setOwnerNudge(
        [this] { QCoreApplication::postEvent(this, new QEvent(QEvent::Type(ownerWorkEvent()))); });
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
    if (!state.owns_lock() || (!mGoogleDealer && !mKelvaroDealer) || !reportingActive())
        return;
    mKelvaroDealer->runOwnerWork(0);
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

void QraPlugin::customEvent(QEvent *)
{
    // Only the workers post custom events to this object. (The event itself
    // is not read: made by a worker and handed over inside Qt, which
    // ThreadSanitizer does not follow.)
    std::shared_lock<std::shared_mutex> state(mStateLock, std::try_to_lock);
    if (state.owns_lock() && mKelvaroDealer)
        mKelvaroDealer->runOwnerWork(0);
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
    if (!state.owns_lock() || (!mGoogleDealer && !mKelvaroDealer) || !reportingActive())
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
    const bool done = mGoogleDealer->waitForQueued(google, deadline)
        && mKelvaroDealer->waitForQueued(kelvaro, deadline)
        && mGoogleDealer->waitSyncData(googleSync, deadline)
        && mKelvaroDealer->waitSyncData(kelvaroSync, deadline);
    mKelvaroDealer->runOwnerWork(0);
    return done;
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
    QraTransportControl::setAuditLog(path);
}

QString QraPlugin::auditLog() const
{
    std::lock_guard<std::mutex> locker(mAuditLock);
    return mAuditLog;
}

QString QraPlugin::versionKey() const
{
    return mIdentity.productName + QLatin1String("_version");
}

int QraPlugin::dealJump(const QUrl &installPage, const QUrl &updatePage)
{
    return classifyLaunch(QraSettingsStore::value(versionKey(), QString()).toString(), installPage,
                          updatePage);
}

int QraPlugin::classifyLaunch(const QString &stored, const QUrl &installPage,
                              const QUrl &updatePage)
{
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
