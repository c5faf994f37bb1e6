/*
 * Puts the dashboard's two options on the collector's command line and later turns their values
 * into a running server, or into one error line on stderr. The constructor has to run before the
 * parser processes the arguments, and the parser must outlive this object, since start() reads the
 * values back through it. The settings are checked first and the server is built last, so a
 * refused option leaves nothing running.
 */
#include "dashboardcommandline.h"

#include "dashboardtoken.h"
#include "dashboardwarehousereader.h"

#include <QtCore/QCommandLineParser>

#include <cstdio>

DashboardCommandLine::DashboardCommandLine(QCommandLineParser *parser)
    : m_parser(parser)
    , m_address(QStringLiteral("dashboard"),
                QStringLiteral("Serve the dashboard (page and /api/) on ADDR:PORT, or PORT on "
                               "127.0.0.1; any other address than loopback needs a token. "
                               "Needs --store; HTTPS with --cert and --key."),
                QStringLiteral("ADDR:PORT"))
    , m_tokenFile(QStringLiteral("dashboard-token-file"),
                  QStringLiteral("The dashboard's token, the first line of FILE; without it a "
                                 "dashboard on an address other than loopback makes one and "
                                 "prints it."),
                  QStringLiteral("FILE"))
{
    parser->addOption(m_address);
    parser->addOption(m_tokenFile);
}

// True means the caller may carry on, not that a dashboard runs: without --dashboard it returns
// true and leaves *dashboard untouched. On false the reason is already printed and *dashboard is
// untouched too.
bool DashboardCommandLine::start(const QraCollector::Options &service, quint16 ingestPort,
                                 std::unique_ptr<QraDashboard> *dashboard,
                                 const QraWarehouse &warehouse)
{
    const auto fail = [](const QString &message) {
        std::fprintf(stderr, "qra-collector: %s\n", qPrintable(message));
        return false;
    };
    if (!m_parser->isSet(m_address)) {
        if (m_parser->isSet(m_tokenFile))
            return fail(QStringLiteral("--dashboard-token-file goes with --dashboard"));
        return true;
    }
    if (service.store.isEmpty())
        return fail(QStringLiteral("--dashboard needs --store: it shows what is stored"));

    QraDashboard::Options options;
    options.store = service.store;
    options.certificateFile = service.certificateFile;
    options.keyFile = service.keyFile;
    options.warehouseStatus = service.warehouseStatus;
    options.webRoot = QraDashboard::defaultWebRoot();
    // No shards means no warehouse and passes; an empty table name for a configured one stops the
    // start here, not at the first request.
    if (!warehouse.shards.isEmpty() && DashboardWarehouseReader::tableOf(warehouse).isEmpty())
        return fail(QStringLiteral("the dashboard reads a warehouse of several shards through its "
                                   "cluster: give --warehouse ...?cluster=NAME"));
    options.warehouse = warehouse;
    if (!QraDashboard::parseAddress(m_parser->value(m_address), &options.address, &options.port))
        return fail(QStringLiteral("--dashboard wants ADDR:PORT, [IPV6]:PORT or PORT, not \"%1\"")
                        .arg(m_parser->value(m_address)));
    bool madeToken = false;
    if (m_parser->isSet(m_tokenFile)) {
        QString error;
        if (!DashboardToken::load(m_parser->value(m_tokenFile), &options.token, &error))
            return fail(error);
    } else if (!options.address.isLoopback()) {
        options.token = DashboardToken::generate();
        madeToken = true;
    }

    // Only ports are compared, so the same port on another address is refused as well. Port 0 is
    // exempt: the system picks a free one.
    if (options.port != 0 && options.port == ingestPort)
        return fail(QStringLiteral("the dashboard never shares the ingest port"));

    auto started = std::make_unique<QraDashboard>(options);
    if (!started->start())
        return fail(started->errorString());
    if (!options.address.isLoopback() && options.certificateFile.isEmpty())
        std::fprintf(stderr,
                     "qra-collector: the dashboard's token crosses the network in clear: give "
                     "--cert and --key for HTTPS, or keep it on loopback behind a TLS proxy\n");
    std::printf("dashboard %s\n", qPrintable(started->url()));
    if (madeToken)
        std::printf("dashboard token %s (open %s?token=%s)\n", options.token.constData(),
                    qPrintable(started->url()), options.token.constData());
    // Stdout is fully buffered when it goes to a pipe or file; without the flush a waiting reader
    // might not see these lines while the process runs.
    std::fflush(stdout);
    *dashboard = std::move(started);
    return true;
}
