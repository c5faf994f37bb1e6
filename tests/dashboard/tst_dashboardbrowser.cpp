// The dashboard in a real browser: headless Chromium loads the page from the
// service over a seeded store, and the test reads back what the charts drew,
// watches the live tail pick up a new document, checks that every request
// of the page stayed on this machine, and keeps a screenshot in the build
// folder.
#include "dashboardseed.h"
#include "qradashboard.h"
#include "qrastore.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

namespace {

QJsonArray array(const char *json)
{
    return QJsonDocument::fromJson(json).array();
}

QString findChromium()
{
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

} // namespace

class tst_DashboardBrowser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pageShowsTheStore();
};

void tst_DashboardBrowser::pageShowsTheStore()
{
    const QString chromium = findChromium();
    if (chromium.isEmpty())
        QSKIP("Chromium is not installed (Debian: apt-get install chromium)");
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QraStore store(QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("store.db")));
    QSqlDatabase db = store.open(QStringLiteral("browser-seed"));
    QString error;
    QVERIFY2(seedDashboardStore(db, &error), qPrintable(error));

    QraDashboard::Options options;
    options.store = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("store.db"));
    options.webRoot = QraDashboard::defaultWebRoot();
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    const QString url = dashboard.url();

    const QString screenshot = QStringLiteral(QRA_DASHBOARD_SCREENSHOT);
    QFile::remove(screenshot);
    QProcess check;
    check.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    check.start(QStringLiteral("python3"),
                {QStringLiteral(QRA_CHROMIUM_CHECK), QStringLiteral("--chromium"), chromium,
                 QStringLiteral("--url"), url, QStringLiteral("--screenshot"), screenshot,
                 QStringLiteral("--filtered"),
                 QStringLiteral("?product=Editor&from=2026-12-21&to=2026-12-21")});
    QVERIFY(check.waitForStarted());
    QByteArray output;
    QDeadlineTimer deadline(90000);
    while (!output.contains("READY\n") && !deadline.hasExpired()
           && check.state() == QProcess::Running) {
        check.waitForReadyRead(1000);
        output += check.readAllStandardOutput();
    }
    QVERIFY2(output.contains("READY\n"), output.constData());

    // A document stored while the page is open reaches its live tail.
    QSqlQuery insert(db);
    QVERIFY(insert.exec(QStringLiteral(
        "INSERT INTO documents (received_ms, first_attempt_ms, product, category, action,"
        " event_type, pid, raw) VALUES (1797900000000, 1797900000000, 'Editor', 'Export',"
        " 'Tail', 'event', 'p1', '{}')")));
    const QString newId = insert.lastInsertId().toString();
    QVERIFY(!newId.isEmpty());
    check.write(newId.toUtf8() + '\n');
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(60000));
    output += check.readAllStandardOutput();
    QCOMPARE(check.exitCode(), 0);
    insert = QSqlQuery();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("browser-seed"));

    const QByteArray lastLine = output.trimmed().split('\n').last();
    const QJsonObject report = QJsonDocument::fromJson(lastLine).object();
    QVERIFY2(!report.isEmpty(), output.constData());
    const QJsonObject first = report.value(QStringLiteral("first")).toObject();
    QCOMPARE(first.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    QCOMPARE(first.value(QStringLiteral("status")).toString(), QString());

    const QJsonObject tiles = first.value(QStringLiteral("tiles")).toObject();
    QCOMPARE(tiles.value(QStringLiteral("total-events")).toString(), QStringLiteral("17"));
    QCOMPARE(tiles.value(QStringLiteral("total-users")).toString(), QStringLiteral("4"));
    QCOMPARE(tiles.value(QStringLiteral("total-first-starts")).toString(), QStringLiteral("6"));
    QCOMPARE(tiles.value(QStringLiteral("total-products")).toString(), QStringLiteral("2"));

    const QJsonObject charts = first.value(QStringLiteral("charts")).toObject();
    QCOMPARE(charts.size(), 8);
    for (auto it = charts.begin(); it != charts.end(); ++it)
        QVERIFY2(it.value().toObject().value(QStringLiteral("drawn")).toBool(),
                 qPrintable(it.key()));
    const auto chart = [&](const char *id) { return charts.value(QLatin1String(id)).toObject(); };
    const auto values = [&](const char *id, const char *set) {
        return chart(id)
            .value(QStringLiteral("values"))
            .toObject()
            .value(QLatin1String(set))
            .toArray();
    };
    const auto labels
        = [&](const char *id) { return chart(id).value(QStringLiteral("labels")).toArray(); };
    QCOMPARE(labels("chart-daily"), array(R"(["2026-12-20","2026-12-21","2026-12-22"])"));
    QCOMPARE(values("chart-daily", "events"), array("[6,8,3]"));
    QCOMPARE(values("chart-daily", "users"), array("[2,3,2]"));
    QCOMPARE(values("chart-daily", "first starts"), array("[2,3,1]"));
    QCOMPARE(values("chart-launches", "install"), array("[1,2,0]"));
    QCOMPARE(values("chart-launches", "update"), array("[1,0,1]"));
    QCOMPARE(values("chart-launches", "icon"), array("[0,1,0]"));
    QCOMPARE(labels("chart-versions"), array(R"(["2.0","0.1","1.9"])"));
    // The top lists leave out the plug-in's core-function marks.
    QCOMPARE(values("chart-versions", "events"), array("[5,2,2]"));
    QCOMPARE(labels("chart-brands"), array(R"(["PC","MacBookPro"])"));
    QCOMPARE(labels("chart-models"), array(R"(["PC","MacBookPro16,1"])"));
    QCOMPARE(labels("chart-categories"), array(R"(["Launch","Export","View"])"));
    QCOMPARE(values("chart-categories", "events"), array("[6,2,1]"));
    QCOMPARE(values("chart-actions", "events"), array("[6,2,1]"));
    QCOMPARE(labels("chart-corefuncs"), array(R"(["convert","print"])"));
    QCOMPARE(values("chart-corefuncs", "mean seconds"), array("[10,2]"));
    const QJsonArray corefuncs = first.value(QStringLiteral("corefuncs")).toArray();
    QCOMPARE(corefuncs.size(), 2);
    QCOMPARE(corefuncs.at(0).toObject().value(QStringLiteral("completed")).toString(),
             QStringLiteral("2"));
    QCOMPARE(corefuncs.at(0).toObject().value(QStringLiteral("meanMs")).toString(),
             QStringLiteral("10000"));

    const QJsonArray tail = first.value(QStringLiteral("tail")).toArray();
    QCOMPARE(tail.size(), 17);
    QCOMPARE(tail.first().toString(), QStringLiteral("17"));
    QVERIFY(report.value(QStringLiteral("tailShowed")).toBool());
    QCOMPARE(report.value(QStringLiteral("last"))
                 .toObject()
                 .value(QStringLiteral("tail"))
                 .toArray()
                 .first()
                 .toString(),
             newId);

    // The page opened with filters in its address asks for them and shows them.
    const QJsonObject filtered = report.value(QStringLiteral("filtered")).toObject();
    QCOMPARE(filtered.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    QCOMPARE(filtered.value(QStringLiteral("product")).toString(), QStringLiteral("Editor"));
    const QJsonObject filteredTiles = filtered.value(QStringLiteral("tiles")).toObject();
    QCOMPARE(filteredTiles.value(QStringLiteral("total-events")).toString(), QStringLiteral("7"));
    QCOMPARE(filteredTiles.value(QStringLiteral("total-users")).toString(), QStringLiteral("2"));
    QCOMPARE(filteredTiles.value(QStringLiteral("total-first-starts")).toString(),
             QStringLiteral("2"));
    const QJsonObject filteredDaily = filtered.value(QStringLiteral("charts"))
                                          .toObject()
                                          .value(QStringLiteral("chart-daily"))
                                          .toObject();
    QCOMPARE(filteredDaily.value(QStringLiteral("labels")).toArray(), array(R"(["2026-12-21"])"));
    QCOMPARE(filtered.value(QStringLiteral("corefuncs"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QStringLiteral("meanMs")),
             QJsonValue(QStringLiteral("15000")));

    // Everything the page asked for came from the service itself.
    QStringList requests;
    for (const QJsonValue &value : report.value(QStringLiteral("requests")).toArray()) {
        const QString request = value.toString();
        requests << request;
        QVERIFY2(request.startsWith(url) || request.startsWith(QLatin1String("data:")),
                 qPrintable(request));
    }
    QVERIFY(requests.contains(url + QStringLiteral("vendor/chart.umd.js")));
    QVERIFY(requests.contains(url + QStringLiteral("api/corefuncs")));
    QVERIFY(requests.contains(
        url + QStringLiteral("api/daily?product=Editor&from=2026-12-21&to=2026-12-21")));
    // Chromium's own background requests ended at the refusing loopback
    // proxy; the page's never went there.
    for (const QJsonValue &value : report.value(QStringLiteral("proxyHits")).toArray()) {
        qInfo("Chromium's background request, kept on this machine: %s",
              qPrintable(value.toString()));
        QVERIFY(!value.toString().contains(QStringLiteral(":%1").arg(dashboard.port())));
    }
    for (const QJsonValue &value : report.value(QStringLiteral("console")).toArray())
        QVERIFY2(!value.toString().contains(QLatin1String("Uncaught")),
                 qPrintable(value.toString()));

    QVERIFY2(QFileInfo(screenshot).size() > 10000, qPrintable(screenshot));
    qInfo("screenshot: %s", qPrintable(screenshot));
}

QTEST_GUILESS_MAIN(tst_DashboardBrowser)
#include "tst_dashboardbrowser.moc"
