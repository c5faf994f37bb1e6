// A host run as a child process, for what a test cannot do in its own
// process: end in the middle of a track-id poll in the ways a real host may,
// or report from inside a network namespace. Its exit status and standard
// error tell the outcome.
#include "qragoogledealer.h"
#include "qrakelvarodealer.h"
#include "qraplugin.h"
#include "recordingtransport.h"

#include <QtCore/QPluginLoader>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>

static QraPlugin *sNeverDeleted = nullptr;

int main(int argc, char **argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", config.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray("leak");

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
