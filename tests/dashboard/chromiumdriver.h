// chromiumcheck.py, the driver of a headless Chromium: a JSON command a line
// in, a JSON answer a line out. Shared by the page's test and its figure.
#ifndef CHROMIUMDRIVER_H
#define CHROMIUMDRIVER_H

#include <QtCore/QJsonObject>
#include <QtCore/QProcess>

class ChromiumDriver
{
public:
    ChromiumDriver() = default;
    ~ChromiumDriver(); // asks the driver to quit, then kills it after 30 s
    ChromiumDriver(const ChromiumDriver &) = delete;
    ChromiumDriver &operator=(const ChromiumDriver &) = delete;

    // Starts script with this Chromium; true once it said it is ready.
    bool start(const QString &script, const QString &chromium);
    // The answer, empty when none came within timeoutMs.
    QJsonObject send(const QJsonObject &command, int timeoutMs);

private:
    QJsonObject answer(int timeoutMs);

    QProcess m_process;
};

#endif // CHROMIUMDRIVER_H
