// The integration kit as a host uses it: install a copy, build the example
// editor against it with find_package(Qra COMPONENTS Widgets), run it, and
// see its record arrive at the collector through both sinks; drive the
// editor's widgets offscreen; then deploy that host with the module beside
// it, move both trees elsewhere and run them again.
#include "loopbackget.h"
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

// Takes one kit through a host's life inside a single temporary folder. initTestCase() installs
// the build there and builds the example host against that copy; the other slots reuse mPrefix and
// mHostBuild, so they depend on it having passed. A reporting test starts a collector and gets a
// base URL, hostEnvironment() turns the URL into the sinks' settings, and reportThroughHost() runs
// the host and polls the record file until the three sinks have written. relocatedTrees() renames
// the installed prefix and puts it back when it ends, because the other slots expect it in its
// first place.
class tst_InstallKit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void hostBuildsAndReports();
    void editorWidgets();
    void guideSamplesCompile();
    void relocatedTrees();

private:
    bool run(const QString &program, const QStringList &arguments, QString *output);
    // Starts a collector program writing to records; the base URL, or empty.
    QString startCollector(QProcess *collector, const QString &program, const QString &records,
                           const QStringList &more = {});
    QProcessEnvironment hostEnvironment(const QString &base) const;
    // Runs the host against the collector at base until its record has
    // arrived at every sink; checkRunning sees the host while it runs.
    void reportThroughHost(const QString &program, const QString &base, const QString &records,
                           const std::function<void(qint64 pid)> &checkRunning = {});

    QTemporaryDir mWork;
    QString mPrefix;
    QString mHostBuild;
};

// Both output channels are merged, so the text can serve whole as a failure message. output is
// written without a check and must point to a string; a second call replaces the earlier text.
bool tst_InstallKit::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False covers a program that could not start as well as one that needs more than four
    // minutes; in the second case the QProcess destructor kills it on return.
    const bool finished = process.waitForFinished(240000);
    *output = QString::fromUtf8(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void tst_InstallKit::initTestCase()
{
    QVERIFY(mWork.isValid());
    mPrefix = mWork.filePath(QStringLiteral("prefix"));
    mHostBuild = mWork.filePath(QStringLiteral("host"));
    QString output;
    QVERIFY2(run(QStringLiteral(QRA_CMAKE),
                 {QStringLiteral("--install"), QStringLiteral(QRA_BUILD_DIR),
                  QStringLiteral("--prefix"), mPrefix},
                 &output),
             qPrintable(output));
    // Checked before the host is built, so that an incomplete install is reported by the path that
    // is missing and not by a confusing CMake or compiler error later.
    for (const char *file :
         {"bin/qra-collector", "bin/qra-audit", "bin/qra-demo", "lib/qra/libQraPlugin.so",
          "lib/qra/libBrevant.so", "include/qra/qrainterface.h", "include/qra/qracontrol.h",
          "include/qra/qraloader.h", "include/qra/qraconsentwidget.h",
          "include/qra/qraauditlogdialog.h", "lib/libQraWidgets.a", "lib/cmake/Qra/QraConfig.cmake",
          "lib/cmake/Qra/QraWidgetsTargets.cmake", "share/qra/dashboard/index.html",
          "share/qra/dashboard/vendor/chart.umd.js"}) {
        QVERIFY2(QFileInfo::exists(mPrefix + QLatin1Char('/') + QLatin1String(file)), file);
    }
    QVERIFY2(run(QStringLiteral(QRA_CMAKE),
                 {QStringLiteral("-S"), QStringLiteral(QRA_KIT_HOST_SOURCE), QStringLiteral("-B"),
                  mHostBuild, QStringLiteral("-DCMAKE_PREFIX_PATH=") + mPrefix},
                 &output),
             qPrintable(output));
    QVERIFY2(run(QStringLiteral(QRA_CMAKE), {QStringLiteral("--build"), mHostBuild}, &output),
             qPrintable(output));
}

// The caller owns the process and must keep it alive while the URL is in use, since destroying a
// QProcess kills it. The result is empty when the collector stays silent for ten seconds, ends
// early or begins with another line.
QString tst_InstallKit::startCollector(QProcess *collector, const QString &program,
                                       const QString &records, const QStringList &more)
{
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the collector
    // names it in its first line. From "port 40123" mid(5) leaves "40123", which completes the
    // loopback URL.
    collector->start(program,
                     QStringList {QStringLiteral("--port"), QStringLiteral("0"),
                                  QStringLiteral("--output"), records, QStringLiteral("--quiet")}
                         + more);
    if (!collector->waitForReadyRead(10000))
        return QString();
    const QByteArray portLine = collector->readLine().trimmed();
    if (!portLine.startsWith("port "))
        return QString();
    return QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(portLine.mid(5));
}

QProcessEnvironment tst_InstallKit::hostEnvironment(const QString &base) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), mWork.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), mWork.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), mWork.filePath(QStringLiteral("data")));
    // QTemporaryDir creates its folder for the owner alone, which is what Qt expects of a runtime
    // directory.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), mWork.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("BREVANT_UA_URL"), base + QStringLiteral("/collect"));
    env.insert(QStringLiteral("BREVANT_GA4_URL"), base + QStringLiteral("/g/collect"));
    env.insert(QStringLiteral("BREVANT_BIGDATA_URL"), base + QStringLiteral("/bigdata"));
    // Without the library path the host has to find its libraries by itself, which
    // relocatedTrees() relies on. The other two go so that a choice made in the surrounding shell
    // does not reach the host.
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    env.remove(QStringLiteral("DO_NOT_TRACK"));
    env.remove(QStringLiteral("QRA_REPORTING"));
    return env;
}

void tst_InstallKit::reportThroughHost(const QString &program, const QString &base,
                                       const QString &records,
                                       const std::function<void(qint64)> &checkRunning)
{
    QProcess host;
    host.setProcessEnvironment(hostEnvironment(base));
    host.start(program, QStringList {QStringLiteral("--report")});
    QVERIFY(host.waitForReadyRead(20000));
    QCOMPARE(host.readLine().trimmed(), QByteArray("reported")); // flushed: sent already
    // The callback runs before the host's input is closed, so the process can still be inspected.
    // A failed check inside it leaves just the callback; currentTestFailed() carries the result
    // over, and the host is ended here instead of waiting for the sinks.
    if (checkRunning) {
        checkRunning(host.processId());
        if (QTest::currentTestFailed()) {
            host.kill();
            host.waitForFinished();
            return;
        }
    }

    QStringList sinks;
    // The macro evaluates the lambda again on each try, and each try reads the file from its
    // start. A line still being written does not parse, gives an empty object and is left out
    // until a later try.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QFile file(records);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            sinks.clear();
            for (const QByteArray &line : file.readAll().split('\n')) {
                const QJsonObject record = QJsonDocument::fromJson(line).object();
                if (!record.isEmpty())
                    sinks << record.value(QLatin1String("sink")).toString();
            }
            return sinks.size() >= 3;
        }(),
        20000);
    // The sinks may arrive in another order, hence the sort. The exact comparison also rejects
    // duplicates: ga4, ga4, ua reaches the count of three but fails here.
    sinks.sort();
    QCOMPARE(
        sinks,
        (QStringList {QStringLiteral("bigdata"), QStringLiteral("ga4"), QStringLiteral("ua")}));

    host.closeWriteChannel();
    QVERIFY(host.waitForFinished(10000));
    QCOMPARE(host.exitCode(), 0);
}

void tst_InstallKit::hostBuildsAndReports()
{
    const QString records = mWork.filePath(QStringLiteral("records.jsonl"));
    QProcess collector;
    const QString base = startCollector(&collector, QStringLiteral(QRA_COLLECTOR), records);
    QVERIFY(!base.isEmpty());
    reportThroughHost(mHostBuild + QStringLiteral("/qra-kit-editor"), base, records);
    collector.terminate();
    QVERIFY(collector.waitForFinished(10000));
}

// The editor's own test, built against the installed kit, drives its
// windows offscreen and leaves its screenshots beside this test's build.
void tst_InstallKit::editorWidgets()
{
    const QString records = mWork.filePath(QStringLiteral("editor.jsonl"));
    QProcess collector;
    const QString base = startCollector(&collector, QStringLiteral(QRA_COLLECTOR), records);
    QVERIFY(!base.isEmpty());
    const QString program = mHostBuild + QStringLiteral("/tst_editor");
    QVERIFY2(QFileInfo::exists(program), "the installed kit's Qt has no QtTest");
    const QString shots = QStringLiteral(QRA_SCREENSHOT_DIR);
    // Screenshots of an earlier run would satisfy the size checks below, so they are removed
    // before the editor starts.
    for (const char *name : {"preferences.png", "preferences-environment.png", "audit-log.png"})
        QFile::remove(shots + QLatin1Char('/') + QLatin1String(name));
    QProcess editor;
    QProcessEnvironment env = hostEnvironment(base);
    env.insert(QStringLiteral("QRA_SCREENSHOT_DIR"), shots);
    editor.setProcessEnvironment(env);
    editor.setProcessChannelMode(QProcess::MergedChannels);
    editor.start(program, QStringList());
    QVERIFY(editor.waitForFinished(120000));
    const QByteArray output = editor.readAll();
    QVERIFY2(editor.exitStatus() == QProcess::NormalExit && editor.exitCode() == 0,
             output.constData());
    for (const char *name : {"preferences.png", "preferences-environment.png", "audit-log.png"}) {
        const QImage shot(shots + QLatin1Char('/') + QLatin1String(name));
        QVERIFY2(!shot.isNull() && shot.width() > 200 && shot.height() > 100, name);
    }
    collector.terminate();
    QVERIFY(collector.waitForFinished(10000));
}

// Every C++ block of the host guide marked "cpp compile" is built against
// the installed kit as a host would build it, warnings as errors; a failure
// points at the guide's line.
void tst_InstallKit::guideSamplesCompile()
{
    const QString guidePath = QStringLiteral(QRA_SOURCE_DIR "/docs/host-integration.md");
    QFile guide(guidePath);
    QVERIFY(guide.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(guide.readAll()).split(QLatin1Char('\n'));
    QStringList samples;
    QString current;
    bool inSample = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i);
        if (!inSample && line.trimmed() == QLatin1String("```cpp compile")) {
            inSample = true;
            current = QStringLiteral("#line %1 \"%2\"\n").arg(i + 2).arg(guidePath);
        } else if (inSample && line.trimmed() == QLatin1String("```")) {
            inSample = false;
            samples << current;
        } else if (inSample) {
            current += line + QLatin1Char('\n');
        }
    }
    // An open block at the end of the file was never added to samples and would otherwise go
    // uncompiled unnoticed.
    QVERIFY2(!inSample, "a sample is not closed");
    QVERIFY2(!samples.isEmpty(), "no sample marked for compilation");

    const QString project = mWork.filePath(QStringLiteral("samples"));
    QVERIFY(QDir().mkpath(project));
    QStringList sources {QStringLiteral("main.cpp")};
    // QVERIFY returns without a value, so the lambda has to return void. A failure here leaves the
    // lambda and marks the test as failed, but the lines after the call still run.
    auto write = [&](const QString &name, const QString &text) {
        QFile file(project + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    };
    write(QStringLiteral("main.cpp"), QStringLiteral("int main() { return 0; }\n"));
    for (int i = 0; i < samples.size(); ++i) {
        sources << QStringLiteral("sample%1.cpp").arg(i + 1);
        write(sources.last(), samples.at(i));
    }
    // The one %1 takes the source list, for example "main.cpp sample1.cpp sample2.cpp";
    // ${QRA_PLUGIN_FILE} is left for CMake to expand. Each sample is a source file of its own, so
    // it must bring its own includes.
    write(QStringLiteral("CMakeLists.txt"),
          QStringLiteral("cmake_minimum_required(VERSION 3.16)\n"
                         "project(GuideSamples LANGUAGES CXX)\n"
                         "set(CMAKE_CXX_STANDARD 17)\n"
                         "find_package(Qra 1.1 REQUIRED COMPONENTS Widgets)\n"
                         "add_executable(samples %1)\n"
                         "target_compile_options(samples PRIVATE -Wall -Wextra -Werror)\n"
                         "target_compile_definitions(samples PRIVATE QT_NO_CAST_FROM_ASCII\n"
                         "    QRA_PLUGIN_FILE=\"${QRA_PLUGIN_FILE}\")\n"
                         "target_link_libraries(samples PRIVATE Qra::Qra Qra::Widgets)\n"
                         "qra_deploy_plugin(samples)\n")
              .arg(sources.join(QLatin1Char(' '))));
    const QString build = mWork.filePath(QStringLiteral("samples-build"));
    QString output;
    QVERIFY2(run(QStringLiteral(QRA_CMAKE),
                 {QStringLiteral("-S"), project, QStringLiteral("-B"), build,
                  QStringLiteral("-DCMAKE_PREFIX_PATH=") + mPrefix},
                 &output),
             qPrintable(output));
    QVERIFY2(run(QStringLiteral(QRA_CMAKE), {QStringLiteral("--build"), build}, &output),
             qPrintable(output));
}

// The host installed with qra_deploy_plugin() finds the module relative to
// itself, and the kit's own programs do the same: both trees are moved, and
// the kit's old place is gone, so nothing can come from there.
void tst_InstallKit::relocatedTrees()
{
    const QString deployed = mWork.filePath(QStringLiteral("deployed"));
    QString output;
    QVERIFY2(run(QStringLiteral(QRA_CMAKE),
                 {QStringLiteral("--install"), mHostBuild, QStringLiteral("--prefix"), deployed},
                 &output),
             qPrintable(output));
    QVERIFY(QDir().mkpath(mWork.filePath(QStringLiteral("elsewhere"))));
    const QString kit = mWork.filePath(QStringLiteral("elsewhere/kit"));
    const QString app = mWork.filePath(QStringLiteral("elsewhere/app"));
    QVERIFY(QDir().rename(mPrefix, kit));
    // Back in place whatever happens, for the other tests.
    const auto restore = qScopeGuard([&] { QDir().rename(kit, mPrefix); });
    QVERIFY(QDir().rename(deployed, app));

    // The moved kit's service, with the dashboard's page from the moved
    // share/qra: marked, so that a copy from elsewhere would show.
    QFile page(kit + QStringLiteral("/share/qra/dashboard/index.html"));
    // The mark goes to the end of the page, where the endsWith() check on the served page looks
    // for it.
    QVERIFY(page.open(QIODevice::Append));
    page.write("<!-- moved kit -->\n");
    page.close();
    const QString records = mWork.filePath(QStringLiteral("relocated.jsonl"));
    QProcess collector;
    const QString base
        = startCollector(&collector, kit + QStringLiteral("/bin/qra-collector"), records,
                         {QStringLiteral("--store"),
                          QStringLiteral("sqlite:") + mWork.filePath(QStringLiteral("kit.sqlite")),
                          QStringLiteral("--dashboard"), QStringLiteral("127.0.0.1:0")});
    QVERIFY2(!base.isEmpty(), collector.readAllStandardError().constData());
    // The second line may have come in together with the first. Waiting for new data would then
    // run into the timeout, so the buffer is asked first.
    QVERIFY(collector.canReadLine() || collector.waitForReadyRead(10000));
    const QByteArray dashboardLine = collector.readLine().trimmed();
    QVERIFY2(dashboardLine.startsWith("dashboard http://127.0.0.1:"), dashboardLine.constData());
    // "dashboard " is ten characters long, so mid(10) leaves the bare URL.
    const QUrl dashboard(QString::fromLatin1(dashboardLine.mid(10)));
    QVERIFY(loopbackGet(dashboard).endsWith("<!-- moved kit -->\n"));
    QVERIFY(
        !loopbackGet(dashboard.resolved(QUrl(QStringLiteral("vendor/chart.umd.js")))).isEmpty());
    // /proc/PID/maps lists the files mapped into a process and exists just while it runs, hence
    // the callback. Finding both libraries below app proves which copies were loaded, not merely
    // that some copy was.
    reportThroughHost(app + QStringLiteral("/bin/qra-kit-editor"), base, records, [&](qint64 pid) {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QString mapped = QString::fromUtf8(maps.readAll());
        QVERIFY2(mapped.contains(app + QStringLiteral("/lib/qra/libQraPlugin.so")),
                 qPrintable(mapped));
        QVERIFY2(mapped.contains(app + QStringLiteral("/lib/qra/libBrevant.so")),
                 qPrintable(mapped));
    });
    collector.terminate();
    QVERIFY(collector.waitForFinished(10000));

    // The installed demo, moved with the kit, loads the kit's module.
    QProcess demo;
    demo.start(kit + QStringLiteral("/bin/qra-demo"), QStringList());
    QVERIFY(demo.waitForFinished(60000));
    const QString demoOutput = QString::fromUtf8(demo.readAllStandardOutput());
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0,
             qPrintable(QString::fromUtf8(demo.readAllStandardError()) + demoOutput));
    // The demo prints the path of the module it loaded. canonicalFilePath() resolves links, so the
    // comparison also holds where the temporary folder is reached through one.
    QVERIFY2(demoOutput.startsWith(QStringLiteral("Qra plug-in %1/lib/qra/libQraPlugin.so")
                                       .arg(QFileInfo(kit).canonicalFilePath())),
             qPrintable(demoOutput));
}

// A QCoreApplication is enough: QImage reads files without a window system, and the widgets run in
// child processes on the offscreen platform.
QTEST_GUILESS_MAIN(tst_InstallKit)
#include "tst_installkit.moc"
