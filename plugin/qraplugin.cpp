#include "qraplugin.h"

#include "qrabagmetatype_p.h"
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qranetwork.h"
#include "qraversion.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QMetaMethod>
#include <QtCore/QSettings>
#include <QtGui/QDesktopServices>

namespace {
QAtomicPointer<std::remove_pointer_t<QraPlugin::NetworkTest>> sNetworkTest;

// "setData(QraBag)" is looked up by name once: looked up on every report, it
// took half of the host's instructions for an asynchronous one. Both dealers
// inherit it from Qradealer and declare no methods of their own.
const QMetaMethod &setDataMethod()
{
    static const QMetaMethod sMethod = Qradealer::staticMetaObject.method(
        Qradealer::staticMetaObject.indexOfMethod("setData(QraBag)"));
    return sMethod;
}

template<typename Dealer> void handOver(Dealer *dealer, const QraBag &record, bool direct)
{
    if (!dealer)
        return;
    if (direct)
        dealer->setSyncData(record);
    else
        setDataMethod().invoke(dealer, Qt::AutoConnection, Q_ARG(QraBag, record));
}
} // namespace

QraPlugin::QraPlugin()
    : mTrackIdHandoff([this]() -> QObject * { return mKelvaroDealer; })
{ }

QraPlugin::~QraPlugin()
{
    releaseDealers();
}

void QraPlugin::releaseDealers()
{
    // The big-data dealer first, then Google Analytics; each thread is
    // stopped before its dealer goes.
    if (mKelvaroDealer) {
        mKelvaroDealer->stopThread();
        delete std::exchange(mKelvaroDealer, nullptr);
    }
    if (mGoogleDealer) {
        mGoogleDealer->stopThread();
        delete std::exchange(mGoogleDealer, nullptr);
    }
}

QString QraPlugin::getVersion()
{
    return QStringLiteral("1.1.4.0");
}

int QraPlugin::init(const QString &gaTrackId, const QString &ga4TrackId, const QString &productName,
                    const QString &productVersion, const QUrl &installPage, const QUrl &updatePage)
{
    qraRegisterBagMetaType();
    // A second init replaces the first pair of dealers instead of leaving
    // their threads running unreferenced.
    releaseDealers();

    mIdentity.gaTrackId = gaTrackId;
    mIdentity.ga4TrackId = ga4TrackId;
    mIdentity.productName = productName;
    mIdentity.productVersion = productVersion;
    mEntryType = dealJump(installPage, updatePage);

    mGoogleDealer = new QraGoogleDealer;
    mGoogleDealer->enableThread();

    auto kelvaro = std::make_unique<QraKelvaroDealer>();
    kelvaro->init(mIdentity.productName, mIdentity.productVersion, mEntryType);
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
    const QraBag filled = qraFilledRecord(record, mIdentity);
    const bool direct = sync && networkUsable();
    handOver(mGoogleDealer, filled, direct);
    handOver(mKelvaroDealer, filled, direct);
}

void QraPlugin::coreFuncFlag(QraBag record, bool start)
{
    sendReport(qraCoreFuncRecord(record, start, mIdentity), false);
}

void QraPlugin::reportSpecial(const QVariantMap &map)
{
    if (!mGoogleDealer && !mKelvaroDealer)
        return;
    const QraSpecialReport report = qraSpecialReport(map);
    handOver(mGoogleDealer, report.record, false);
    if (report.sendIt)
        handOver(mKelvaroDealer, report.record, false);
}

void QraPlugin::setTrackId(const QString &id)
{
    mTrackIdHandoff.setTrackId(id);
}

int QraPlugin::dealJump(const QUrl &installPage, const QUrl &updatePage)
{
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("velmora"),
                    QStringLiteral("Qt"));
    const QString key = mIdentity.productName + QLatin1String("_version");
    const QString stored = store.value(key, QString()).toString();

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
    store.setValue(key, mIdentity.productVersion);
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
    if (NetworkTest test = sNetworkTest.loadAcquire())
        return test();
    return networkAccessible();
}

void QraPlugin::setNetworkTestForTesting(NetworkTest test)
{
    sNetworkTest.storeRelease(test);
}
