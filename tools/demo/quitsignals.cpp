#include "quitsignals.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace {
int sSignalPair[2] = {-1, -1};

void onSignal(int)
{
    // Qt may not be called from a signal handler: one byte wakes the loop.
    const char byte = 1;
    if (::write(sSignalPair[0], &byte, 1) < 0) {
        // Nothing a signal handler could do about it.
    }
}
} // namespace

bool quitOnSignals(QCoreApplication *app)
{
    if (sSignalPair[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, sSignalPair) != 0)
        return false;
    auto *notifier = new QSocketNotifier(sSignalPair[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}
