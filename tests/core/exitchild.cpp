// A host that ends in the middle of a track-id poll, in the ways a real
// one may. Its exit status and standard error tell whether that was clean.
#include "qraplugin.h"

#include <QtCore/QPluginLoader>
#include <QtCore/QTemporaryDir>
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
