#include "qradeviceprobe.h"

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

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

QString qraRunModelTool(int timeoutMs)
{
    // QProcess forks the host even for a program that is not there, which
    // costs more than the rest of init together; looked up the same way, a
    // missing tool gives the same empty text without it.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ioreg"));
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
