// Finds, loads and casts the Qra module for a host, header-only:
//
//   QraLoader qra;
//   if (!qra.load()) {
//       qWarning("%s", qPrintable(qra.errorString()));
//       return;
//   }
//   qra.reporting()->init(...);
//   ...
//   qra.control()->flush(2000);   // at quit
//   qra.shutDown();               // or let the loader go out of scope
//
// Without a file of its own it looks where the kit's CMake package says: the
// deployed module relative to the program (QRA_PLUGIN_RELATIVE, defined by
// qra_deploy_plugin()) first, then the kit's own (QRA_PLUGIN_FILE, which the
// host defines from the package's variable); construct it after the
// application object, which knows the program's folder. Call it from the
// host's thread.
#ifndef QRALOADER_H
#define QRALOADER_H

#include "qracontrol.h"
#include "qrainterface.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

class QraLoader
{
public:
    QraLoader()
        : mCandidates(defaultCandidates())
    { }
    // Tried in order; the first that exists is loaded.
    explicit QraLoader(const QStringList &candidates)
        : mCandidates(candidates)
    { }
    ~QraLoader() { shutDown(); }
    QraLoader(const QraLoader &) = delete;
    QraLoader &operator=(const QraLoader &) = delete;

    static QStringList defaultCandidates()
    {
        QStringList candidates;
#ifdef QRA_PLUGIN_RELATIVE
        if (QCoreApplication::instance()) {
            candidates << QDir(QCoreApplication::applicationDirPath())
                              .filePath(QStringLiteral(QRA_PLUGIN_RELATIVE));
        }
#endif
#ifdef QRA_PLUGIN_FILE
        candidates << QStringLiteral(QRA_PLUGIN_FILE);
#endif
        return candidates;
    }

    // True when the module is loaded and answers both interfaces. Loading
    // again after success changes nothing.
    bool load()
    {
        if (mInstance)
            return true;
        mError.clear();
        mFileName.clear();
        for (const QString &candidate : qAsConst(mCandidates)) {
            if (QFileInfo(candidate).isFile()) {
                mFileName = candidate;
                break;
            }
        }
        if (mFileName.isEmpty()) {
            mError = mCandidates.isEmpty()
                ? QStringLiteral("Qra: no module to look for (define QRA_PLUGIN_FILE from the "
                                 "package's variable, or give the loader a file)")
                : QStringLiteral("Qra: no module at %1")
                      .arg(mCandidates.join(QStringLiteral(", ")));
            return false;
        }
        mLoader.setFileName(mFileName);
        QObject *instance = mLoader.instance();
        if (!instance) {
            mError
                = QStringLiteral("Qra: cannot load %1: %2").arg(mFileName, mLoader.errorString());
            return false;
        }
        QraInterface *reporting = qobject_cast<QraInterface *>(instance);
        QraControlInterface *control = qobject_cast<QraControlInterface *>(instance);
        if (!reporting || !control) {
            mError = QStringLiteral("Qra: %1 is not the Qra module (it does not answer %2)")
                         .arg(mFileName,
                              QLatin1String(reporting ? QraControlInterface_iid
                                                      : "Plugin.PublicLibrary.Module.Qra"));
            return false;
        }
        mInstance = instance;
        mReporting = reporting;
        mControl = control;
        mControl11 = qobject_cast<QraControlInterface11 *>(instance);
        return true;
    }

    // Deletes the instance: the plug-in's shut-down. Flush first to send the
    // last records. The module stays mapped until the process ends, as the
    // transport's threads and exit handlers expect.
    void shutDown()
    {
        mReporting = nullptr;
        mControl = nullptr;
        mControl11 = nullptr;
        delete mInstance.data();
    }

    bool isLoaded() const
    {
        return !mInstance.isNull();
    }
    QString errorString() const
    {
        return mError;
    }
    // The module loaded, or the one that failed to load.
    QString fileName() const
    {
        return mFileName;
    }

    // Null until load() has succeeded.
    QObject *instance() const
    {
        return mInstance.data();
    }
    QraInterface *reporting() const
    {
        return mReporting;
    }
    QraControlInterface *control() const
    {
        return mControl;
    }
    // Null for a module older than 1.1.
    QraControlInterface11 *control11() const
    {
        return mControl11;
    }

private:
    QStringList mCandidates;
    QString mFileName;
    QString mError;
    QPluginLoader mLoader;
    QPointer<QObject> mInstance;
    QraInterface *mReporting = nullptr;
    QraControlInterface *mControl = nullptr;
    QraControlInterface11 *mControl11 = nullptr;
};

#endif // QRALOADER_H
