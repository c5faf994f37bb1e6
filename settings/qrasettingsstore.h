#ifndef QRASETTINGSSTORE_H
#define QRASETTINGSSTORE_H

#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

// The plug-in's settings store: Qt's settings of the organisation "velmora"
// and the application "Qt", native format, user scope, opened afresh by every
// use. What it holds is the user's own: its folder is kept 0700 and its file
// 0600 whatever the umask, an existing one too. Once the application object
// is going or the process's exit has begun it is left alone: reads give their
// fallbacks and writes are not made.
namespace QraSettingsStore {

QVariant value(const QString &key, const QVariant &fallback = QVariant());

enum class Write {
    Done,
    LockTaken, // another process held the store's lock: worth trying again
    Failed, // the store could not be written, or is left alone by now
};

// Writes one value. With lockWaitMs >= 0 the write is given up when another
// process holds the store's lock for longer; with -1 it waits as Qt's
// settings do (up to their stale-lock time).
Write setValue(const QString &key, const QVariant &value, int lockWaitMs = -1);

QString fileName();

} // namespace QraSettingsStore

#endif // QRASETTINGSSTORE_H
