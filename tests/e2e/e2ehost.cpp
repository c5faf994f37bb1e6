// A host run as a child process, for what a test cannot watch in its own
// process: everything the module and its transport write to standard output
// and error, a shutdown that terminates threads, and the leak check at exit.
//
//   qra_e2e_host report PLUGIN MARKER
//       init, track id and one report on every route, all texts made from
//       MARKER; prints "sync 0|1" (whether the synchronous report was sent at
//       once rather than queued) and "reported"; on "quit" deletes the plug-in and ends.
//   qra_e2e_host shutdown PLUGIN [COUNT [flush]]
//       init and COUNT (10,000) queued reports; prints "queued"; on "stop"
//       (with flush: flushes for 2 s first, and prints "flushed MS") deletes
//       the plug-in and prints "deleted MS"; then a fresh instance reports
//       once and "reported" is printed; on "quit" it is deleted and we end.
//   qra_e2e_host exit PLUGIN exit|return [openssl-first] [count=N]
//       init and N (300) queued reports; 100 ms later, while the workers send,
//       ends with exit() or by returning from main, the plug-in never
//       deleted, as many hosts do. With openssl-first the host has Qt set
//       OpenSSL up before init, so that OpenSSL's exit handler is there first.
//   qra_e2e_host at-quit PLUGIN PRODUCT
//       the commonest host: a QPluginLoader on the stack of main, the track
//       id before init, one report made in aboutToQuit, return app.exec();
//       the instance is never deleted. Prints "quitting".
//   qra_e2e_host no-loop PLUGIN PRODUCT
//       the track id, init, one report; waits without an event loop until
//       the workers hold nothing, prints "sent" and returns from main; the
//       instance is never deleted.
//
// Commands come one a line on standard input; its end counts as "quit".
// Nothing this program prints holds a reported text.
#include "pluginhost.h"
#include "qracontrol.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPluginLoader>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QSslSocket>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <unistd.h>

namespace {

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Calls `handle` with every line that arrives on standard input.
class Commands
{
public:
    explicit Commands(std::function<void(const QByteArray &)> handle)
        : mHandle(std::move(handle))
        , mNotifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&mNotifier, &QSocketNotifier::activated, [this] { read(); });
    }

private:
    void read()
    {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            mNotifier.setEnabled(false);
            mHandle("quit");
            return;
        }
        mBuffer.append(chunk, int(n));
        int end;
        while ((end = mBuffer.indexOf('\n')) >= 0) {
            const QByteArray line = mBuffer.left(end).trimmed();
            mBuffer.remove(0, end + 1);
            mHandle(line);
        }
    }

    std::function<void(const QByteArray &)> mHandle;
    QSocketNotifier mNotifier;
    QByteArray mBuffer;
};

QraBag markedRecord(const QString &m, const QString &account)
{
    QraBag bag;
    bag.pid = QStringLiteral("pid-") + m;
    bag.account = account;
    bag.isLogin = true;
    bag.category = QStringLiteral("cat-") + m;
    bag.action = QStringLiteral("act-") + m;
    bag.labels = QStringList {QStringLiteral("lab-") + m, QStringLiteral("lab2-") + m};
    bag.dimension = QStringLiteral("&cd1=dim-") + m;
    bag.keyPoint = QStringLiteral("kp-") + m;
    bag.coreFuncName = QStringLiteral("core-") + m;
    bag.funcStep = 2;
    return bag;
}

int report(QGuiApplication &app, PluginHost &host, const QString &m)
{
    QraInterface *qra = host.create();
    if (!qra)
        return 2;
    qra->init(QStringLiteral("UA-") + m, QStringLiteral("G-") + m, QStringLiteral("prod-") + m,
              QStringLiteral("1.0-") + m, QUrl(), QUrl());
    qra->setTrackId(QStringLiteral("track-") + m);
    qra->dataReport(markedRecord(m, QStringLiteral("acct-") + m + QStringLiteral("@example.com")),
                    false);
    const bool sync = host.networkAccessible();
    qra->dataReport(markedRecord(m, QStringLiteral("+1555") + m), true);
    qra->coreFuncFlag(markedRecord(m, QStringLiteral("core-acct-") + m), true);
    const auto marked = [&m](const char *prefix) { return QString(QLatin1String(prefix) + m); };
    qra->reportSpecial({{QStringLiteral("tid"), QStringLiteral("UA2-%1*Morvik*G2-%1").arg(m)},
                        {QStringLiteral("sendGa3"), true},
                        {QStringLiteral("sendIt"), true},
                        {QStringLiteral("name"), marked("sp-")},
                        {QStringLiteral("version"), marked("sv-")},
                        {QStringLiteral("pid"), marked("spid-")},
                        {QStringLiteral("category"), marked("scat-")},
                        {QStringLiteral("action"), marked("sact-")},
                        {QStringLiteral("label"), marked("slab-")},
                        {QStringLiteral("dimension"), marked("&cd2=sdim-")},
                        {QStringLiteral("account"), marked("sacct-")}});
    say(sync ? "sync 1" : "sync 0");
    say("reported");

    Commands commands([&](const QByteArray &command) {
        if (command == "quit") {
            host.destroy();
            app.quit();
        }
    });
    return app.exec();
}

int shutdown(QGuiApplication &app, PluginHost &host, int count, bool flush)
{
    QraInterface *qra = host.create();
    if (!qra)
        return 2;
    qra->init(QStringLiteral("UA-load"), QStringLiteral("G-load"), QStringLiteral("Load"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    QraBag bag;
    bag.category = QStringLiteral("queued");
    bag.action = QStringLiteral("Save");
    for (int i = 0; i < count; ++i) {
        bag.labels = QStringList {QString::number(i)};
        qra->dataReport(bag, false);
    }
    say("queued");

    Commands commands([&](const QByteArray &command) {
        if (command == "stop") {
            QElapsedTimer timer;
            if (flush) {
                auto *control = qobject_cast<QraControlInterface *>(host.instance());
                if (!control) {
                    app.exit(4);
                    return;
                }
                timer.start();
                control->flush(2000);
                say("flushed " + QByteArray::number(timer.elapsed()));
            }
            timer.start();
            host.destroy();
            say("deleted " + QByteArray::number(timer.elapsed()));
            QraInterface *fresh = host.create();
            if (!fresh) {
                app.exit(3);
                return;
            }
            fresh->init(QStringLiteral("UA-load"), QStringLiteral("G-load"), QStringLiteral("Load"),
                        QStringLiteral("1.0"), QUrl(), QUrl());
            QraBag after = bag;
            after.category = QStringLiteral("after");
            fresh->dataReport(after, false);
            say("reported");
        } else if (command == "quit") {
            host.destroy();
            app.quit();
        }
    });
    return app.exec();
}

// Never deleted: the host ends with the plug-in and its workers still alive.
PluginHost *gAbandonedHost = nullptr;

int endWhileSending(QGuiApplication &app, const QString &file, const QString &how,
                    bool openSslFirst, int count)
{
    if (openSslFirst && !QSslSocket::supportsSsl())
        return 4;
    gAbandonedHost = new PluginHost(file);
    QraInterface *qra = gAbandonedHost->create();
    if (!qra)
        return 2;
    qra->init(QStringLiteral("UA-exit"), QStringLiteral("G-exit"), QStringLiteral("Exit"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    QraBag bag;
    bag.category = QStringLiteral("exit");
    bag.action = QStringLiteral("Save");
    for (int i = 0; i < count; ++i) {
        bag.labels = QStringList {QString::number(i)};
        qra->dataReport(bag, false);
    }
    say("queued");
    const bool viaExit = how == QLatin1String("exit");
    QTimer::singleShot(100, &app, [&app, viaExit] {
        if (viaExit)
            std::exit(0);
        app.quit();
    });
    return app.exec();
}

QraBag exitRecord(const char *category)
{
    QraBag bag;
    bag.category = QLatin1String(category);
    bag.action = QStringLiteral("Save");
    return bag;
}

// The host's own loader on the stack of main: whatever its destructor leaves
// loaded, Qt's clean-up of loaded modules deletes the instance at the
// process's exit, after the application object is gone.
int reportAtQuit(QGuiApplication &app, const QString &file, const QString &product)
{
    QPluginLoader loader(file);
    QraInterface *qra = qobject_cast<QraInterface *>(loader.instance());
    if (!qra)
        return 2;
    qra->setTrackId(QStringLiteral("track-") + product);
    qra->init(QStringLiteral("UA-quit"), QStringLiteral("G-quit"), product, QStringLiteral("1.0"),
              QUrl(), QUrl());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [qra] {
        qra->dataReport(exitRecord("at-quit"), false);
        say("quitting");
    });
    QTimer::singleShot(50, &app, &QCoreApplication::quit);
    return app.exec();
}

int reportWithoutLoop(const QString &file, const QString &product)
{
    QPluginLoader loader(file);
    QObject *instance = loader.instance();
    QraInterface *qra = qobject_cast<QraInterface *>(instance);
    QraControlInterface *control = qobject_cast<QraControlInterface *>(instance);
    if (!qra || !control)
        return 2;
    qra->setTrackId(QStringLiteral("track-") + product);
    qra->init(QStringLiteral("UA-noloop"), QStringLiteral("G-noloop"), product,
              QStringLiteral("1.0"), QUrl(), QUrl());
    qra->dataReport(exitRecord("no-loop"), false);
    QElapsedTimer clock;
    clock.start();
    while (control->pendingReports() > 0 && clock.elapsed() < 20000)
        QThread::msleep(5);
    say("sent");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The test gives us a settings and client-id folder of our own; without
    // one we would write into the user's.
    if (qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME"))
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 3)
        return 1;
    if (args.at(1) == QLatin1String("at-quit") && args.size() > 3)
        return reportAtQuit(app, args.at(2), args.at(3));
    if (args.at(1) == QLatin1String("no-loop") && args.size() > 3)
        return reportWithoutLoop(args.at(2), args.at(3));
    PluginHost host(args.at(2));
    if (args.at(1) == QLatin1String("report") && args.size() > 3)
        return report(app, host, args.at(3));
    if (args.at(1) == QLatin1String("shutdown"))
        return shutdown(app, host, args.size() > 3 ? args.at(3).toInt() : 10000,
                        args.value(4) == QLatin1String("flush"));
    if (args.at(1) == QLatin1String("exit") && args.size() > 3) {
        int count = 300;
        for (const QString &arg : args.mid(4)) {
            if (arg.startsWith(QLatin1String("count=")))
                count = arg.mid(6).toInt();
        }
        return endWhileSending(app, args.at(2), args.at(3),
                               args.contains(QLatin1String("openssl-first")), count);
    }
    return 1;
}
