// The dashboard's page over 10k, 100k and 1M documents in SQLite: the time
// from navigation until every chart is drawn (the page's 'qra-ready' mark,
// set when its state turns ready), loaded in headless Chromium from the
// running service (qra-collector --store --dashboard), for the page's
// default of the last 30 days and for all time; and each API request the
// page made, as the browser timed it, so that the growth with the store
// shows. The bound is absolute: ready within 1 s (30 days) and 2 s (all
// time) at 1M documents.
#include "chromiumdriver.h"
#include "dashboardfigure.h"
#include "measure.h"
#include "qrastore.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtSql/QSqlError>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace {

// The round loop runs from -1 to 6, so each view is loaded eight times and seven of them count. An
// odd count has one sample in the middle.
constexpr int kRounds = 7; // after one that warms up the service and the browser
constexpr int kDays = 90; // a third of them in the default view
constexpr qint64 kDayMs = 86400000;

// chromiumcheck.py, the browser test's driver; a failure ends the figure.
class Browser
{
public:
    // Has to run before the first send(). QRA_CHROMIUM_CHECK must be a string literal macro, since
    // QStringLiteral takes nothing else.
    void start(const QString &chromium)
    {
        if (!m_driver.start(QStringLiteral(QRA_CHROMIUM_CHECK), chromium))
            throw Measure::Failure(QStringLiteral("page figure: Chromium did not start"));
    }

    QJsonObject send(const QJsonObject &command)
    {
        const QJsonObject reply = m_driver.send(command, 180000);
        // A reply without "ok", an empty object included, reads as false here and so ends the
        // figure too. Callers can use the returned object without checking it again.
        if (!reply.value(QStringLiteral("ok")).toBool())
            throw Measure::Failure(QStringLiteral("page figure: the browser: ")
                                   + reply.value(QStringLiteral("error")).toString());
        return reply;
    }

private:
    ChromiumDriver m_driver;
};

// One load's figures: ready, and each endpoint's request (the longest when
// the page asked one several times).
struct Load
{
    // The mark's startTime, which the browser counts from the start of the navigation, so no clock
    // is read on this side.
    double readyMs = 0;
    // Keyed by the path after "/api/" without the query string, so requests that differ only in
    // their parameters share one entry.
    QMap<QString, double> endpointMs;
    QMap<QString, double> aloneMs; // the same request again, nothing beside it
};

// Navigates, waits for the mark, reads the browser's timings, then fetches the same URLs again.
// The timings must be read before the second fetches, because those add resource entries of their
// own and would mix into endpointMs.
Load loadOnce(Browser &browser, const QString &url)
{
    browser.send(
        {{QStringLiteral("do"), QStringLiteral("navigate")}, {QStringLiteral("url"), url}});
    const QJsonValue ready
        = browser
              .send({{QStringLiteral("do"), QStringLiteral("wait")},
                     {QStringLiteral("js"),
                      QStringLiteral("performance.getEntriesByName('qra-ready').length > 0")},
                     {QStringLiteral("seconds"), 120}})
              .value(QStringLiteral("value"));
    // The wait command reports in "value" whether the condition came true, so a slow page still
    // gives an "ok" reply and is caught here rather than in send().
    if (!ready.toBool())
        throw Measure::Failure(QStringLiteral("page figure: the page was not ready in 120 s: ")
                               + url);
    const QJsonObject times
        = browser
              .send({{QStringLiteral("do"), QStringLiteral("eval")},
                     {QStringLiteral("js"),
                      QStringLiteral(
                          "({ready: performance.getEntriesByName('qra-ready')[0].startTime,"
                          " api: performance.getEntriesByType('resource')"
                          ".filter((e) => new URL(e.name).pathname.startsWith('/api/'))"
                          ".map((e) => [new URL(e.name).pathname.slice(5), e.duration])})")}})
              .value(QStringLiteral("value"))
              .toObject();
    Load load;
    load.readyMs = times.value(QStringLiteral("ready")).toDouble();
    // Each entry is a pair of name and duration. slice(5) in the script cuts the five characters
    // of "/api/", and the duration includes the time a request waited for its turn in the browser.
    for (const QJsonValue &entry : times.value(QStringLiteral("api")).toArray()) {
        const QString name = entry.toArray().at(0).toString();
        // value() gives 0 for a name not seen yet, so the first duration is taken as it is.
        // Durations of 12, 30 and 20 ms for one name leave 30.
        load.endpointMs[name] = qMax(load.endpointMs.value(name), entry.toArray().at(1).toDouble());
    }
    // Each of the page's requests once more, one after the other: what the
    // query costs, without the others' queueing beside it.
    const QJsonArray alone
        = browser
              .send({{QStringLiteral("do"), QStringLiteral("eval")},
                     {QStringLiteral("js"),
                      QStringLiteral(
                          "(async () => { const out = [];"
                          " const urls = [...new Set(performance.getEntriesByType('resource')"
                          ".map((e) => e.name)"
                          ".filter((n) => new URL(n).pathname.startsWith('/api/')))];"
                          " for (const u of urls) { const t0 = performance.now();"
                          " await (await fetch(u, {cache: 'no-store'})).text();"
                          " out.push([new URL(u).pathname.slice(5), performance.now() - t0]); }"
                          " return out; })()")}})
              .value(QStringLiteral("value"))
              .toArray();
    // The script fetched each distinct URL once, 'no-store' keeping the browser's cache out of it,
    // and awaited text() so that the time covers the whole body and not just the headers. URLs
    // that differ in their query were timed separately and are folded here to the longest.
    for (const QJsonValue &entry : alone) {
        const QString name = entry.toArray().at(0).toString();
        load.aloneMs[name] = qMax(load.aloneMs.value(name), entry.toArray().at(1).toDouble());
    }
    return load;
}

struct View
{
    const char *name;
    const char *address;
    // Checked only against the median at the largest store; the smaller ones are just printed.
    double boundMs;
};

// The order matters: results are stored per size in this order and read back by the same index.
const View kViews[] = {{"30 days", "", 1000}, {"all time", "?from=&to=", 2000}};

// The samples of one view at one store size, one per counted round. A request's list is shorter
// than ready if some round did not make it.
struct ViewTimes
{
    QVector<double> ready;
    QMap<QString, QVector<double>> endpoints;
    QMap<QString, QVector<double>> alone;
};

// Largest minus smallest: 310, 290 and 335 give 45. The vector is taken by value because sorting
// would otherwise reorder the caller's samples.
double spreadOf(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.last() - values.first();
}

} // namespace

// Measures one store after the other, each with its own service and browser, and builds the tables
// and rows once all are done. Any failure throws Measure::Failure, so no partial result is
// returned.
QList<BenchRow> dashboardPageFigure(const BenchContext &context)
{
    QString chromium;
    for (const char *name : {"chromium", "chromium-browser"}) {
        chromium = QStandardPaths::findExecutable(QLatin1String(name));
        if (!chromium.isEmpty())
            break;
    }
    if (chromium.isEmpty())
        throw Measure::Failure(
            QStringLiteral("page figure: no Chromium (Debian: apt-get install chromium)"));

    // The largest must stay last: sizes[2] below picks the store that the bounds and the row's
    // label speak of.
    const int sizes[] = {10000, 100000, 1000000};
    // Whole days ending today, so that the default view holds a third.
    const qint64 today = QDateTime::currentMSecsSinceEpoch() / kDayMs * kDayMs;
    QMap<int, QVector<ViewTimes>> bySize;
    for (const int size : sizes) {
        const QString storeName = QStringLiteral("sqlite:")
            + QDir(context.workDir).filePath(QStringLiteral("dashboard-page-%1.db").arg(size));
        {
            // The block ends the life of db before removeDatabase() is called; Qt warns and leaves
            // queries unusable if a connection is removed while a QSqlDatabase still refers to it.
            const QraStore store(storeName);
            QSqlDatabase db = store.open(QStringLiteral("dashboard-page"));
            if (!db.isOpen())
                throw Measure::Failure(QStringLiteral("page figure: ") + db.lastError().text());
            std::printf("dashboard page: storing %d documents ...\n", size);
            std::fflush(stdout);
            // Starting 89 days back makes today the 90th day.
            seedDashboardStore(db, size, today - (kDays - 1) * kDayMs, kDays);
            db.close();
        }
        // Frees the connection name, which the next size uses again.
        QSqlDatabase::removeDatabase(QStringLiteral("dashboard-page"));
        ::sync();

        // Declared before the browser, so that on an exception the browser is destroyed first and
        // the service after it.
        QProcess service;
        const QString url = startDashboardService(service, context.collectorProgram, storeName);
        Browser browser;
        browser.start(chromium);
        QVector<ViewTimes> views;
        for (const View &view : kViews) {
            ViewTimes times;
            const QString address = url + QLatin1String(view.address);
            // Round -1 is loaded in full but not recorded. Each view has its own, since its
            // queries differ from those of the view before.
            for (int round = -1; round < kRounds; ++round) {
                const Load load = loadOnce(browser, address);
                if (round < 0)
                    continue;
                times.ready.append(load.readyMs);
                for (auto it = load.endpointMs.cbegin(); it != load.endpointMs.cend(); ++it)
                    times.endpoints[it.key()].append(it.value());
                for (auto it = load.aloneMs.cbegin(); it != load.aloneMs.cend(); ++it)
                    times.alone[it.key()].append(it.value());
            }
            std::printf("10. dashboard page, %d documents, %s: ready %.0f ms (median of %d, "
                        "spread %.0f ms)\n",
                        size, view.name, Measure::median(times.ready), kRounds,
                        spreadOf(times.ready));
            std::fflush(stdout);
            views.append(times);
        }
        bySize.insert(size, views);
        // The service is asked to end and given up to 10 s before its store file is removed. If it
        // is still running then, QProcess's destructor kills it.
        service.terminate();
        service.waitForFinished(10000);
        // sizeof counts the terminating zero, so "sqlite:" gives 8 - 1 = 7 and mid(7) leaves the
        // plain file path.
        if (!context.keepRecords)
            QFile::remove(storeName.mid(int(sizeof "sqlite:") - 1));
    }

    QList<BenchRow> rows;
    for (int v = 0; v < int(std::size(kViews)); ++v) {
        const View &view = kViews[v];
        std::printf("10. dashboard page, %s: each request's median in ms, in the page's load"
                    " | alone, at",
                    view.name);
        for (const int size : sizes)
            std::printf(" %dk", size / 1000);
        std::printf("\n    %-14s", "ready");
        for (const int size : sizes)
            std::printf(" %9.1f", Measure::median(bySize.value(size).at(v).ready));
        std::printf("\n");
        // The largest store decides which requests get a line; the map's keys come sorted, so the
        // lines keep the same order from run to run.
        const QStringList names = bySize.value(sizes[2]).at(v).endpoints.keys();
        for (const QString &name : names) {
            std::printf("    %-14s", qPrintable(name));
            for (const int size : sizes)
                std::printf(" %9.1f",
                            Measure::median(bySize.value(size).at(v).endpoints.value(name)));
            std::printf(" |");
            for (const int size : sizes)
                std::printf(" %9.1f", Measure::median(bySize.value(size).at(v).alone.value(name)));
            std::printf("\n");
        }
        BenchRow row;
        row.figure = QStringLiteral("10. dashboard page ready, 1M documents: %1")
                         .arg(QLatin1String(view.name));
        row.unit = QStringLiteral("ms");
        row.value = Measure::median(bySize.value(sizes[2]).at(v).ready);
        // The baseline here is the fixed bound, not a second measurement.
        row.baseline = view.boundMs;
        row.target = QStringLiteral("<= %1 ms").arg(view.boundMs);
        // Compares the unrounded median, bound included: 1000.0 meets a bound of 1000, while
        // 1000.4 misses it although the progress line prints it as 1000.
        row.met = row.value <= view.boundMs;
        rows.append(row);
    }
    return rows;
}
