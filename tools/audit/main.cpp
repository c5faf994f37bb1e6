// qra-audit: prints the transport's audit log readably.
#include "auditprinter.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>

#include <cstdio>

// The exit status is that of print(), or 1 when the number of files is not one.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qra-audit"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Prints the transport's audit log (one JSON line per request attempt) readably: each "
        "attempt's head on one line, what was sent indented below it. Unreadable lines are "
        "reported and skipped."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The audit log."));
    // process() ends the program itself for --help and for unknown options, so the code below runs
    // only with a command line that parsed. The count of files is not its concern and is checked
    // next.
    parser.process(app);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1) {
        std::fprintf(stderr, "qra-audit: give one audit log (qra-audit FILE)\n");
        return 1;
    }
    return AuditPrinter::print(files.first(), stdout);
}
