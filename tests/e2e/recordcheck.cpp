/*
 * Runs the checker script in a child Python process and turns its outcome into a text: empty for a
 * pass, otherwise what went wrong. The interpreter is looked up on the first call and kept for the
 * later ones, an empty result included.
 */
#include "recordcheck.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

namespace {

// The interpreter itself rather than what the search path offers, which may
// be a wrapper script (pyenv's) that costs a tenth of a second a call.
QString python()
{
    static const QString interpreter = [] {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (found.isEmpty())
            return found;
        QProcess ask;
        ask.start(found,
                  {QStringLiteral("-c"), QStringLiteral("import sys; print(sys.executable)")});
        if (!ask.waitForFinished(30000) || ask.exitCode() != 0)
            return found;
        const QString executable = QString::fromLocal8Bit(ask.readAllStandardOutput().trimmed());
        return executable.isEmpty() ? found : executable;
    }();
    return interpreter;
}

} // namespace

QString checkRecordsExternally(const QString &jsonLinesFile, const QStringList &options)
{
    const QString interpreter = python();
    if (interpreter.isEmpty())
        return QStringLiteral("python3 is not on the search path");
    QProcess checker;
    // Standard error joins the output, so a Python traceback reaches the returned text.
    checker.setProcessChannelMode(QProcess::MergedChannels);
    checker.start(interpreter,
                  QStringList {QStringLiteral(QRA_RECORD_CHECKER), jsonLinesFile} + options);
    // Also false when the process could not be started at all.
    if (!checker.waitForFinished(120000)) {
        checker.kill();
        checker.waitForFinished();
        return QStringLiteral("checkrecords.py did not finish");
    }
    const QString output = QString::fromUtf8(checker.readAll());
    if (checker.exitStatus() != QProcess::NormalExit || checker.exitCode() != 0)
        return output.isEmpty() ? QStringLiteral("checkrecords.py failed") : output;
    // Exit code 0 alone is no pass: the script must also have said "ok ".
    if (!output.startsWith(QLatin1String("ok ")))
        return QStringLiteral("checkrecords.py said: ") + output;
    return QString();
}
