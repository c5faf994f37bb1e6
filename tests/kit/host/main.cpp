// Loads the installed plug-in, reports one record, waits until it has been
// sent and, when told on its standard input, shuts down.
#include <qra/qracontrol.h>
#include <qra/qrainterface.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPluginLoader>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QPluginLoader loader(QStringLiteral(QRA_PLUGIN_FILE));
    auto *qra = qobject_cast<QraInterface *>(loader.instance());
    auto *control = qobject_cast<QraControlInterface *>(loader.instance());
    if (!qra || !control) {
        std::fprintf(stderr, "kit-host: %s\n", qPrintable(loader.errorString()));
        return 1;
    }
    qra->init(QStringLiteral("UA-KIT-1"), QStringLiteral("G-KIT"), QStringLiteral("KitHost"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    QraBag record;
    record.category = QStringLiteral("Kit");
    record.action = QStringLiteral("Installed");
    record.labels << QStringLiteral("find_package");
    qra->dataReport(record, false);
    if (!control->reportingEnabled() || !control->flush(10000) || control->pendingReports() != 0) {
        std::fputs("kit-host: the record was not sent in time\n", stderr);
        return 2;
    }
    std::puts("reported");
    std::fflush(stdout);

    std::string line;
    std::getline(std::cin, line);
    control->flush(2000); // what a host does at quit
    delete loader.instance();
    return 0;
}
