// qra-demo: a small host that loads the plug-in, drives one realistic
// session and shows what reached each sink. By default it needs no network
// and no account: the transport talks to a collector embedded on loopback.
#include "demohost.h"
#include "demoprinter.h"
#include "qracollector.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>

#include <cstdio>

namespace {

void out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Shows the pages the plug-in opens instead of starting a browser.
class PageLine : public QObject
{
    Q_OBJECT
public slots:
    void open(const QUrl &url)
    {
        out(QStringLiteral("The plug-in opens the page %1 (shown here, not opened; "
                           "--open-pages opens it)\n")
                .arg(url.toString()));
    }
};

// What the collector has read, from its own thread.
class Arrivals
{
public:
    void add(const QJsonObject &record)
    {
        QMutexLocker locker(&mLock);
        mRecords << record;
        ++mByAction[DemoPrinter::action(record)];
    }
    int count(const QString &action) const
    {
        QMutexLocker locker(&mLock);
        return mByAction.value(action);
    }
    QList<QJsonObject> records(const QString &sink) const
    {
        QMutexLocker locker(&mLock);
        QList<QJsonObject> matching;
        for (const QJsonObject &record : mRecords) {
            if (DemoPrinter::sink(record) == sink)
                matching << record;
        }
        return matching;
    }

private:
    mutable QMutex mLock;
    QList<QJsonObject> mRecords;
    QHash<QString, int> mByAction;
};

void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QString defaultPluginFile()
{
    const QDir here(QCoreApplication::applicationDirPath());
    const QStringList candidates {
        here.filePath(QStringLiteral(QRA_DEMO_INSTALLED_PLUGIN)),
        QStringLiteral(QRA_DEMO_BUILD_PLUGIN), // the build tree
    };
    for (const QString &candidate : candidates) {
        if (QFileInfo::exists(candidate))
            return QFileInfo(candidate).canonicalFilePath();
    }
    return candidates.last();
}

const char *entryName(int entry)
{
    switch (entry) {
    case EntryIcon:
        return "ordinary start (0)";
    case EntryInstall:
        return "first start after an installation (1)";
    case EntryUpdate:
        return "first start after an upgrade (2)";
    default:
        return "unknown";
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool openPages = false;
    for (int i = 1; i < argc; ++i)
        openPages = openPages || qstrcmp(argv[i], "--open-pages") == 0;

    // A fresh settings store unless asked for the user's own; it must be in
    // place before anything of Qt reads a path.
    QTemporaryDir freshConfig;
    bool userSettings = false;
    for (int i = 1; i < argc; ++i)
        userSettings = userSettings || qstrcmp(argv[i], "--user-settings") == 0;
    if (!userSettings)
        qputenv("XDG_CONFIG_HOME", freshConfig.path().toUtf8());

    std::unique_ptr<QCoreApplication> app;
    if (openPages)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qra-demo"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Loads the Qra plug-in as a host does, reports one session and shows what each sink "
        "received.\nBy default the transport talks to a collector embedded on loopback: no "
        "network and no account are needed."));
    parser.addHelpOption();
    const QCommandLineOption live(QStringLiteral("live"),
                                  QStringLiteral("Send to the real endpoints instead (Google "
                                                 "Analytics; big data only where configured)."));
    const QCommandLineOption collector(QStringLiteral("collector"),
                                       QStringLiteral("Send to an external collector at <url>, "
                                                      "e.g. http://127.0.0.1:8080."),
                                       QStringLiteral("url"));
    const QCommandLineOption adHoc(QStringLiteral("event"),
                                   QStringLiteral("Also report one event given as "
                                                  "<category,action[,label...]>."),
                                   QStringLiteral("event"));
    const QCommandLineOption user(QStringLiteral("user-settings"),
                                  QStringLiteral("Use your own settings store instead of a fresh "
                                                 "one (a fresh store shows an installation "
                                                 "start)."));
    const QCommandLineOption pages(QStringLiteral("open-pages"),
                                   QStringLiteral("Open the pages the plug-in opens in the "
                                                  "browser."));
    const QCommandLineOption plugin(QStringLiteral("plugin"),
                                    QStringLiteral("The plug-in file to load."),
                                    QStringLiteral("file"), defaultPluginFile());
    parser.addOptions({live, collector, adHoc, user, pages, plugin});
    parser.process(*app);

    QStringList adHocEvent;
    if (parser.isSet(adHoc)) {
        adHocEvent = parser.value(adHoc).split(QLatin1Char(','));
        if (adHocEvent.size() < 2 || adHocEvent.at(0).isEmpty() || adHocEvent.at(1).isEmpty()) {
            std::fputs("qra-demo: --event needs at least a category and an action, e.g. "
                       "--event Tools,Measure,ruler\n",
                       stderr);
            return 2;
        }
    }

    // Where the transport sends; its settings are read when init creates it.
    const bool embedded = !parser.isSet(live) && !parser.isSet(collector);
    Arrivals arrivals;
    QThread collectorThread;
    std::unique_ptr<QraCollector> server;
    QString base;
    if (embedded) {
        server = std::make_unique<QraCollector>();
        QObject::connect(
            server.get(), &QraCollector::requestRecorded, server.get(),
            [&arrivals](const QJsonObject &record) { arrivals.add(record); }, Qt::DirectConnection);
        // Its own thread: a synchronous report blocks this one.
        server->moveToThread(&collectorThread);
        collectorThread.start();
        bool listening = false;
        QMetaObject::invokeMethod(server.get(), "listen", Qt::BlockingQueuedConnection,
                                  Q_RETURN_ARG(bool, listening), Q_ARG(quint16, 0));
        if (!listening) {
            std::fprintf(stderr, "qra-demo: the embedded collector could not listen: %s\n",
                         qPrintable(server->errorString()));
            return 1;
        }
        base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    } else if (parser.isSet(collector)) {
        base = parser.value(collector);
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
    }
    if (!base.isEmpty()) {
        qputenv("BREVANT_UA_URL", (base + QLatin1String("/collect")).toUtf8());
        qputenv("BREVANT_GA4_URL", (base + QLatin1String("/g/collect")).toUtf8());
        qputenv("BREVANT_BIGDATA_URL", (base + QLatin1String("/bigdata")).toUtf8());
    }

    PageLine pageLine;
    if (!openPages) {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &pageLine, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &pageLine, "open");
    }

    DemoHost host(parser.value(plugin));
    QString error;
    if (!host.load(&error)) {
        std::fprintf(stderr, "qra-demo: %s\n", qPrintable(error));
        return 1;
    }
    out(QStringLiteral("Qra plug-in %1, version %2\n").arg(parser.value(plugin), host.version()));
    out(QStringLiteral("Sending to: %1\n")
            .arg(embedded             ? QStringLiteral("the embedded collector at %1").arg(base)
                     : base.isEmpty() ? QStringLiteral("the real endpoints")
                                      : QStringLiteral("the collector at %1").arg(base)));
    out(QStringLiteral("Settings store: %1\n\n")
            .arg(userSettings ? QStringLiteral("yours")
                              : QStringLiteral("fresh, in %1").arg(freshConfig.path())));

    host.run(adHocEvent, pump,
             [&arrivals](const QString &action) { return arrivals.count(action); });
    out(QStringLiteral("\nLaunch classification: %1\n\n")
            .arg(QLatin1String(entryName(host.entryType()))));

    int expectedUa = 0, expectedGa4 = 0, expectedDocs = 0;
    out(QStringLiteral("Reports, in order:\n"));
    for (const DemoHost::Report &report : host.reports()) {
        expectedUa += report.uaHits;
        expectedGa4 += report.ga4Hits;
        expectedDocs += report.documents;
        const QString from = !report.synchronous ? QStringLiteral("queued, sent from the workers")
            : host.syncSentFromHostThread()
            ? QStringLiteral("sent from the host thread (the network test passed)")
            : QStringLiteral("queued to the workers (the network test failed)");
        out(QStringLiteral("  %1: %2\n").arg(report.what, from));
    }
    out(QStringLiteral("\n"));

    bool complete = true;
    if (embedded) {
        // Queued records still waiting at shut-down are dropped by design:
        // wait until everything has arrived.
        const QDeadlineTimer deadline(20000);
        auto done = [&] {
            return arrivals.records(QStringLiteral("ua")).size() >= expectedUa
                && arrivals.records(QStringLiteral("ga4")).size() >= expectedGa4
                && arrivals.records(QStringLiteral("bigdata")).size() >= expectedDocs;
        };
        while (!done() && !deadline.hasExpired())
            pump(20);
        complete = done();
    } else {
        out(QStringLiteral("Not checked: only the embedded collector shows what arrived. "
                           "Waiting 3 s for the workers before shutting down.\n"));
        pump(3000);
    }

    QElapsedTimer stopping;
    stopping.start();
    host.shutDown();
    const qint64 stopMs = stopping.elapsed();

    if (embedded) {
        const QList<QJsonObject> ua = arrivals.records(QStringLiteral("ua"));
        const QList<QJsonObject> ga4 = arrivals.records(QStringLiteral("ga4"));
        const QList<QJsonObject> docs = arrivals.records(QStringLiteral("bigdata"));
        out(DemoPrinter::section(QStringLiteral("Universal Analytics hits"), ua)
            + QLatin1Char('\n'));
        out(DemoPrinter::section(QStringLiteral("GA4 requests"), ga4) + QLatin1Char('\n'));
        out(DemoPrinter::section(QStringLiteral("Big-data documents"), docs) + QLatin1Char('\n'));
        out(QStringLiteral("Arrived: %1 of %2 UA hits, %3 of %4 GA4 requests, %5 of %6 big-data "
                           "documents. Shut-down took %7 ms.\n")
                .arg(ua.size())
                .arg(expectedUa)
                .arg(ga4.size())
                .arg(expectedGa4)
                .arg(docs.size())
                .arg(expectedDocs)
                .arg(stopMs));
        QMetaObject::invokeMethod(
            server.get(), [&server] { server.reset(); }, Qt::BlockingQueuedConnection);
        collectorThread.quit();
        collectorThread.wait();
    } else {
        out(QStringLiteral("Shut-down took %1 ms.\n").arg(stopMs));
    }
    if (!complete) {
        std::fputs("qra-demo: not every record arrived\n", stderr);
        return 1;
    }
    return 0;
}

#include "main.moc"
