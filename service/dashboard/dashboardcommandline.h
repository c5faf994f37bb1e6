// The service's dashboard options (--dashboard, --dashboard-token-file) and
// their start, kept here so that the program's main() only wires them in.
#ifndef DASHBOARDCOMMANDLINE_H
#define DASHBOARDCOMMANDLINE_H

#include "qracollector.h"
#include "qradashboard.h"

#include <QtCore/QCommandLineOption>

#include <memory>

class QCommandLineParser;

class DashboardCommandLine
{
public:
    explicit DashboardCommandLine(QCommandLineParser *parser);

    // After parsing and once the ingest port listens: starts the dashboard
    // when asked for, on the service's store and with its HTTPS certificate,
    // and prints its address (and a token it made) on standard output.
    // False with a message on standard error; a null dashboard when none was
    // asked for. With a warehouse, the dashboard reads it.
    bool start(const QraCollector::Options &service, quint16 ingestPort,
               std::unique_ptr<QraDashboard> *dashboard,
               const QraWarehouse &warehouse = QraWarehouse());

private:
    QCommandLineParser *m_parser;
    QCommandLineOption m_address;
    QCommandLineOption m_tokenFile;
};

#endif // DASHBOARDCOMMANDLINE_H
