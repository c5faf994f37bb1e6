#include "guiplatform.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>
#include <QtGui/QGuiApplication>

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
QString environmentHint()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    if (!platform.isEmpty())
        return QStringLiteral("the platform QT_QPA_PLATFORM=%1 could not be started")
            .arg(QString::fromLocal8Bit(platform));
    if (display.isEmpty() && wayland.isEmpty())
        return QStringLiteral("there is no display (DISPLAY and WAYLAND_DISPLAY are unset)");
    return QStringLiteral("the display %1 could not be opened")
        .arg(QString::fromLocal8Bit(display.isEmpty() ? wayland : display));
}
} // namespace

bool guiPlatformUsable(int argc, char **argv, QString *reason)
{
    const pid_t child = ::fork();
    if (child < 0) {
        *reason = QStringLiteral("the display test could not start a process");
        return false;
    }
    if (child == 0) {
        // Qt's own account of the failure is long and talks of reinstalling
        // the application: the parent says it in one line instead.
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        // The same arguments as the real start, for -platform and -display.
        QVector<char *> arguments(argv, argv + argc);
        arguments << nullptr;
        int count = argc;
        QGuiApplication app(count, arguments.data());
        // No destructors, no exit handlers: they belong to the parent.
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            *reason = QStringLiteral("the display test was lost");
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *reason = environmentHint();
    return false;
}
