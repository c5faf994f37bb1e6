// The kit's example host. With --report it reports one record, waits until
// it has been sent, prints "reported" and shuts down when its standard
// input ends: what the kit's installation test drives.
#include "editorwindow.h"

#include <qra/qraloader.h>

#include <QtWidgets/QApplication>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

int reportOnce(QraLoader &qra)
{
    QraBag record;
    record.category = QStringLiteral("Kit");
    record.action = QStringLiteral("Installed");
    record.labels.append(QStringLiteral("find_package"));
    qra.reporting()->dataReport(record, false);
    if (!qra.control()->reportingEnabled() || !qra.control()->flush(10000)
        || qra.control()->pendingReports() != 0) {
        std::fputs("qra-kit-editor: the record was not sent in time\n", stderr);
        return 2;
    }
    std::puts("reported");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QraKitEditor"));
    const bool once = app.arguments().contains(QStringLiteral("--report"));

    QraLoader qra;
    if (qra.load()) {
        qra.reporting()->init(QStringLiteral("UA-KIT-1"), QStringLiteral("G-KIT"),
                              QStringLiteral("KitEditor"), QStringLiteral("1.0"), QUrl(), QUrl());
    } else {
        std::fprintf(stderr, "qra-kit-editor: %s\n", qPrintable(qra.errorString()));
        if (once)
            return 1;
    }
    // The last reports go out before the loader's shut-down at the end of main.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&qra] {
        if (qra.control())
            qra.control()->flush(2000);
    });
    if (once) {
        const int status = reportOnce(qra);
        qra.control()->flush(2000);
        return status;
    }

    EditorWindow window(qra.instance(), qra.errorString());
    window.show();
    return app.exec();
}
