// The integration kit as a host uses it: install a copy, build a tiny host
// project against it with find_package(Qra), run it, and see its record
// arrive at the collector through both sinks.
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

class tst_InstallKit : public QObject
{
    Q_OBJECT
private slots:
    void hostBuildsAndReports();

private:
    bool run(const QString &program, const QStringList &arguments, QString *output);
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

void tst_InstallKit::hostBuildsAndReports()
{
    QTemporaryDir work;
    const QString prefix = work.filePath(QStringLiteral("prefix"));
    const QString hostBuild = work.filePath(QStringLiteral("host"));
    QString output;
    QVERIFY2(run(QStringLiteral(QRA_CMAKE),
                 {QStringLiteral("--install"), QStringLiteral(QRA_BUILD_DIR),
                  QStringLiteral("--prefix"), prefix},
                 &output),
             qPrintable(output));
    QVERIFY2(run(QStringLiteral(QRA_CMAKE),
                 {QStringLiteral("-S"), QStringLiteral(QRA_KIT_HOST_SOURCE), QStringLiteral("-B"),
                  hostBuild, QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix},
                 &output),
             qPrintable(output));
    QVERIFY2(run(QStringLiteral(QRA_CMAKE), {QStringLiteral("--build"), hostBuild}, &output),
             qPrintable(output));

    // The collector, and the installed plug-in's transport pointed at it.
    const QString records = work.filePath(QStringLiteral("records.jsonl"));
    QProcess collector;
    collector.start(QStringLiteral(QRA_COLLECTOR),
                    {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--output"),
                     records, QStringLiteral("--quiet")});
    QVERIFY(collector.waitForReadyRead(10000));
    const QByteArray portLine = collector.readLine().trimmed();
    QVERIFY2(portLine.startsWith("port "), portLine.constData());
    const QString base = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(portLine.mid(5));

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("BREVANT_UA_URL"), base + QStringLiteral("/collect"));
    env.insert(QStringLiteral("BREVANT_GA4_URL"), base + QStringLiteral("/g/collect"));
    env.insert(QStringLiteral("BREVANT_BIGDATA_URL"), base + QStringLiteral("/bigdata"));
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    host.setProcessEnvironment(env);
    host.start(QString(hostBuild + QStringLiteral("/kit-host")), QStringList());
    QVERIFY(host.waitForReadyRead(20000));
    QCOMPARE(host.readLine().trimmed(), QByteArray("reported")); // flushed: sent already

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
    collector.terminate();
    QVERIFY(collector.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(tst_InstallKit)
#include "tst_installkit.moc"
