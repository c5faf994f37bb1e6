// A host run as a child process, for what a test cannot do in its own
// process: end in the middle of a track-id poll or of queued sends in the ways
// a real host may, report after its application object is gone or with a
// new one, fork, hold the settings store's
// lock, report from inside a network namespace, or run against a transport without the optional
// entry points. Its exit status and standard error tell the outcome.
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qraplugin.h"
#include "recordingtransport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QLockFile>
#include <QtCore/QPluginLoader>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

static QraPlugin *sNeverDeleted = nullptr;

namespace {
bool networkUp()
{
    return true;
}

void initPlugin(QraPlugin &plugin)
{
    plugin.init(QStringLiteral("UA-1"), QStringLiteral("G-1"), QStringLiteral("Child"),
                QStringLiteral("1.0"), QUrl(), QUrl());
}

QraBag childRecord()
{
    QraBag record;
    record.category = QStringLiteral("child");
    return record;
}

// 300 queued sends under way, then the host ends without deleting the
// plug-in: the workers must be done before the transport's exit clean-up.
int endWithQueuedSends(int argc, char **argv, bool callExit)
{
    QCoreApplication app(argc, argv);
    sNeverDeleted = new QraPlugin;
    initPlugin(*sNeverDeleted);
    RecordingTransport::setBlocking(RecordingTransport::Op::BigData, 20);
    RecordingTransport::setBlocking(RecordingTransport::Op::Ga4Hit, 20);
    for (int i = 0; i < 300; ++i)
        sNeverDeleted->dataReport(childRecord(), false);
    QElapsedTimer clock;
    clock.start();
    while (RecordingTransport::blockedCount() < 2 && clock.elapsed() < 5000)
        QThread::msleep(1);
    if (callExit)
        std::exit(0);
    return 0;
}

// Reports after the application object is gone, as from a host's static
// destructor: dropped, nothing handed to Qt's machinery, nothing sent.
int reportAfterApplication(int argc, char **argv)
{
    QraPlugin::setNetworkTestForTesting(networkUp);
    auto plugin = std::make_unique<QraPlugin>();
    {
        QGuiApplication app(argc, argv);
        initPlugin(*plugin);
    }
    plugin->setTrackId(QStringLiteral("too-late"));
    plugin->dataReport(childRecord(), false);
    plugin->dataReport(childRecord(), true);
    plugin->coreFuncFlag(childRecord(), true);
    plugin->reportSpecial({{QStringLiteral("sendIt"), true}});
    if (plugin->pendingReports() != 0)
        return 2;
    plugin.reset();
    return RecordingTransport::calls().isEmpty() ? 0 : 3;
}

// The host makes its application anew (to restart its interface, say), at
// the same address: the plug-in works on with the new one.
int applicationMadeAnew(int argc, char **argv)
{
    using namespace RecordingTransport;
    QraPlugin::setNetworkTestForTesting(networkUp);
    std::optional<QGuiApplication> app;
    app.emplace(argc, argv);
    QraPlugin plugin;
    initPlugin(plugin);
    plugin.dataReport(childRecord(), false);
    if (!plugin.flush(10000))
        return 2;
    app.reset();
    app.emplace(argc, argv);
    plugin.setTrackId(QStringLiteral("after-restart"));
    plugin.dataReport(childRecord(), false);
    plugin.dataReport(childRecord(), true);
    if (!plugin.flush(10000))
        return 3;
    return calls(Op::BigData).size() == 3
            && calls(Op::BigData).last().texts.value(0).contains(QLatin1String("after-restart"))
        ? 0
        : 4;
}

// fork() while a worker sends, then the child deletes the plug-in.
int forkAndDelete(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto plugin = std::make_unique<QraPlugin>();
    initPlugin(*plugin);
    RecordingTransport::setBlocking(RecordingTransport::Op::BigData, -1);
    plugin->dataReport(childRecord(), false);
    QElapsedTimer clock;
    clock.start();
    while (RecordingTransport::blockedCount() < 1 && clock.elapsed() < 5000)
        QThread::msleep(1);

    const pid_t child = ::fork();
    if (child == 0) {
        plugin.reset();
        // Not exit(): a leak checker would look for the parent's threads.
        ::_exit(0);
    }
    int status = 0;
    bool ended = false;
    for (clock.restart(); clock.elapsed() < 10000;) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        QThread::msleep(10);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        std::fputs("the forked child hung deleting the plug-in\n", stderr);
        return 3;
    }
    RecordingTransport::releaseBlocked();
    plugin.reset();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

// Holds the settings store's lock file, as another process of the user may.
int holdStoreLock(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLockFile lock(QString::fromLocal8Bit(argv[2]));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(5000))
        return 2;
    std::puts("locked");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 0;
}

// Against the plain double: everything works, without the bound.
int controlWithoutEntryPoints(int argc, char **argv)
{
    using namespace RecordingTransport;
    QGuiApplication app(argc, argv);
    if (hasEntryPoints())
        return 2;
    qputenv("QRA_SYNC_BUDGET_MS", "200");
    QraPlugin::setNetworkTestForTesting(networkUp);
    QraPlugin plugin;
    initPlugin(plugin);
    QraControlInterface *control = qobject_cast<QraControlInterface *>(&plugin);
    if (!control)
        return 3;

    setBlocking(Op::BigData, 600);
    QElapsedTimer clock;
    clock.start();
    plugin.dataReport(childRecord(), true);
    // No deadline reaches this library: the call runs its full length, but
    // not in this thread, which returns at the budget.
    if (calls().size() != 3 || clock.elapsed() >= 550 || blockedCount() != 1)
        return 4;
    setBlocking(Op::BigData, 0);
    plugin.dataReport(childRecord(), false);
    if (!control->flush(10000) || control->pendingReports() != 0 || calls().size() != 6)
        return 5;
    control->setReportingEnabled(false);
    plugin.dataReport(childRecord(), false);
    plugin.dataReport(childRecord(), true);
    if (control->reportingEnabled() || !control->flush(10000) || calls().size() != 6)
        return 6;
    control->setAuditLog(QStringLiteral("/nonexistent/audit.log"));
    if (control->auditLog() != QStringLiteral("/nonexistent/audit.log"))
        return 7;
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", config.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray("leak");
    if (mode == "exit-queued" || mode == "return-queued")
        return endWithQueuedSends(argc, argv, mode == "exit-queued");
    if (mode == "fork")
        return forkAndDelete(argc, argv);
    if (mode == "report-after-app")
        return reportAfterApplication(argc, argv);
    if (mode == "application-anew")
        return applicationMadeAnew(argc, argv);
    if (mode == "hold-lock" && argc > 2)
        return holdStoreLock(argc, argv);
    if (mode == "plain-control")
        return controlWithoutEntryPoints(argc, argv);

    if (mode == "offline") {
        // Run under "unshare -n": only a loopback interface exists.
        QGuiApplication app(argc, argv);
        QraPlugin plugin;
        if (plugin.networkAccessible())
            return 4;
        plugin.init(QStringLiteral("UA-1"), QStringLiteral("G-1"), QStringLiteral("Offline"),
                    QStringLiteral("1.0"), QUrl(), QUrl());
        QraBag record;
        record.category = QStringLiteral("offline");
        plugin.dataReport(record, true);
        // Queued, so sent later from the workers, never from this thread.
        QTimer::singleShot(5000, &app, [&] { app.exit(5); });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            const QList<RecordingTransport::Call> calls = RecordingTransport::calls();
            if (calls.size() < 3)
                return;
            for (const RecordingTransport::Call &call : calls) {
                if (call.thread == QThread::currentThread())
                    app.exit(6);
            }
            app.exit(0);
        });
        poll.start(10);
        return app.exec();
    }

    if (mode == "unload") {
        // The host unloads the module in the middle of a poll.
        QGuiApplication app(argc, argv);
        QPluginLoader loader(QString::fromLocal8Bit(argv[2]));
        auto *qra = qobject_cast<QraInterface *>(loader.instance());
        if (!qra)
            return 2;
        qra->setTrackId(QStringLiteral("never-delivered"));
        QTimer::singleShot(350, &app, [&] {
            if (!loader.unload())
                app.exit(3);
            else
                app.quit();
        });
        const int status = app.exec();
        QTimer::singleShot(250, &app, &QCoreApplication::quit);
        app.exec();
        return status;
    }

    std::unique_ptr<QraPlugin> kept;
    {
        QGuiApplication app(argc, argv);
        auto plugin = std::make_unique<QraPlugin>();
        if (mode != "idle")
            plugin->setTrackId(QStringLiteral("never-delivered"));
        QTimer::singleShot(350, &app, [&] {
            if (mode == "delete")
                plugin.reset();
            app.quit();
        });
        app.exec();
        if (mode == "leak")
            sNeverDeleted = plugin.release(); // the host never deletes it
        else
            kept = std::move(plugin);
    }
    kept.reset(); // after the application is gone
    return 0;
}
