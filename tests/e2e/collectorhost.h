// The local collector served from a thread of its own, so that a test whose
// thread is blocked in a synchronous report is still answered. It keeps every
// request it recorded with the moment it was read, and its JSON lines go to a
// file that an outside parser can check. Plain HTTP is served through a fault
// proxy in front of it; the requests the proxy answers itself are kept too,
// in the shape of the collector's records (not in its file).
#ifndef COLLECTORHOST_H
#define COLLECTORHOST_H

#include "faultproxy.h"
#include "qracollector.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <mutex>

class CollectorHost
{
public:
    struct Request
    {
        qint64 atMs; // read this long after the host was made
        QJsonObject record;
    };

    // With a certificate and its key it serves HTTPS; with a store
    // (QraCollector::Options::store) it keeps what it acknowledges there.
    explicit CollectorHost(const QString &certificateFile = QString(),
                           const QString &keyFile = QString(), const QString &store = QString());
    ~CollectorHost();
    CollectorHost(const CollectorHost &) = delete;
    CollectorHost &operator=(const CollectorHost &) = delete;

    // On 127.0.0.1; 0 picks a free port (for plain HTTP, the proxy's).
    bool start(quint16 port = 0);
    quint16 port() const; // where clients go
    QString errorString() const { return mError; }
    // "http://127.0.0.1:PORT/path", or https.
    QByteArray url(const char *path) const;
    // This process's environment for a host child: a home of its own
    // (settings, client id) and the three sinks pointed at this collector.
    QProcessEnvironment childEnvironment(const QString &home) const;

    // Faults for plain HTTP; safe from any thread.
    FaultProxy *faults() { return &mFaults; }

    QList<Request> requests() const;
    // The requests of one sink ("ua", "ga4", "bigdata") whose event category
    // is `category`.
    QList<Request> requests(const QString &sink, const QString &category) const;
    int count(const QString &sink, const QString &category) const;
    int count(const QString &sink) const;

    QString outputFile() const { return mOutputFile; }

    // The event category a request carries: ec for UA, ep.zu_category for
    // GA4, actions.event_category for big-data.
    static QString eventCategory(const QJsonObject &record);
    static QString sinkOf(const QJsonObject &record);

private:
    void keep(const QJsonObject &record);

    QTemporaryDir mDir;
    QString mOutputFile;
    QThread mThread;
    QraCollector *mCollector = nullptr; // lives in mThread, deleted when it ends
    bool mHttps = false;
    QString mError;
    QElapsedTimer mClock;
    mutable std::mutex mMutex; // ThreadSanitizer follows it, unlike QMutex
    QList<Request> mRequests;
    FaultProxy mFaults; // keeps records here: it goes first
};

#endif // COLLECTORHOST_H
