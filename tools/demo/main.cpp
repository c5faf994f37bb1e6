// qra-demo: a small host that loads the plug-in, drives one realistic
// session and shows what reached each sink. By default it needs no network
// and no account: the transport talks to a collector embedded on loopback.
#include "demohost.h"
#include "demoprinter.h"
#include "demoservice.h"
#include "guiplatform.h"
#include "quitsignals.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>

#include <cstdio>

namespace {

// Written as UTF-8 whatever the locale is, and flushed at once: a redirected stdout is buffered in
// blocks, and its text would otherwise come out of step with the messages on stderr.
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
    // Qt finds this slot by the name "open" given to setUrlHandler() in main, so a new name has to
    // be changed there as well; the compiler does not notice a mismatch.
    void open(const QUrl &url)
    {
        out(QStringLiteral("The plug-in opens the page %1 (shown here, not opened; "
                           "--open-pages opens it)\n")
                .arg(url.toString()));
    }
};

// Runs this thread's event loop for about ms milliseconds, even when nothing happens in it. A
// plain sleep would hold up timers and queued calls that belong to this thread. Needs the
// application object.
void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The installed plug-in is preferred over the one in the build tree. When neither exists the build
// path is returned all the same, and the failure shows up in load(). It asks for the application's
// folder, so the application object must exist by then.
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

// Looks at the raw arguments for the decisions that come before the application object and thus
// before the parser. Only an exact match counts: --open-pages=1 is not found. The program name at
// index 0 is skipped.
bool hasArgument(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], name) == 0)
            return true;
    }
    return false;
}

// The default case also covers -1, the value DemoHost holds until init has run.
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

// Returns 0 when the session went as expected, 1 when something failed while running and 2 for a
// command line or display it cannot work with. The order of the local objects matters, since they
// are destroyed in reverse: first the host with its plug-in, then the service, then the temporary
// store, later the application and last the temporary settings folder.
int main(int argc, char **argv)
{
    // Only --open-pages needs a display; without one Qt would abort the
    // process while starting its GUI, so it is tried first.
    const bool openPages = hasArgument(argc, argv, "--open-pages")
        && !hasArgument(argc, argv, "--help") && !hasArgument(argc, argv, "-h");
    // Has to come before the application object is created, because the test forks this process. A
    // request for help skips it, so --help works without a display.
    if (openPages) {
        QString reason;
        if (!guiPlatformUsable(argc, argv, &reason)) {
            std::fprintf(stderr,
                         "qra-demo: --open-pages needs a display, but %s.\nWithout "
                         "--open-pages the demo shows the pages it would open instead.\n",
                         qPrintable(reason));
            return 2;
        }
    }

    // A fresh settings store unless asked for the user's own, and a fresh
    // state folder with it (the transport keeps what it could not send
    // there); both must be in place before anything of Qt reads a path.
    QTemporaryDir freshConfig;
    // Read by hand because the parser needs the application object, and the environment has to be
    // settled before that exists.
    const bool userSettings = hasArgument(argc, argv, "--user-settings");
    if (!userSettings) {
        qputenv("XDG_CONFIG_HOME", freshConfig.filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_STATE_HOME", freshConfig.filePath(QStringLiteral("state")).toUtf8());
    }

    // Opening real pages takes a QGuiApplication, which needs a display; the plain
    // QCoreApplication keeps the default run usable without one. Both keep a reference to argc,
    // which lives as long as main does.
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
    // The default path is worked out here, after the application object was created, because it
    // depends on the application's folder.
    const QCommandLineOption plugin(QStringLiteral("plugin"),
                                    QStringLiteral("The plug-in file to load."),
                                    QStringLiteral("file"), defaultPluginFile());
    const QCommandLineOption dashboard(
        QStringLiteral("dashboard"),
        QStringLiteral("After the session keep the embedded collector running with its store "
                       "and serve the dashboard over it on 127.0.0.1; Ctrl+C stops."));
    // The default "0" means the value can be parsed below without first asking whether the option
    // was given.
    const QCommandLineOption dashboardPort(
        QStringLiteral("dashboard-port"),
        QStringLiteral("The dashboard's port with --dashboard (default: a free one)."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption store(
        QStringLiteral("store"),
        QStringLiteral("Where the embedded collector stores what it receives, as "
                       "sqlite:<file> or postgresql://... (with --dashboard the default is a "
                       "fresh SQLite file)."),
        QStringLiteral("store"));
    const QCommandLineOption decline(
        QStringLiteral("decline"),
        QStringLiteral("The user declines reporting before init (setReportingEnabled(false)): "
                       "nothing leaves the machine. With --user-settings the choice stays in "
                       "your store."));
    const QCommandLineOption audit(QStringLiteral("audit"),
                                   QStringLiteral("Have the transport write its audit log, one "
                                                  "line per request attempt, to <file>."),
                                   QStringLiteral("file"));
    // open-pages and user-settings were already acted on above. They are registered here too, so
    // that the parser accepts them and lists them in the help.
    parser.addOptions({live, collector, adHoc, user, pages, plugin, dashboard, dashboardPort, store,
                       decline, audit});
    // Ends the process itself on --help or an unknown option, so the code below sees only known
    // options.
    parser.process(*app);

    DemoHost::Session session;
    session.declined = parser.isSet(decline);
    if (parser.isSet(audit))
        session.auditLog = QFileInfo(parser.value(audit)).absoluteFilePath();
    if (parser.isSet(adHoc)) {
        // Tools,Measure,ruler becomes three parts: category, action and one label. A comma cannot
        // be part of a value, as there is no escape for it.
        const QStringList adHocEvent = parser.value(adHoc).split(QLatin1Char(','));
        session.adHocEvent = adHocEvent;
        // Tools alone has too few parts, and ",Measure" has an empty category; both are refused
        // before anything is started.
        if (adHocEvent.size() < 2 || adHocEvent.at(0).isEmpty() || adHocEvent.at(1).isEmpty()) {
            std::fputs("qra-demo: --event needs at least a category and an action, e.g. "
                       "--event Tools,Measure,ruler\n",
                       stderr);
            return 2;
        }
    }

    // Where the transport sends; its settings are read when init creates it.
    const bool embedded = !parser.isSet(live) && !parser.isSet(collector);
    const bool keepServing = parser.isSet(dashboard);
    // Both options configure the embedded collector, which is not started in the other two modes.
    // Refusing them is clearer than ignoring them without a word.
    if (!embedded && (keepServing || parser.isSet(store))) {
        std::fputs("qra-demo: --dashboard and --store go with the embedded collector, not with "
                   "--live or --collector\n",
                   stderr);
        return 2;
    }
    bool portOk = false;
    const uint dashboardPortValue = parser.value(dashboardPort).toUInt(&portOk);
    // The range is tested before the cast to quint16 below: 70000 parses as a number but would
    // turn into port 4464. Text such as abc or -1 already fails in toUInt().
    if (!portOk || dashboardPortValue > 65535) {
        std::fputs("qra-demo: --dashboard-port wants a number from 0 to 65535\n", stderr);
        return 2;
    }
    // Declared before the service and so destroyed after it: the collector and the dashboard are
    // gone before the folder with their database is removed.
    QTemporaryDir freshStore;
    DemoService::Options serviceOptions;
    serviceOptions.store = parser.value(store);
    serviceOptions.dashboard = keepServing;
    serviceOptions.dashboardPort = quint16(dashboardPortValue);
    QString storeError;
    // A given store is checked before any thread starts, so a mistyped one counts as a command
    // line error and not as a failed start.
    if (!serviceOptions.store.isEmpty()
        && !DemoService::checkStore(serviceOptions.store, &storeError)) {
        std::fprintf(stderr, "qra-demo: --store: %s\n", qPrintable(storeError));
        return 2;
    }
    // The dashboard needs a store to show. Without --dashboard an empty store stays empty, and the
    // requests are kept in memory only.
    if (keepServing && serviceOptions.store.isEmpty())
        serviceOptions.store
            = QStringLiteral("sqlite:") + freshStore.filePath(QStringLiteral("qra-demo.sqlite"));
    // Exists in every mode, because the callback given to the host refers to it. When it was not
    // started its counts are simply 0.
    DemoService service;
    QString base;
    if (embedded) {
        QString error;
        if (!service.start(serviceOptions, &error)) {
            std::fprintf(stderr, "qra-demo: %s\n", qPrintable(error));
            return 1;
        }
        base = service.url();
    } else if (parser.isSet(collector)) {
        // Reached with --live given as well, since either option turns the embedded collector off;
        // the address of --collector then wins.
        base = parser.value(collector);
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
    }
    // base is empty only for --live without --collector, and then these variables are left as the
    // environment has them. Otherwise they must be set before host.run(), which calls init.
    if (!base.isEmpty()) {
        qputenv("BREVANT_UA_URL", (base + QLatin1String("/collect")).toUtf8());
        qputenv("BREVANT_GA4_URL", (base + QLatin1String("/g/collect")).toUtf8());
        qputenv("BREVANT_BIGDATA_URL", (base + QLatin1String("/bigdata")).toUtf8());
    }

    PageLine pageLine;
    // Handlers are registered for one scheme at a time, hence two calls. They are in place before
    // host.run(), so a page opened during init is already shown as a line.
    if (!openPages) {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &pageLine, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &pageLine, "open");
    }

    DemoHost host(parser.value(plugin));
    QString error;
    // A failed load has to end the program here: host.run() uses the plug-in without testing for
    // it.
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
                              : QStringLiteral("fresh, in %1")
                                    .arg(freshConfig.filePath(QStringLiteral("config")))));

    // The callback is asked in the middle of the session, directly after the synchronous report,
    // while the collector's thread may be adding records; count() takes the lock for that.
    host.run(session, pump, [&service](const QString &action) { return service.count(action); });
    out(QStringLiteral("\nLaunch classification: %1\n")
            .arg(QLatin1String(entryName(host.entryType()))));
    // The order of the tests matters. Without a control interface reportingEnabled() is true by
    // default and would claim a consent nobody gave. A refusal by the user is named before the
    // environment, so it is the one shown when both apply.
    out(!host.hasControl() ? QStringLiteral("Reporting: no control interface in this plug-in\n\n")
            : host.reportingEnabled() ? QStringLiteral("Reporting: on (the user's consent)\n\n")
            : session.declined
            ? QStringLiteral("Reporting: off, the user declined: nothing leaves the machine\n\n")
            : QStringLiteral("Reporting: off by the environment (DO_NOT_TRACK or QRA_REPORTING): "
                             "nothing leaves the machine\n\n"));

    // With reporting on, the fixed session adds up to 7 for each sink, or 8 with --event; with
    // reporting off all three totals stay 0.
    int expectedUa = 0, expectedGa4 = 0, expectedDocs = 0;
    out(QStringLiteral("Reports, in order:\n"));
    for (const DemoHost::Report &report : host.reports()) {
        expectedUa += report.uaHits;
        expectedGa4 += report.ga4Hits;
        expectedDocs += report.documents;
        // The first matching case wins, so with reporting off a synchronous report is shown as
        // dropped too.
        const QString from = !host.reportingEnabled() ? QStringLiteral("dropped, reporting is off")
            : !report.synchronous ? QStringLiteral("queued, sent from the workers")
            : host.syncSentFromHostThread()
            ? QStringLiteral("sent from the host thread (the network test passed)")
            : QStringLiteral("queued to the workers (the network test failed)");
        out(QStringLiteral("  %1: %2\n").arg(report.what, from));
    }
    out(QStringLiteral("\n"));

    // Without the control interface shutDown() deletes the instance with no flush, so the waiting
    // has to be done before it.
    if (!host.hasControl()) {
        // A plug-in without flush: wait as long as the demo can tell.
        if (embedded) {
            // Ends as soon as all three sinks have what is expected, and after 20 seconds in any
            // case. Pumping in steps of 20 ms keeps this thread's event loop served between the
            // checks.
            const QDeadlineTimer deadline(20000);
            while (!deadline.hasExpired()
                   && (service.records(QStringLiteral("ua")).size() < expectedUa
                       || service.records(QStringLiteral("ga4")).size() < expectedGa4
                       || service.records(QStringLiteral("bigdata")).size() < expectedDocs))
                pump(20);
        } else {
            // There is nothing to count without the embedded collector, so this is a fixed wait of
            // 3 seconds.
            pump(3000);
        }
    }
    // What a host does at quit: flush, then delete the instance; what is
    // still queued then is dropped by design.
    QElapsedTimer stopping;
    // Measures the whole shut-down, with the delete and the unloading; host.flushMs() covers the
    // flush alone.
    stopping.start();
    // Done before the arrived requests are read below, so that what the flush still sends is in
    // the summary. The host's getters remain usable afterwards, as they return its own members.
    host.shutDown(2000);
    const qint64 stopMs = stopping.elapsed();
    if (host.hasControl()) {
        out(host.flushed()
                ? QStringLiteral("flush(2000) before the delete: every record sent or given up on, "
                                 "in %1 ms\n")
                      .arg(host.flushMs())
                : QStringLiteral("flush(2000) before the delete: timed out with %1 records still "
                                 "held, dropped by the delete\n")
                      .arg(host.pendingAfterFlush()));
    }
    if (!session.auditLog.isEmpty()) {
        QFile log(session.auditLog);
        // One line is one attempt, so counting newlines gives the number of attempts. A file that
        // cannot be opened is reported as nothing written.
        out(log.open(QIODevice::ReadOnly)
                ? QStringLiteral("Audit log: %1, %2 request attempts (qra-collector --show-audit "
                                 "%1 prints them)\n")
                      .arg(session.auditLog)
                      .arg(log.readAll().count('\n'))
                : QStringLiteral("Audit log: %1, nothing written\n").arg(session.auditLog));
    }
    if (!embedded)
        out(QStringLiteral("Not checked: only the embedded collector shows what arrived.\n"));
    out(QStringLiteral("\n"));

    // Stays true with --live and --collector, where nothing can be checked, so those runs are not
    // reported as incomplete.
    bool complete = true;
    if (embedded) {
        // One snapshot for each sink serves both the printed sections and the comparison, so the
        // totals agree with the requests shown even if another one arrives meanwhile.
        const QList<QJsonObject> ua = service.records(QStringLiteral("ua"));
        const QList<QJsonObject> ga4 = service.records(QStringLiteral("ga4"));
        const QList<QJsonObject> docs = service.records(QStringLiteral("bigdata"));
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
        // Nothing at all when reporting is off.
        complete = host.reportingEnabled()
            ? ua.size() >= expectedUa && ga4.size() >= expectedGa4 && docs.size() >= expectedDocs
            : ua.isEmpty() && ga4.isEmpty() && docs.isEmpty();
    } else {
        out(QStringLiteral("Shut-down took %1 ms.\n").arg(stopMs));
    }
    // More requests than expected still pass; one too few at any sink does not. With reporting off
    // it is the other way round: a single request is enough to fail.
    if (!complete) {
        std::fputs("qra-demo: not every record arrived\n", stderr);
        return 1;
    }
    // Reached only after a complete session, so --dashboard does not keep a failed run alive.
    if (keepServing) {
        // Set up before the event loop starts and before the user is told to press Ctrl+C. If it
        // fails the program ends, because the loop below would have no orderly way out.
        if (!quitOnSignals(app.get())) {
            std::fputs("qra-demo: cannot install the Ctrl+C handler\n", stderr);
            return 1;
        }
        out(QStringLiteral("\nThe service keeps running; Ctrl+C stops it.\n"));
        out(QStringLiteral("  Dashboard: %1\n").arg(service.dashboardUrl()));
        if (!service.storeName().isEmpty())
            out(QStringLiteral("  Store:     %1\n").arg(service.storeName()));
        out(QStringLiteral("  Collector: %1 (more reports: qra-demo --collector %1)\n")
                .arg(service.url()));
        // This thread only waits here: the collector and the dashboard work in threads of their
        // own. Once the loop ends, main returns and the service's destructor stops both.
        app->exec();
        out(QStringLiteral("Stopped.\n"));
    }
    return 0;
}

#include "main.moc"
