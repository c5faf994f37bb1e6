/*
 * Runs an HTTP(S) collector on its own thread and turns what reaches it into one list of timed
 * records that tests query. Records come in by two ways, the collector's signal and the fault
 * proxy's observer, and both end in keep(), which shares a mutex with requests(). The filters and
 * counters work on a snapshot from requests(), so they hold no lock while they read the JSON.
 * start() has to succeed before port(), url() or childEnvironment() give a usable address.
 */
#include "collectorhost.h"

#include "collectorrecord.h"
#include "httprequest.h"

#include <QtCore/QJsonDocument>

CollectorHost::CollectorHost(const QString &certificateFile, const QString &keyFile,
                             const QString &store)
    : mHttps(!certificateFile.isEmpty())
{
    // Started before the thread, since keep() reads it from the first request on.
    mClock.start();
    mOutputFile = mDir.filePath(QStringLiteral("requests.jsonl"));
    QraCollector::Options options;
    options.certificateFile = certificateFile;
    options.keyFile = keyFile;
    options.store = store;
    options.outputFile = mOutputFile;
    mCollector = new QraCollector(options);
    // Straight from the collector's thread: the test's own thread may be
    // blocked in a synchronous report while the requests come in.
    QObject::connect(
        mCollector, &QraCollector::requestRecorded, mCollector,
        [this](const QJsonObject &record) { keep(record); }, Qt::DirectConnection);
    // A request the proxy answers itself never reaches the collector, so its record is built here.
    // The target is split at the first '?': "/g/collect?v=2" has it at index 10, giving the path
    // "/g/collect" and the query "v=2"; without one the query stays empty.
    mFaults.setObserver([this](const FaultProxy::Faulted &faulted) {
        HttpRequest request;
        request.method = faulted.method;
        request.target = faulted.target;
        const int query = faulted.target.indexOf('?');
        request.path = query < 0 ? faulted.target : faulted.target.left(query);
        request.query = query < 0 ? QByteArray() : faulted.target.mid(query + 1);
        request.headers = faulted.headers;
        request.body = faulted.body;
        CollectorRecord::Fields fields;
        fields.sink = faulted.sink == FaultProxy::Sink::Ua ? QStringLiteral("ua")
            : faulted.sink == FaultProxy::Sink::Ga4        ? QStringLiteral("ga4")
                                                           : QStringLiteral("bigdata");
        fields.status = faulted.status;
        fields.formBody = faulted.sink != FaultProxy::Sink::Bigdata;
        if (!fields.formBody)
            fields.bodyJson = CollectorRecord::compactJson(faulted.body);
        // Going through the collector's own line format and back gives both kinds of record the
        // same keys, so sinkOf() and eventCategory() need no second case.
        keep(QJsonDocument::fromJson(CollectorRecord::line(request, fields)).object());
    });
    mCollector->moveToThread(&mThread);
    // The collector has to be deleted in the thread it lives in; Qt still handles this deferred
    // delete as the thread finishes.
    QObject::connect(&mThread, &QThread::finished, mCollector, &QObject::deleteLater);
    mThread.setObjectName(QStringLiteral("collector"));
    mThread.start();
}

CollectorHost::~CollectorHost()
{
    // Once wait() returns, the collector is gone and can no longer call keep() on members about to
    // be destroyed.
    mThread.quit();
    mThread.wait();
}

bool CollectorHost::start(quint16 port)
{
    bool ok = false;
    // Blocks until the collector's thread has run listen(), so ok and the port are settled
    // afterwards; called from that thread itself it would deadlock. For plain HTTP the collector
    // takes a free port and the proxy gets the requested one: start(8080) puts the proxy on 8080.
    QMetaObject::invokeMethod(mCollector, "listen", Qt::BlockingQueuedConnection,
                              Q_RETURN_ARG(bool, ok), Q_ARG(quint16, mHttps ? port : 0));
    if (!ok) {
        mError = mCollector->errorString();
        return false;
    }
    if (!mHttps && !mFaults.listen(mCollector->port(), port)) {
        mError = QStringLiteral("the fault proxy could not listen");
        return false;
    }
    return true;
}

void CollectorHost::keep(const QJsonObject &record)
{
    std::lock_guard<std::mutex> locker(mMutex);
    // The clock is read under the lock, so the list's order and its times agree.
    mRequests.append({mClock.elapsed(), record});
}

quint16 CollectorHost::port() const
{
    return mHttps ? mCollector->port() : mFaults.port();
}

QByteArray CollectorHost::url(const char *path) const
{
    return QByteArray(mHttps ? "https" : "http") + "://127.0.0.1:" + QByteArray::number(port())
        + path;
}

QProcessEnvironment CollectorHost::childEnvironment(const QString &home) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    // Replaces any inherited value, and holds the port as it is now, so build the environment
    // after start().
    environment.insert(QStringLiteral("BREVANT_UA_URL"), QString::fromLatin1(url("/collect")));
    environment.insert(QStringLiteral("BREVANT_GA4_URL"), QString::fromLatin1(url("/g/collect")));
    environment.insert(QStringLiteral("BREVANT_BIGDATA_URL"), QString::fromLatin1(url("/bigdata")));
    return environment;
}

QList<CollectorHost::Request> CollectorHost::requests() const
{
    std::lock_guard<std::mutex> locker(mMutex);
    QList<Request> copy = mRequests;
    copy.detach(); // a list of its own: the collector's thread goes on appending
    return copy;
}

QList<CollectorHost::Request> CollectorHost::requests(const QString &sink,
                                                      const QString &category) const
{
    QList<Request> matching;
    for (const Request &request : requests()) {
        if (sinkOf(request.record) == sink && eventCategory(request.record) == category)
            matching.append(request);
    }
    return matching;
}

int CollectorHost::count(const QString &sink, const QString &category) const
{
    return requests(sink, category).size();
}

int CollectorHost::count(const QString &sink) const
{
    int n = 0;
    for (const Request &request : requests())
        n += sinkOf(request.record) == sink ? 1 : 0;
    return n;
}

QString CollectorHost::sinkOf(const QJsonObject &record)
{
    return record.value(QLatin1String("sink")).toString();
}

QString CollectorHost::eventCategory(const QJsonObject &record)
{
    const QString sink = sinkOf(record);
    const QJsonObject params = record.value(QLatin1String("params")).toObject();
    if (sink == QLatin1String("ua"))
        return params.value(QLatin1String("ec")).toString();
    if (sink == QLatin1String("ga4"))
        return params.value(QLatin1String("ep.zu_category")).toString();
    // Any other sink is read as big-data. A missing or mistyped level turns into an empty object,
    // so the result is then an empty string.
    return record.value(QLatin1String("body"))
        .toObject()
        .value(QLatin1String("actions"))
        .toObject()
        .value(QLatin1String("event_category"))
        .toString();
}
