// qra-bench: speed and memory of the plug-in, each figure beside a baseline
// measured in the same run, since this machine is shared and noisy. Exits 0
// whether or not the targets are met, 1 when a figure cannot be measured.
#include "benchtable.h"
#include "dashboardfigure.h"
#include "figures.h"
#include "measure.h"
#include "storefigure.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <curl/curl.h>

#include <cstdio>

int main(int argc, char **argv)
{
    // The settings store and the transport's client id stay in a folder of
    // our own, set before Qt reads any path.
    QTemporaryDir workDir;
    if (!workDir.isValid()) {
        std::fprintf(stderr, "qra-bench: no temporary folder\n");
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", workDir.filePath(QStringLiteral("config")).toLocal8Bit());
    // The transport's spool too: what a figure leaves there goes with the folder.
    qputenv("XDG_STATE_HOME", workDir.filePath(QStringLiteral("state")).toLocal8Bit());

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The plug-in's benchmarks."));
    parser.addHelpOption();
    const QCommandLineOption figureOption(QStringLiteral("figure"),
                                          QStringLiteral("Measure only figure N (repeatable)."),
                                          QStringLiteral("N"));
    const QCommandLineOption keepOption(
        QStringLiteral("keep-records"),
        QStringLiteral("Keep the collectors' record files and say where they are."));
    QCommandLineOption childOption(QStringLiteral("backlog-child"),
                                   QStringLiteral("One side of the backlog figure."),
                                   QStringLiteral("SIDE"));
    childOption.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption scaleOption(
        QStringLiteral("scale-documents"),
        QStringLiteral("Documents of figure 11, the dashboard at scale (default 10000000)."),
        QStringLiteral("N"), QStringLiteral("10000000"));
    parser.addOptions({figureOption, keepOption, childOption, scaleOption});
    parser.process(app);
    if (parser.isSet(keepOption)) {
        workDir.setAutoRemove(false);
        std::printf("qra-bench: the records stay in %s\n", qPrintable(workDir.path()));
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    BenchContext context {QStringLiteral(QRA_COLLECTOR), QCoreApplication::applicationFilePath(),
                          workDir.path(), parser.isSet(keepOption)};
    bool scaleOk = false;
    context.scaleDocuments = parser.value(scaleOption).toLongLong(&scaleOk);
    if (!scaleOk || context.scaleDocuments < 1000) {
        std::fprintf(stderr, "qra-bench: --scale-documents wants a number of at least 1000\n");
        return 1;
    }
    if (parser.isSet(childOption))
        return backlogChild(context, parser.value(childOption));

    struct Figure
    {
        const char *name;
        QList<BenchRow> (*measure)(const BenchContext &);
    };
    const Figure figures[] = {{"1. async report", asyncReportFigure},
                              {"2. sync report", syncReportFigure},
                              {"3. throughput", throughputFigure},
                              {"4. backlog", backlogFigure},
                              {"5. start and stop", startStopFigure},
                              {"6. store", storeFigure},
                              {"7. dashboard API", dashboardApiFigure},
                              {"8. delivery", deliveryFigure},
                              {"9. warehouse", warehouseFigure},
                              {"10. dashboard page", dashboardPageFigure},
                              {"11. dashboard at scale", warehouseDashboardFigure}};
    const QStringList only = parser.values(figureOption);
    std::printf("qra-bench: %d CPUs; every figure against a baseline of the same run\n",
                QThread::idealThreadCount());
    std::fflush(stdout);

    BenchTable table;
    int number = 0;
    for (const Figure &figure : figures) {
        ++number;
        if (!only.isEmpty() && !only.contains(QString::number(number)))
            continue;
        try {
            for (const BenchRow &row : figure.measure(context))
                table.add(row);
        } catch (const Measure::Failure &failure) {
            std::fprintf(stderr, "%s: cannot measure: %s\n", figure.name, failure.what());
            table.addMissing(QLatin1String(figure.name), QString::fromUtf8(failure.what()));
        }
        std::fflush(stdout);
    }
    std::printf("\n%s", qPrintable(table.text()));
    curl_global_cleanup();
    return table.allMeasured() ? 0 : 1;
}
