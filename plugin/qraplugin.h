#ifndef QRAPLUGIN_H
#define QRAPLUGIN_H

#include "qracontrol.h"
#include "qrainterface.h"
#include "qrareports.h"
#include "qratrackidhandoff.h"

#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

class QraGoogleDealer;
class QraKelvaroDealer;
class Qradealer;

class QraPlugin : public QraInterface, public QraControlInterface11
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Plugin.PublicLibrary.Module.QraPlugin" FILE "qraplugin.json")
    Q_INTERFACES(QraInterface QraControlInterface QraControlInterface11)
public:
    QraPlugin();
    ~QraPlugin() override;

    QString getVersion() override;
    void reportSpecial(const QVariantMap &map) override;
    int init(const QString &gaTrackId, const QString &ga4TrackId, const QString &productName,
             const QString &productVersion, const QUrl &installPage,
             const QUrl &updatePage) override;
    void coreFuncFlag(QraBag record, bool start) override;
    void dataReport(QraBag record, bool sync) override;
    void setTrackId(const QString &id) override;

    bool flush(int timeoutMs) override;
    int pendingReports() const override;
    void setReportingEnabled(bool enabled) override;
    bool reportingEnabled() const override;
    void setAuditLog(const QString &path) override;
    QString auditLog() const override;
    ReportingState reportingState() const override;

    void sendReport(const QraBag &record, bool sync);
    int dealJump(const QUrl &installPage, const QUrl &updatePage);
    // Exported, as hosts of the original library may call it.
    Q_DECL_EXPORT bool networkAccessible();

    QraGoogleDealer *googleDealer() const { return mGoogleDealer; }
    QraKelvaroDealer *kelvaroDealer() const { return mKelvaroDealer; }
    QraIdentity identity() const { return mIdentity; }

    // What a synchronous report may block its caller, at most.
    static constexpr int DefaultSyncBudgetMs = 3000;

#ifdef QRA_TEST_HOOKS
    // Lets tests take the synchronous route without depending on the
    // machine's network. Null restores the real test. Not in the module.
    using NetworkTest = bool (*)();
    static void setNetworkTestForTesting(NetworkTest test);
#endif

private:
    void releaseDealers();
    bool networkUsable();
    bool reportingActive() const;
    void applyReporting();
    QString reportingKey() const;
    QString versionKey() const;
    // The dealer's synchronous ticket, or 0 when the record was queued.
    static quint64 handOverSync(Qradealer *dealer, const QraBag &record,
                                std::chrono::steady_clock::time_point deadline);

    QraGoogleDealer *mGoogleDealer = nullptr;
    QraKelvaroDealer *mKelvaroDealer = nullptr;
    QraIdentity mIdentity;
    int mEntryType = EntryIcon;
    QraTrackIdHandoff mTrackIdHandoff;

    // init() and the destructor change the dealers and the identity while
    // no report runs; a report racing them is dropped (the interface asks
    // for one thread, but a host that breaks the rule must not crash).
    mutable std::shared_mutex mStateLock;
    std::chrono::milliseconds mSyncBudget {DefaultSyncBudgetMs};
    std::atomic<bool> mConsent {true};
    std::atomic<bool> mForcedOff {false};
    bool mConsentChosenBeforeInit = false;
    bool mInitialised = false;
    mutable std::mutex mAuditLock;
    QString mAuditLog;
    bool mAuditLogSet = false;
};

#endif // QRAPLUGIN_H
