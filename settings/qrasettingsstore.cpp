#include "qrasettingsstore.h"

#include "qraapplifetime.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtCore/QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QraSettingsStore {
namespace {

QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("velmora"),
                     QStringLiteral("Qt"));
}

bool ownedAndOtherMode(const QByteArray &path, mode_t type, mode_t wanted)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 && (info.st_mode & S_IFMT) == type
        && info.st_uid == ::geteuid() && (info.st_mode & 07777) != wanted;
}

// Qt creates missing folders with 0777 and files with 0666, less the umask.
void makePrivateFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
    // Missing ancestors too (~/.config itself may be missing); existing ones
    // fail with EEXIST and are left as they are.
    for (int slash = path.indexOf('/', 1); slash != -1; slash = path.indexOf('/', slash + 1))
        ::mkdir(path.left(slash).constData(), 0700);
    ::mkdir(path.constData(), 0700);
    if (ownedAndOtherMode(path, S_IFDIR, 0700))
        ::chmod(path.constData(), 0700);
}

// Qt's atomic save keeps the mode of an existing file, so a file that exists
// with 0600 before the write is written with 0600.
void makePrivateFile(const QString &file)
{
    const QByteArray path = QFile::encodeName(file);
    const int fd
        = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (ownedAndOtherMode(path, S_IFREG, 0600))
        ::chmod(path.constData(), 0600);
}

} // namespace

QString fileName()
{
    const QraAppLifetime::Use use;
    return use ? store().fileName() : QString();
}

QVariant value(const QString &key, const QVariant &fallback)
{
    const QraAppLifetime::Use use;
    return use ? store().value(key, fallback) : fallback;
}

Write setValue(const QString &key, const QVariant &value, int lockWaitMs)
{
    const QraAppLifetime::Use use;
    if (!use)
        return Write::Failed;
    QSettings settings = store();
    const QString file = settings.fileName();
    makePrivateFolder(QFileInfo(file).absolutePath());
    if (lockWaitMs >= 0) {
        // Qt's write waits for the lock without a bound we could set: see
        // first whether another process holds it. (Taken by someone else just
        // after this, the write waits as Qt's does.)
        QLockFile probe(file + QLatin1String(".lock"));
        if (!probe.tryLock(lockWaitMs))
            return probe.error() == QLockFile::LockFailedError ? Write::LockTaken : Write::Failed;
    }
    makePrivateFile(file);
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError ? Write::Done : Write::Failed;
}

} // namespace QraSettingsStore
