// 5. Start and stop: init and the destructor with idle dealers, against what
// the plug-in cannot do without: creating, starting, quitting and joining
// two bare QThreads, the two settings reads (the launch's version and the
// first start's day) and one search of PATH for the device tool.
#include "benchhost.h"
#include "exportobj.h"
#include "figures.h"
#include "measure.h"
#include "qradeviceprobe.h"
#include "qraplugin.h"

#include <QtCore/QDir>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

constexpr int kWarmUp = 3;
constexpr int kRounds = 201;

// The device probe runs ioreg where there is one; the figure is about a
// machine without it.
class PathWithoutTool
{
public:
    explicit PathWithoutTool(const QString &tool)
        : mSaved(qgetenv("PATH"))
    {
        const QString path = QString::fromLocal8Bit(mSaved);
        QStringList kept;
        for (const QString &dir : path.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
            if (QStandardPaths::findExecutable(tool, {dir}).isEmpty())
                kept.append(dir);
        }
        qputenv("PATH", kept.join(QDir::listSeparator()).toLocal8Bit());
    }
    ~PathWithoutTool() { qputenv("PATH", mSaved); }

private:
    QByteArray mSaved;
};

void readSetting(const QString &key)
{
    const QVariant stored = QSettings(QSettings::NativeFormat, QSettings::UserScope,
                                      QStringLiteral("velmora"), QStringLiteral("Qt"))
                                .value(key);
    Q_UNUSED(stored)
}

void readSettings()
{
    readSetting(BenchHost::versionKey());
}

// The cheapest search of PATH for an executable: one access() a folder.
bool findOnPath(const char *tool)
{
    const QByteArray path = qgetenv("PATH");
    for (const QByteArray &dir : path.split(':')) {
        const QByteArray file = (dir.isEmpty() ? QByteArray(".") : dir) + '/' + tool;
        if (access(file.constData(), X_OK) == 0)
            return true;
    }
    return false;
}

template<typename Work> double timed(Work work)
{
    const qint64 start = Measure::wallNs();
    work();
    return double(Measure::wallNs() - start);
}

double startAndStopPlugin()
{
    auto plugin = std::make_unique<QraPlugin>();
    const qint64 start = Measure::wallNs();
    BenchHost::initPlugin(*plugin);
    plugin.reset();
    return double(Measure::wallNs() - start);
}

double startAndStopThreads()
{
    const qint64 start = Measure::wallNs();
    auto first = std::make_unique<QThread>();
    auto second = std::make_unique<QThread>();
    first->start();
    second->start();
    readSetting(BenchHost::versionKey());
    readSetting(BenchHost::dateKey());
    const bool found = findOnPath("ioreg");
    Q_UNUSED(found)
    // One after the other, as the plug-in must stop its dealers: the
    // big-data dealer's thread has ended before the other one is stopped.
    first->quit();
    first->wait();
    first.reset();
    second->quit();
    second->wait();
    second.reset();
    return double(Measure::wallNs() - start);
}

} // namespace

QList<BenchRow> startStopFigure(const BenchContext &)
{
    const PathWithoutTool noProbeTool(QStringLiteral("ioreg"));
    for (int i = 0; i < kWarmUp; ++i) {
        startAndStopPlugin();
        startAndStopThreads();
    }
    // Besides the two sides, the pieces of init that the baseline does not
    // have, timed in the same rounds: where the difference goes.
    QVector<double> subject, baseline, settingsRead, transportObject, deviceProbe;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            subject.append(startAndStopPlugin());
            baseline.append(startAndStopThreads());
        } else {
            baseline.append(startAndStopThreads());
            subject.append(startAndStopPlugin());
        }
        settingsRead.append(timed(readSettings));
        transportObject.append(timed([] { DestroyExportObj(CreateExportObj()); }));
        deviceProbe.append(timed([] { qraRunModelTool(); }));
    }

    BenchRow row;
    row.figure = QStringLiteral("5. init and destructor, idle dealers");
    row.unit = QStringLiteral("us");
    row.value = Measure::median(subject) / 1000;
    row.baseline = Measure::median(baseline) / 1000;
    row.target = QStringLiteral("ratio <= 1.30");
    row.met = row.ratio() <= 1.30;
    std::printf("5. start and stop: %.0f us, two bare threads, two settings reads and a search "
                "of PATH %.0f us (median of %d rounds)\n",
                row.value, row.baseline, kRounds);
    std::printf("5. where it goes: init reads the settings twice (%.0f us a read), makes two "
                "transport objects (%.0f us one, with its release) and runs the device probe "
                "(%.0f us without its tool)\n",
                Measure::median(settingsRead) / 1000, Measure::median(transportObject) / 1000,
                Measure::median(deviceProbe) / 1000);
    return {row};
}
