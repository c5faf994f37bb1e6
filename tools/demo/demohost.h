#ifndef DEMOHOST_H
#define DEMOHOST_H

#include <qra/qracontrol.h>
#include <qra/qrainterface.h>

#include <QtCore/QAtomicInt>
#include <QtCore/QPluginLoader>
#include <QtCore/QStringList>

#include <functional>

// Behaves as a real host: loads the plug-in by path, checks what it is, and
// drives one session of reports through QraInterface, with the user's
// consent, the audit log and the flush at quit through QraControlInterface.
class DemoHost
{
public:
    struct Session
    {
        QStringList adHocEvent; // category, action, labels; empty: none
        bool declined = false; // the user said no before init
        QString auditLog; // empty: none
    };

    struct Report
    {
        QString what; // what the host called, readably
        QString action; // the action its requests carry
        int uaHits = 0; // requests each sink should get for it
        int ga4Hits = 0;
        int documents = 0;
        bool synchronous = false;
    };

    explicit DemoHost(const QString &pluginFile);
    ~DemoHost();

    bool load(QString *error);
    QString version() const;

    // Runs the session up to, not including, the shut-down. pump(ms) lets
    // the host's event loop run; arrived(action) tells how many requests of
    // that action the collector has read so far (any thread).
    void run(const Session &session, const std::function<void(int)> &pump,
             const std::function<int(const QString &)> &arrived);
    // What a host does at quit: flush, then delete the instance. Without
    // the control interface (another plug-in file) only the delete.
    void shutDown(int flushMs = 2000);

    bool hasControl() const { return mHasControl; }
    bool reportingEnabled() const { return mReportingEnabled; }
    // Of the last shut-down.
    bool flushed() const { return mFlushed; }
    qint64 flushMs() const { return mFlushMs; }
    int pendingAfterFlush() const { return mPendingAfterFlush; }

    int entryType() const { return mEntryType; }
    const QList<Report> &reports() const { return mReports; }
    // Whether the synchronous report had fully arrived when dataReport returned.
    bool syncSentFromHostThread() const { return mSyncFromHost; }

private:
    void report(QraBag record, bool sync, const QString &what);

    QPluginLoader mLoader;
    QraInterface *mQra = nullptr;
    QraControlInterface *mControl = nullptr;
    bool mHasControl = false;
    bool mReportingEnabled = true;
    bool mFlushed = false;
    qint64 mFlushMs = 0;
    int mPendingAfterFlush = 0;
    QList<Report> mReports;
    int mEntryType = -1;
    bool mSyncFromHost = false;
};

#endif // DEMOHOST_H
