#ifndef QRAPLUGIN_H
#define QRAPLUGIN_H

#include "qrainterface.h"
#include "qrareports.h"
#include "qratrackidhandoff.h"

class QraGoogleDealer;
class QraKelvaroDealer;

class Q_DECL_EXPORT QraPlugin : public QraInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Plugin.PublicLibrary.Module.QraPlugin" FILE "qraplugin.json")
    Q_INTERFACES(QraInterface)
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

    void sendReport(const QraBag &record, bool sync);
    int dealJump(const QUrl &installPage, const QUrl &updatePage);
    bool networkAccessible();

    QraGoogleDealer *googleDealer() const { return mGoogleDealer; }
    QraKelvaroDealer *kelvaroDealer() const { return mKelvaroDealer; }
    QraIdentity identity() const { return mIdentity; }

    // Lets tests take the synchronous route without depending on the
    // machine's network. Null restores the real test.
    using NetworkTest = bool (*)();
    static void setNetworkTestForTesting(NetworkTest test);

private:
    void releaseDealers();
    bool networkUsable();

    QraGoogleDealer *mGoogleDealer = nullptr;
    QraKelvaroDealer *mKelvaroDealer = nullptr;
    QraIdentity mIdentity;
    int mEntryType = EntryIcon;
    QraTrackIdHandoff mTrackIdHandoff;
};

#endif // QRAPLUGIN_H
