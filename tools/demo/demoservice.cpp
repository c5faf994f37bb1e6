/*
 * Runs a collector in a worker thread and keeps a copy of each request it reports, for the demo's
 * thread to query. start() connects the recording before the collector listens, then starts the
 * dashboard over the same store if one is wanted. The record list and the counts by action are
 * shared between the threads under one mutex. The destructor takes things down in reverse:
 * dashboard, collector, thread.
 */
#include "demoservice.h"

#include "demoprinter.h"
#include "qracollector.h"
#include "qradashboard.h"
#include "qrastore.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QThread>

class DemoServicePrivate
{
public:
    void add(const QJsonObject &record)
    {
        QMutexLocker locker(&lock);
        records << record;
        // Counted across the sinks: one event that reached UA, GA4 and big data under the same
        // action stands at 3.
        ++byAction[DemoPrinter::action(record)];
    }

    QThread thread;
    std::unique_ptr<QraCollector> collector;
    std::unique_ptr<QraDashboard> dashboard; // a thread of its own
    QString url;
    QString dashboardUrl;
    QString storeName;

    mutable QMutex lock; // the collector's thread adds, the demo's reads
    QList<QJsonObject> records;
    QHash<QString, int> byAction;
};

bool DemoService::checkStore(const QString &store, QString *error)
{
    const QraStore parsed(store);
    if (!parsed.isValid())
        *error = parsed.errorString();
    return parsed.isValid();
}

DemoService::DemoService()
    : d(std::make_unique<DemoServicePrivate>())
{ }

DemoService::~DemoService()
{
    d->dashboard.reset();
    if (d->collector) {
        // Its sockets belong to its thread: destroyed there.
        QMetaObject::invokeMethod(
            d->collector.get(), [this] { d->collector.reset(); }, Qt::BlockingQueuedConnection);
    }
    // Only after the collector is gone: the blocking call above needs this thread's event loop
    // still running.
    d->thread.quit();
    d->thread.wait();
}

bool DemoService::start(const Options &options, QString *error)
{
    QraCollector::Options collectorOptions;
    if (!options.store.isEmpty()) {
        collectorOptions.store = options.store;
        d->storeName = QraStore(options.store).displayName();
    }
    d->collector = std::make_unique<QraCollector>(collectorOptions);
    // The direct connection runs add() in the thread that emits the signal, so a request is
    // counted by the time the emit returns. Nothing waits for an event loop.
    QObject::connect(
        d->collector.get(), &QraCollector::requestRecorded, d->collector.get(),
        [this](const QJsonObject &record) { d->add(record); }, Qt::DirectConnection);
    d->collector->moveToThread(&d->thread);
    d->thread.start();
    bool listening = false;
    // Run in the collector's thread so that its sockets are created there, and blocking so that
    // the result and the port can be read next. Port 0 lets the system choose a free one, which is
    // why the URL is built only afterwards.
    QMetaObject::invokeMethod(d->collector.get(), "listen", Qt::BlockingQueuedConnection,
                              Q_RETURN_ARG(bool, listening), Q_ARG(quint16, 0));
    if (!listening) {
        *error = QStringLiteral("the embedded collector could not listen: %1")
                     .arg(d->collector->errorString());
        return false;
    }
    d->url = QStringLiteral("http://127.0.0.1:%1").arg(d->collector->port());

    if (options.dashboard) {
        QraDashboard::Options dashboardOptions;
        dashboardOptions.port = options.dashboardPort;
        dashboardOptions.store = options.store;
        dashboardOptions.webRoot = QraDashboard::defaultWebRoot();
        d->dashboard = std::make_unique<QraDashboard>(dashboardOptions);
        if (!d->dashboard->start()) {
            *error = QStringLiteral("the dashboard could not start: %1")
                         .arg(d->dashboard->errorString());
            return false;
        }
        d->dashboardUrl = d->dashboard->url();
    }
    return true;
}

QString DemoService::url() const
{
    return d->url;
}

QString DemoService::dashboardUrl() const
{
    return d->dashboardUrl;
}

QString DemoService::storeName() const
{
    return d->storeName;
}

int DemoService::count(const QString &action) const
{
    QMutexLocker locker(&d->lock);
    // An action not seen so far counts as 0 and is not added to the hash.
    return d->byAction.value(action);
}

QList<QJsonObject> DemoService::records(const QString &sink) const
{
    QMutexLocker locker(&d->lock);
    QList<QJsonObject> matching;
    // The result is a snapshot: requests that arrive after the lock is released are not in it.
    for (const QJsonObject &record : qAsConst(d->records)) {
        if (DemoPrinter::sink(record) == sink)
            matching << record;
    }
    return matching;
}
