#include "qradeviceprobe.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <paths.h>
#include <sys/stat.h>
#include <unistd.h>

QraDeviceModel qraParseModel(const QString &ioregOutput)
{
    // Without the property there is nothing to take the model from; any other
    // bracketed value of the output would name something else.
    const int propertyAt = ioregOutput.indexOf(QLatin1String("\"model\""));
    if (propertyAt < 0)
        return {QStringLiteral("PC"), QStringLiteral("PC")};

    // The property line reads: "model" = <"MacBookPro16,1">
    QString text = ioregOutput.mid(propertyAt).trimmed();
    // Greedy, and the dot stops at a line break: the value of the model line.
    const QRegularExpressionMatch value = QRegularExpression(QStringLiteral("<.*>")).match(text);
    if (value.hasMatch())
        text = value.captured(0);
    text.remove(QLatin1String("<\""));
    text.remove(QLatin1String("\">"));

    const QString generation
        = QRegularExpression(QStringLiteral("[0-9]*,[0-9]*")).match(text).captured(0);
    QString brand = text;
    if (!generation.isEmpty())
        brand.remove(generation, Qt::CaseSensitive);
    return {text, brand};
}

namespace {
// QStandardPaths::findExecutable()'s search (PATH, or the system's default
// when it is unset; empty entries skipped; relative ones from the current
// folder; the first regular file we may execute), with one stat() and at
// most one access() a folder instead of its QFileInfo work.
QString findOnPath(const char *program)
{
    QByteArray path = qgetenv("PATH");
    if (path.isNull())
        path = _PATH_DEFPATH;
    for (const QByteArray &dir : path.split(':')) {
        if (dir.isEmpty())
            continue;
        const QByteArray file = dir + '/' + program;
        struct stat info;
        if (::stat(file.constData(), &info) == 0 && S_ISREG(info.st_mode)
            && ::access(file.constData(), X_OK) == 0) {
            return QFile::decodeName(file);
        }
    }
    return QString();
}
} // namespace

QString qraRunModelTool(int timeoutMs)
{
    // QProcess forks the host even for a program that is not there, which
    // costs more than the rest of init together; looked up the same way, a
    // missing tool gives the same empty text without it.
    const QString program = findOnPath("ioreg");
    if (program.isEmpty())
        return QString();
    QProcess tool;
    tool.start(
        program,
        {QStringLiteral("-rd1"), QStringLiteral("-c"), QStringLiteral("IOPlatformExpertDevice")});
    // Whether the tool ended in time does not matter: what it wrote decides.
    tool.waitForFinished(timeoutMs);
    QByteArray output = tool.readAllStandardOutput();
    if (tool.state() != QProcess::NotRunning) {
        // Reaping it here keeps QProcess's destructor from warning about it.
        tool.kill();
        tool.waitForFinished();
    }

    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    return QString::fromUtf8(output);
}
