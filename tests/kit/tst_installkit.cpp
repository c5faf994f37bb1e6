// The integration kit as a host uses it: install a copy, build a tiny host
// project against it with find_package(Qra), run it, and see its record
// arrive at the collector through both sinks; then deploy that host with
// the module beside it, move both trees elsewhere and run them again.
#include "loopbackget.h"
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

class tst_InstallKit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void hostBuildsAndReports();
    void relocatedTrees();

private:
    bool run(const QString &program, const QStringList &arguments, QString *output);
    // Starts a collector program writing to records; the base URL, or empty.
    QString startCollector(QProcess *collector, const QString &program, const QString &records,
                           const QStringList &more = {});
    // Runs the host against the collector at base until its record has
    // arrived at every sink; checkRunning sees the host while it runs.
    void reportThroughHost(const QString &program, const QString &base, const QString &records,
                           const std::function<void(qint64 pid)> &checkRunning = {});

    QTemporaryDir mWork;
    QString mPrefix;
    QString mHostBuild;
};

bool tst_InstallKit::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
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
    for (const char *file :
         {"bin/qra-collector", "bin/qra-audit", "bin/qra-demo", "lib/qra/libQraPlugin.so",
          "lib/qra/libBrevant.so", "include/qra/qrainterface.h", "include/qra/qracontrol.h",
          "lib/cmake/Qra/QraConfig.cmake", "share/qra/dashboard/index.html",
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

QString tst_InstallKit::startCollector(QProcess *collector, const QString &program,
                                       const QString &records, const QStringList &more)
{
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

void tst_InstallKit::reportThroughHost(const QString &program, const QString &base,
                                       const QString &records,
                                       const std::function<void(qint64)> &checkRunning)
{
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), mWork.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), mWork.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("BREVANT_UA_URL"), base + QStringLiteral("/collect"));
    env.insert(QStringLiteral("BREVANT_GA4_URL"), base + QStringLiteral("/g/collect"));
    env.insert(QStringLiteral("BREVANT_BIGDATA_URL"), base + QStringLiteral("/bigdata"));
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    host.setProcessEnvironment(env);
    host.start(program, QStringList());
    QVERIFY(host.waitForReadyRead(20000));
    QCOMPARE(host.readLine().trimmed(), QByteArray("reported")); // flushed: sent already
    if (checkRunning) {
        checkRunning(host.processId());
        if (QTest::currentTestFailed()) {
            host.kill();
            host.waitForFinished();
            return;
        }
    }

    QStringList sinks;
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
    reportThroughHost(mHostBuild + QStringLiteral("/kit-host"), base, records);
    collector.terminate();
    QVERIFY(collector.waitForFinished(10000));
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
    QVERIFY(collector.canReadLine() || collector.waitForReadyRead(10000));
    const QByteArray dashboardLine = collector.readLine().trimmed();
    QVERIFY2(dashboardLine.startsWith("dashboard http://127.0.0.1:"), dashboardLine.constData());
    const QUrl dashboard(QString::fromLatin1(dashboardLine.mid(10)));
    QVERIFY(loopbackGet(dashboard).endsWith("<!-- moved kit -->\n"));
    QVERIFY(
        !loopbackGet(dashboard.resolved(QUrl(QStringLiteral("vendor/chart.umd.js")))).isEmpty());
    reportThroughHost(app + QStringLiteral("/bin/kit-host"), base, records, [&](qint64 pid) {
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
    QVERIFY2(demoOutput.startsWith(QStringLiteral("Qra plug-in %1/lib/qra/libQraPlugin.so")
                                       .arg(QFileInfo(kit).canonicalFilePath())),
             qPrintable(demoOutput));
}

QTEST_GUILESS_MAIN(tst_InstallKit)
#include "tst_installkit.moc"
