/*
 * Runs the driver script as a child process and trades single lines of JSON with it, blocking the
 * caller until an answer or a timeout.
 */
#include "chromiumdriver.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonDocument>

ChromiumDriver::~ChromiumDriver()
{
    if (m_process.state() == QProcess::Running) {
        m_process.write("{\"do\":\"quit\"}\n");
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
    }
}

bool ChromiumDriver::start(const QString &script, const QString &chromium)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("python3"), {script, QStringLiteral("--chromium"), chromium});
    // The script's first line, due within 60 s, must carry a true "ok".
    return m_process.waitForStarted() && answer(60000).value(QStringLiteral("ok")).toBool();
}

QJsonObject ChromiumDriver::send(const QJsonObject &command, int timeoutMs)
{
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    return answer(timeoutMs);
}

QJsonObject ChromiumDriver::answer(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!m_process.canReadLine()) {
        // A process that ended or a wait that failed may still have left a whole line in the
        // buffer, so look there once more before giving up with an empty object.
        if (deadline.hasExpired() || m_process.state() != QProcess::Running
            || !m_process.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            if (!m_process.canReadLine())
                return {};
    }
    return QJsonDocument::fromJson(m_process.readLine()).object();
}
