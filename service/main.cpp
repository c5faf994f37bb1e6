// qra-collector: the receiving service as a program, its ingest and, when
// asked, its dashboard.
#include "dashboardcommandline.h"
#include "qracollector.h"
#include "qrawarehouse.h"
#include "qrawarehouseshipper.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// The handler writes to the first end and the event loop watches the second. A signal handler is
// passed no context of its own, hence the global; both stay -1 until quitOnTerminationSignals()
// has made the pair.
int signalPipe[2] = {-1, -1};

// Restricted to write(), which is async-signal-safe. The byte's value means nothing: its arrival
// alone makes the other end readable.
void onTerminationSignal(int)
{
    const char byte = 1;
    if (::write(signalPipe[0], &byte, 1) < 0) {
        // Nothing a signal handler could do about it.
    }
}

// Qt may not be called from a signal handler: the handler only wakes the
// event loop, which then quits normally so the output is closed cleanly.
bool quitOnTerminationSignals(QCoreApplication *app)
{
    // The pair has to exist before the handlers are installed below, or an early signal would
    // write to descriptor -1 and be lost.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return false;
    // Owned by the application object. A signal that arrives before app.exec() is not lost: its
    // byte waits in the socket and the notifier fires once the loop runs.
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that can be restarted carry on after the signal, so code elsewhere in the
    // process sees fewer EINTR failures.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}
#endif

// True only if the whole text is an int of at least minimum. The target is overwritten even on
// failure: "12x" leaves 0 there, and "0" with a minimum of 1 is stored yet refused. Callers
// therefore have to give up on false instead of going on with the old value.
bool parseCount(const QString &text, int *value, int minimum)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value >= minimum;
}

} // namespace

// Checks the command line, then starts the parts in the order they depend on each other: shipper,
// collector, dashboard. Each failure returns 1, and the locals are destroyed in reverse order, so
// whatever was already started is taken down users first. The same happens after a normal quit.
int main(int argc, char **argv)
{
    // Qt's own poll loop costs less per wake-up than the GLib one, and the
    // benchmarks wake it once per request.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Constructed after the variable is set, because Qt chooses its event dispatcher for this
    // thread here; setting it later would change nothing.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qra-collector"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "An HTTP/1.1 collector (on 127.0.0.1 unless --address says otherwise) for Universal "
        "Analytics (/collect), GA4 "
        "(/g/collect) and big-data (a POST to any other path) uploads. Prints \"port N\", then one "
        "JSON "
        "line per request."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on (0: any free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption addressOption(
        QStringLiteral("address"),
        QStringLiteral("Address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)."),
        QStringLiteral("ADDR"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption outputOption(
        QStringLiteral("output"),
        QStringLiteral("Write the JSON lines to FILE instead of standard output."),
        QStringLiteral("FILE"));
    const QCommandLineOption certOption(QStringLiteral("cert"),
                                        QStringLiteral("PEM certificate: serve HTTPS."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("key"),
                                       QStringLiteral("PEM private key for --cert."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                         QStringLiteral("No readable lines on standard error."));
    const QCommandLineOption storeOption(
        QStringLiteral("store"),
        QStringLiteral("Store documents and hits in sqlite:PATH or "
                       "postgresql://[user[:password]@][host][:port]/database[?key=value...]; a "
                       "request is answered once committed, 503 while the database is away."),
        QStringLiteral("LOCATION"));
    const QCommandLineOption retentionOption(
        QStringLiteral("retention-days"),
        QStringLiteral("Delete stored rows older than N days (checked hourly)."),
        QStringLiteral("N"));
    const QCommandLineOption pseudonymiseOption(
        QStringLiteral("pseudonymise"),
        QStringLiteral("Store and print e-mail and phone as HMAC-SHA-256 keyed hashes."));
    const QCommandLineOption secretOption(
        QStringLiteral("secret-file"),
        QStringLiteral("The key of --pseudonymise, created (mode 0600) when missing; default "
                       "PATH.secret beside an SQLite store, required with PostgreSQL."),
        QStringLiteral("FILE"));
    const QCommandLineOption idleOption(
        QStringLiteral("idle-timeout-ms"),
        QStringLiteral("Close a connection silent for N ms, in whole seconds (default 30000)."),
        QStringLiteral("N"));
    const QCommandLineOption requestTimeoutOption(
        QStringLiteral("request-timeout-ms"),
        QStringLiteral("Close a request's connection when its body is not complete N ms after its "
                       "head (default 60000)."),
        QStringLiteral("N"));
    const QCommandLineOption bufferOption(
        QStringLiteral("max-buffered-mb"),
        QStringLiteral("Body bytes all requests may hold together (default 256); past it "
                       "503."),
        QStringLiteral("N"));
    const QCommandLineOption ioThreadsOption(
        QStringLiteral("io-threads"),
        QStringLiteral("Threads that read and answer the connections (default: up to 4, one a "
                       "CPU; at most 64)."),
        QStringLiteral("N"));
    const QCommandLineOption warehouseOption(
        QStringLiteral("warehouse"),
        QStringLiteral("Ship the stored documents to ClickHouse, and read them there for "
                       "--dashboard: "
                       "clickhouse://HOST:PORT[,HOST:PORT...][;SHARD...]/DATABASE[?cluster=NAME&"
                       "tls=off&ca=FILE] (',' between a shard's replicas, ';' between shards; "
                       "tls=off for loopback only)."),
        QStringLiteral("LOCATION"));
    const QCommandLineOption warehouseCredentialsOption(
        QStringLiteral("warehouse-credentials"),
        QStringLiteral("File whose first line is USER:PASSWORD for --warehouse."),
        QStringLiteral("FILE"));
    const QCommandLineOption warehouseRetentionOption(
        QStringLiteral("warehouse-retention-days"),
        QStringLiteral("Drop the warehouse's daily partitions older than N days (checked hourly)."),
        QStringLiteral("N"));
    parser.addOptions({portOption,
                       addressOption,
                       outputOption,
                       certOption,
                       keyOption,
                       quietOption,
                       storeOption,
                       retentionOption,
                       pseudonymiseOption,
                       secretOption,
                       idleOption,
                       requestTimeoutOption,
                       bufferOption,
                       ioThreadsOption,
                       warehouseOption,
                       warehouseCredentialsOption,
                       warehouseRetentionOption});
    // Constructed ahead of process(), which ends the program itself on an option it does not know;
    // whatever is to be accepted must be registered with the parser by then.
    DashboardCommandLine dashboardOptions(&parser);
    parser.process(app);

    // Returns the exit code so that a caller can report and leave in one statement. The
    // qPrintable() temporaries passed to it live until the call is over, long enough for the
    // message to be printed.
    auto usageError = [](const char *message) {
        std::fprintf(stderr, "qra-collector: %s\n", message);
        return 1;
    };
    // The upper bound keeps the later cast to quint16 exact: 65536 would wrap to 0 and quietly
    // pick a free port.
    int port = 0;
    if (!parseCount(parser.value(portOption), &port, 0) || port > 65535)
        return usageError("--port wants a number from 0 to 65535");
    // The two differ exactly when one is given without the other; both or neither pass.
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        return usageError("--cert and --key go together");

    QraCollector::Options options;
    options.address = parser.value(addressOption);
    // Only literal addresses parse here, so a host name is refused at once instead of failing
    // later in listen().
    if (QHostAddress(options.address).isNull())
        return usageError("--address wants an IPv4 or IPv6 address");
    options.certificateFile = parser.value(certOption);
    options.keyFile = parser.value(keyOption);
    // Without the option the lines go to standard output. An explicit empty value is kept as it is
    // and means no JSON lines at all.
    options.outputFile
        = parser.isSet(outputOption) ? parser.value(outputOption) : QStringLiteral("-");
    options.logRequests = !parser.isSet(quietOption);
    // An option that is not given must skip the parse: its empty value would be refused, whereas
    // the default in Options is to stand. The same holds for the numeric options below.
    if (parser.isSet(idleOption)
        && !parseCount(parser.value(idleOption), &options.idleTimeoutMs, 1))
        return usageError("--idle-timeout-ms wants a positive number");
    if (parser.isSet(requestTimeoutOption)
        && !parseCount(parser.value(requestTimeoutOption), &options.requestTimeoutMs, 1))
        return usageError("--request-timeout-ms wants a positive number");
    if (parser.isSet(bufferOption)) {
        int megabytes = 0;
        if (!parseCount(parser.value(bufferOption), &megabytes, 1))
            return usageError("--max-buffered-mb wants a positive number");
        // Widened before multiplying: 4096 megabytes are 4294967296 bytes, more than an int can
        // hold.
        options.maxBufferedBytes = qint64(megabytes) * 1024 * 1024;
    }
    // One thread per CPU within 1 to 4: two CPUs give 2, sixteen give 4. An explicit --io-threads
    // replaces this and may go up to 64.
    options.ioThreads = qBound(1, QThread::idealThreadCount(), 4);
    if (parser.isSet(ioThreadsOption)
        && (!parseCount(parser.value(ioThreadsOption), &options.ioThreads, 1)
            || options.ioThreads > 64))
        return usageError("--io-threads wants a number from 1 to 64");
    options.store = parser.value(storeOption);
    if (parser.isSet(retentionOption)
        && !parseCount(parser.value(retentionOption), &options.retentionDays, 1))
        return usageError("--retention-days wants a positive number of days");
    options.pseudonymise = parser.isSet(pseudonymiseOption);
    options.secretFile = parser.value(secretOption);
    // These settings act on stored data, so without a store they are refused instead of being
    // silently ignored.
    if (options.store.isEmpty()
        && (parser.isSet(retentionOption) || options.pseudonymise || parser.isSet(secretOption)))
        return usageError("--retention-days, --pseudonymise and --secret-file need --store");
    // The default key file is derived from the database's path, which only an SQLite location has.
    // Instances sharing a PostgreSQL database need one key, or the same e-mail would be hashed
    // differently by each.
    if (options.pseudonymise && options.secretFile.isEmpty()) {
        if (!options.store.startsWith(QLatin1String("sqlite:")))
            return usageError("--pseudonymise with PostgreSQL needs --secret-file, the same for "
                              "every instance");
        // Skips the seven characters of "sqlite:", so "sqlite:/data/hits.db" gives
        // "/data/hits.db.secret".
        options.secretFile = options.store.mid(7) + QStringLiteral(".secret");
    }
    // The shipper makes its tables before the collector's retention looks
    // at them: a document is deleted locally only once shipped.
    std::unique_ptr<QraWarehouseShipper> shipper;
    // Stays default-constructed without --warehouse, and is handed to the dashboard's start in
    // either case.
    QraWarehouse warehouse;
    if (parser.isSet(warehouseOption)) {
        if (options.store.isEmpty())
            return usageError("--warehouse needs --store, its outbox");
        QString why;
        // The credentials are read only after the location has parsed, since they go into the same
        // object. Whichever step fails, its reason is printed from the one string.
        if (!QraWarehouse::parse(parser.value(warehouseOption), &warehouse, &why)
            || (parser.isSet(warehouseCredentialsOption)
                && !warehouse.readCredentials(parser.value(warehouseCredentialsOption), &why)))
            return usageError(qPrintable(why));
        QraWarehouseShipper::Options shipperOptions;
        if (parser.isSet(warehouseRetentionOption)
            && !parseCount(parser.value(warehouseRetentionOption), &shipperOptions.retentionDays,
                           1))
            return usageError("--warehouse-retention-days wants a positive number of days");
        // Checked before the shipper gets it, so that a bad location is reported under --store and
        // not as a trouble of the warehouse.
        const QraStore store(options.store);
        if (!store.isValid())
            return usageError(qPrintable(QStringLiteral("--store: ") + store.errorString()));
        shipper = std::make_unique<QraWarehouseShipper>(store, warehouse, shipperOptions);
        // Has to succeed before the collector is constructed. Simplifying the reason folds a
        // message of several lines into one.
        if (!shipper->start(&why))
            return usageError(qPrintable(QStringLiteral("the warehouse's outbox in ")
                                         + store.displayName() + QStringLiteral(": ")
                                         + why.simplified()));
        options.documentRetentionCondition = QraWarehouseShipper::shippedCondition();
        // The shipper outlives the collector and the dashboard that ask it.
        options.warehouseStatus = [shipper = shipper.get()] {
            // Runs in the listeners' threads, as often as a status is asked for. The lag and the
            // fields copied below come from this single status, so they belong to the same moment.
            const QraWarehouseShipper::Status status = shipper->status();
            const QraWarehouseShipper::Lag lag
                = QraWarehouseShipper::lagOf(status, QDateTime::currentMSecsSinceEpoch());
            // Hides the QraWarehouse of the same name outside; the lambda captures nothing but the
            // shipper's pointer.
            QraServiceStatus::Warehouse warehouse;
            warehouse.rowsPending = lag.rows;
            warehouse.oldestPendingAgeMs = lag.oldestAgeMs;
            warehouse.lastShippedAtMs = status.lastShippedMs;
            warehouse.lastError = status.lastError;
            return warehouse;
        };
    } else if (parser.isSet(warehouseCredentialsOption) || parser.isSet(warehouseRetentionOption)) {
        // Refused for the same reason as the store's settings above: they would otherwise have no
        // effect and nobody would notice.
        return usageError(
            "--warehouse-credentials and --warehouse-retention-days need --warehouse");
    }
    // The collector keeps its own const copy of the options, so they have to be complete by now;
    // changing them afterwards would not reach it. No port is opened until listen().
    QraCollector collector(options);

#ifdef Q_OS_UNIX
    // A reader that goes away must not kill us in the middle of a line.
    std::signal(SIGPIPE, SIG_IGN);
    // Installed before the port opens, so from the first connection on a termination signal leads
    // to an orderly quit.
    if (!quitOnTerminationSignals(&app))
        return usageError("cannot install the SIGTERM/SIGINT handlers");
#endif

    if (!collector.listen(quint16(port))) {
        std::fprintf(stderr, "qra-collector: %s\n", qPrintable(collector.errorString()));
        return 1;
    }
    // Asks the collector for the number because with --port 0 the system picks it.
    std::printf("port %u\n", unsigned(collector.port()));
    // Standard output is fully buffered when it is a pipe; unflushed, a parent process waiting to
    // read the port could wait indefinitely.
    std::fflush(stdout);
    // Declared last and so destroyed first, while the collector and the shipper behind
    // options.warehouseStatus still exist.
    std::unique_ptr<QraDashboard> dashboard;
    // Comes after listen() because it is given the port actually bound. A failure here also takes
    // down the collector that is already listening.
    if (!dashboardOptions.start(options, collector.port(), &dashboard, warehouse))
        return 1;
    // Blocks until quit() is called, on Unix by the signal notifier, and only then are the locals
    // torn down.
    return app.exec();
}
