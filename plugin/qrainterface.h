// What a host compiles against to use the plug-in.
//
// Load the plug-in with QPluginLoader, cast its instance with
// qobject_cast<QraInterface *>, call init() once, then report. Every operation
// is called from the thread that created the instance and returns at once,
// except init() (up to about three seconds for the device probe) and a
// synchronous dataReport(), which sends in the caller's thread. Reports are
// fire and forget: nothing but init()'s launch kind and getVersion() ever
// comes back. Deleting the instance stops the workers within about two
// seconds each; records still queued then are dropped.
#ifndef QRAINTERFACE_H
#define QRAINTERFACE_H

#include "qrabag.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

// Launch kinds returned by init().
enum EntryType { EntryIcon = 0, EntryInstall = 1, EntryUpdate = 2 };

class QraInterface : public QObject
{
    Q_OBJECT
public:
    ~QraInterface() override { }

    // The order of these six operations is binary interface: never change it.
    virtual QString getVersion() = 0;
    virtual void reportSpecial(const QVariantMap &map) = 0;
    virtual int init(const QString &gaTrackId, const QString &ga4TrackId,
                     const QString &productName, const QString &productVersion,
                     const QUrl &installPage, const QUrl &updatePage)
        = 0;
    virtual void coreFuncFlag(QraBag record, bool start) = 0;
    virtual void dataReport(QraBag record, bool sync) = 0;
    virtual void setTrackId(const QString &id) = 0;
};

#define QraInterface_iid "Plugin.PublicLibrary.Module.Qra"
Q_DECLARE_INTERFACE(QraInterface, QraInterface_iid)

#endif // QRAINTERFACE_H
