// The dashboard in a real browser: headless Chromium, driven by
// chromiumcheck.py, loads the page from the service over a seeded store.
// The tests read back what each chart drew and compare it with what the API
// answers, walk the filter through Apply, the address and history, open a
// drill-down, download a CSV, look at a phone's width, an empty store and a
// store that comes back, and check that every request stayed on this
// machine. Screenshots stay in the build folder.
#include "chromiumdriver.h"
#include "dashboardseed.h"
#include "qradashboard.h"
#include "qrastore.h"

#include <QtCore/QDir>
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

#include <atomic>
#include <memory>

namespace {

// The seeded documents lie in these days.
const QString SeedDays = QStringLiteral("from=2026-12-01&to=2026-12-31");

// Tries the names in the order given and returns the first one found on the PATH. With neither
// installed the result is an empty string, which initTestCase() turns into a skip of the whole
// run.
QString findChromium()
{
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

// Turns text into a JavaScript string literal, with quotes and backslashes escaped, so that it can
// be pasted into a script for eval() or wait(). QJsonDocument holds an array or an object, not a
// bare string, hence the detour over an array of one.
QString quoted(const QString &text)
{
    // Compact output puts exactly one bracket on each side and no spaces: ["Editor"] becomes
    // "Editor" with its quotes, once mid(1) has cut the first character and chopped(1) the last.
    return QString::fromUtf8(QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// The page as the tests see it, through chromiumcheck.py.
class Browser
{
public:
    // Has to succeed before anything is sent. QRA_CHROMIUM_CHECK must be defined by the build as a
    // string literal, since QStringLiteral takes nothing else.
    bool start(const QString &chromium)
    {
        return m_driver.start(QStringLiteral(QRA_CHROMIUM_CHECK), chromium);
    }

    // Every command to the page goes through here. A failed command is only warned about and its
    // answer is still returned, so callers notice a failure by what is missing: an absent value
    // reads as false, 0 or an empty string, and the check that follows fails on that.
    QJsonObject send(const QJsonObject &command)
    {
        const QJsonObject answer = m_driver.send(command, 120000);
        if (!answer.value(QStringLiteral("ok")).toBool())
            qWarning("browser: %s", qPrintable(answer.value(QStringLiteral("error")).toString()));
        return answer;
    }
    // Hands back nothing, so a caller that needs the page follows up with settle() or wait() to
    // learn whether it came and how its load ended.
    void navigate(const QString &url)
    {
        send({{QStringLiteral("do"), QStringLiteral("navigate")}, {QStringLiteral("url"), url}});
    }
    // Returns the script's value as JSON, so a script has to end in something JSON can hold. A
    // promise counts by what it resolves to; fetch() below depends on that.
    QJsonValue eval(const QString &js)
    {
        return send({{QStringLiteral("do"), QStringLiteral("eval")}, {QStringLiteral("js"), js}})
            .value(QStringLiteral("value"));
    }
    // Waits up to the given seconds for the expression to become true in the page and returns the
    // value it then had, not just a yes or no. settle() uses this to get the state's name. Without
    // a value the result is undefined, which toBool() reads as false.
    QJsonValue wait(const QString &js, int seconds = 30)
    {
        return send({{QStringLiteral("do"), QStringLiteral("wait")},
                     {QStringLiteral("js"), js},
                     {QStringLiteral("seconds"), seconds}})
            .value(QStringLiteral("value"));
    }
    // Until the page has finished a load: ready, empty or failed.
    QString settle(int seconds = 30)
    {
        // The && chain yields its last operand, so the value is the state's name itself.
        // document.body comes first because it can still be null just after a navigation. If the
        // time runs out the result is an empty string, which equals none of the three states.
        return wait(QStringLiteral("document.body && ['ready', 'empty', 'error']"
                                   ".includes(document.body.dataset.state)"
                                   " && document.body.dataset.state"),
                    seconds)
            .toString();
    }
    // Reading the log also uses it up: a call before a step sets aside what came earlier, and the
    // next call reports what has happened since. Tests call it for that effect alone too, and
    // ignore the result.
    QJsonObject log()
    {
        const QJsonObject log = send({{QStringLiteral("do"), QStringLiteral("log")}})
                                    .value(QStringLiteral("log"))
                                    .toObject();
        // An entry that has been read does not come again, so the addresses are gathered here for
        // requestsStayLocal(), which judges the whole run at its end.
        for (const QJsonValue &request : log.value(QStringLiteral("requests")).toArray())
            seenRequests << request.toString();
        for (const QJsonValue &hit : log.value(QStringLiteral("proxyHits")).toArray())
            proxyHits << hit.toString();
        return log;
    }
    // Reads the log and so uses it up, its console messages and responses included. The endpoint
    // is matched as a piece of text after "/api/", so an empty one finds every request to the API.
    QStringList apiRequests(const QString &endpoint)
    {
        QStringList found;
        for (const QJsonValue &request : log().value(QStringLiteral("requests")).toArray()) {
            if (request.toString().contains(QStringLiteral("/api/") + endpoint))
                found << request.toString();
        }
        return found;
    }
    // What the API answers the page, asked from inside it: status, type, text.
    QJsonObject fetch(const QString &target)
    {
        // A relative target such as api/summary is resolved against the page's own address, so the
        // dashboard that answers is the one the page is on at that moment. no-store keeps the
        // browser's cache out of the comparison. If the request itself fails there is no object,
        // and the status reads as 0.
        return eval(QStringLiteral("fetch(%1, {cache: 'no-store'}).then(async (r) => ({status:"
                                   " r.status, type: r.headers.get('content-type') || '',"
                                   " text: await r.text()}))")
                        .arg(quoted(target)))
            .toObject();
    }

    // Every address read from the log so far, over all tests. It is filled by log() alone, so
    // requests made after the last call are not in it yet.
    QStringList seenRequests;
    // What reached the proxy the browser was started with, gathered in the same way.
    QStringList proxyHits;

private:
    ChromiumDriver m_driver;
};

// One expression that returns the page's state as a plain object. Charts are keyed by canvas id:
// labels and values come from the data attributes the page writes on the canvas, while drawn and
// ticks come from the Chart.js object itself. A canvas without those attributes gives null, one
// without a described table gives -1 rows, and a vertical chart has null ticks. Tiles are keyed by
// element id and hold text, and empty is '' while the note is hidden. It shows one moment, so run
// it after the page has settled.
const char PageState[] = R"(
(() => {
  const charts = {};
  for (const canvas of document.querySelectorAll('canvas')) {
    const chart = window.Chart ? Chart.getChart(canvas) : undefined;
    const table = document.getElementById(canvas.getAttribute('aria-describedby') || '-');
    charts[canvas.id] = {
      drawn: !!chart && canvas.width > 0 && canvas.height > 0,
      // The labels the list's axis shows.
      ticks: chart && chart.options.indexAxis === 'y' ? chart.scales.y.ticks.length : null,
      labels: JSON.parse(canvas.dataset.labels || 'null'),
      values: JSON.parse(canvas.dataset.values || 'null'),
      role: canvas.getAttribute('role') || '',
      name: canvas.getAttribute('aria-label') || '',
      tableRows: table ? table.querySelectorAll('tbody tr').length : -1,
      figure: canvas.closest('figure').dataset.state || '',
    };
  }
  const retention = [...document.querySelectorAll('#retention tbody tr[data-week]')].map(
      (r) => ({week: r.dataset.week, active: JSON.parse(r.dataset.active)}));
  const corefuncs = [...document.querySelectorAll('#corefuncs tbody tr')].map((r) =>
      [r.dataset.name, r.dataset.version, r.dataset.completed, r.dataset.medianMs, r.dataset.p95Ms,
       r.dataset.completionRate]);
  const tiles = {};
  for (const tile of document.querySelectorAll('.tile .value')) tiles[tile.id] = tile.dataset.value;
  return {state: document.body.dataset.state, status: document.getElementById('status').textContent,
          search: location.search, product: document.getElementById('product').value,
          from: document.getElementById('from').value, to: document.getElementById('to').value,
          empty: document.getElementById('empty').hidden ? '' : document.getElementById('empty').textContent,
          charts, tiles, retention, corefuncs};
})()
)";

// Writes a value the way the tiles' data attributes and the CSV cells hold it: 17 becomes "17",
// 0.5 becomes "0.5", null becomes nothing. With 15 digits a whole number stays plain up to
// 999999999999999; the next one would be written 1e+15.
QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    // A key missing from an answer is treated like null, so both stand for an empty cell.
    case QJsonValue::Undefined:
        return QString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', 15);
    default:
        // Strings pass unchanged. An array or object would give an empty string, so compare those
        // as JSON instead.
        return value.toString();
    }
}

// RFC 4180: fields in double quotes may hold commas, quotes (doubled) and line breaks.
QVector<QStringList> parseCsv(const QString &text)
{
    // Reads one character at a time, with inQuotes deciding whether commas and line breaks
    // separate or belong to the field. The line a,"b,""c""" gives two fields: a, and b,"c" with
    // its own quotes.
    QVector<QStringList> rows;
    QStringList row;
    QString field;
    bool inQuotes = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inQuotes) {
            // This pair has to be tested before the single quote below, or the first half of a
            // doubled quote would end the field.
            if (c == QLatin1Char('"') && i + 1 < text.size()
                && text.at(i + 1) == QLatin1Char('"')) {
                field += c;
                // Steps over the second quote of the pair, which would otherwise be read again as
                // a closing one.
                ++i;
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
        } else if (c == QLatin1Char('\n')) {
            row << field;
            rows << row;
            row.clear();
            field.clear();
        } else if (c != QLatin1Char('\r')) {
            // A carriage return outside quotes is dropped, so lines ending in CR LF and in LF
            // alone read the same. Inside quotes it is kept as part of the field.
            field += c;
        }
    }
    // A last line without a line break is still a row. A text that ends in a line break leaves
    // both empty here and adds nothing, so the count of rows stays the count of records.
    if (!field.isEmpty() || !row.isEmpty())
        rows << (row << field);
    return rows;
}

// The page's label for something without a name. Null, a missing key and an empty string all give
// "(none)"; so would a number, because toString() does not convert, so pass it only text fields.
QString named(const QJsonValue &value)
{
    return value.isNull() || value.toString().isEmpty() ? QStringLiteral("(none)")
                                                        : value.toString();
}

} // namespace

// Qt Test runs the slots in the order they are declared, and that order counts. initTestCase()
// seeds two stores, serves each from its own dashboard and keeps the page's first drawing of each
// as a Look. The tests up to coreFunctionsPerVersion() compare those kept drawings with fresh
// answers from the API. The later ones drive the live page and share one browser, so each starts
// by navigating to the address it needs. requestsStayLocal() then judges the addresses gathered by
// all of them.
class tst_DashboardBrowser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void noConsoleErrors();
    void askedAtOnce();
    void chartsDrawn_data();
    void chartsDrawn();
    // The tests whose rows come from looks() run once for each seeded store.
    void tiles_data() { looks(); }
    void tiles();
    void versionAdoption_data() { looks(); }
    void versionAdoption();
    void retentionTable_data() { looks(); }
    void retentionTable();
    void coreFunctionsPerVersion_data() { looks(); }
    void coreFunctionsPerVersion();
    void filterLife();
    void zoneFromTheAddress();
    void onePollerAfterApplies();
    void drillDown();
    void csvDownload_data();
    void csvDownload();
    void everyLabelShown();
    void phoneWidth();
    void withoutScripts();
    void emptyStore();
    void retryAfterFailedFirstLoad();
    // Adds a document to store.db. It stands behind the tests that compare the first drawing with
    // the API, because after the insert the two no longer agree.
    void liveTail();
    void warehouseLag();
    // Has to stay behind every test that loads a page, since it checks what they have collected.
    void requestsStayLocal();
    void cleanupTestCase();

private:
    // A dashboard over one seeded store and the page as it first drew it.
    struct Look
    {
        // Runs for as long as the Look is kept, so that tests can go back to its address and ask
        // its API again.
        std::unique_ptr<QraDashboard> dashboard;
        QString url;
        QString days; // the seeded days, as a query
        QString product; // the one with the most documents
        // What PageState returned when startLook() had finished waiting. It is not refreshed, so
        // the store behind it must not change while tests still compare the two.
        QJsonObject page;
    };

    // The API's answer to the page, as JSON; status 0 when the body was none.
    QJsonObject apiJson(const QString &target, int *status);
    // The same, of a look's dashboard: the page goes there first.
    QJsonObject apiJson(Look &look, const QString &target, int *status);
    void screenshot(const QString &name);
    bool startLook(const QString &name, const QString &file, const QString &days,
                   const QString &product);
    // The row texts are the keys startLook() stores in m_looks. The tests look them up with at(),
    // which throws on an unknown key, so a renamed look has to change here, in chartsDrawn_data()
    // and in initTestCase() together.
    static void looks()
    {
        QTest::addColumn<QString>("look");
        QTest::newRow("seventeen documents") << QStringLiteral("seventeen documents");
        QTest::newRow("installations and runs") << QStringLiteral("installations and runs");
    }

    // Both the seeding and the dashboard's options build their address here, which is how they
    // come to use the same file.
    QString storeUrl(const QString &name) const
    {
        return QStringLiteral("sqlite:") + m_dir.filePath(name);
    }

    // Holds every store of the run and removes them when it is destroyed. Being the first member
    // it is destroyed last, after the browser and the dashboards that use the files.
    QTemporaryDir m_dir;
    // A pointer, so that Chromium starts in initTestCase() once it is known to be installed, and
    // can be ended in cleanupTestCase() ahead of the dashboards.
    std::unique_ptr<Browser> m_browser;
    // The dashboard over the seventeen documents, where most later tests begin. File names are
    // appended to it directly, so it has to end in a slash.
    QString m_url;
    // Every dashboard a test starts must be added here, or requestsStayLocal() takes its requests
    // for foreign ones.
    QStringList m_dashboardUrls;
    QJsonObject m_first; // the page as it first drew the seventeen documents
    // The log of that first load. It is kept apart because reading the log uses it up;
    // noConsoleErrors() and askedAtOnce() both work from this copy.
    QJsonObject m_firstLog;
    // Keyed by the names in looks(). A std::map keeps its elements in place, so the references the
    // tests hold stay valid when another look is added.
    std::map<QString, Look> m_looks;
};

// Targets are relative, so the page has to be on this look's dashboard before it asks. Rows of the
// same look that follow each other find it there already and cause no new load.
QJsonObject tst_DashboardBrowser::apiJson(Look &look, const QString &target, int *status)
{
    if (!m_browser->eval(QStringLiteral("location.href")).toString().startsWith(look.url)) {
        m_browser->navigate(look.url + QLatin1Char('?') + look.days);
        m_browser->settle();
    }
    return apiJson(target, status);
}

// Starts a dashboard over an already seeded store, loads the page for the given days and keeps
// what it drew. Returns false if the service does not start, the page ends in a state other than
// ready, or the two late figures do not finish; the caller checks the result, as the entry in
// m_looks exists by then in any case.
bool tst_DashboardBrowser::startLook(const QString &name, const QString &file, const QString &days,
                                     const QString &product)
{
    Look &look = m_looks[name];
    QraDashboard::Options options;
    options.store = storeUrl(file);
    options.webRoot = QraDashboard::defaultWebRoot();
    look.dashboard = std::make_unique<QraDashboard>(options);
    if (!look.dashboard->start()) {
        qWarning("%s", qPrintable(look.dashboard->errorString()));
        return false;
    }
    look.url = look.dashboard->url();
    look.days = days;
    look.product = product;
    m_dashboardUrls << look.url;
    m_browser->navigate(look.url + QLatin1Char('?') + days);
    // "empty" and "error" also end a load, but a look is there to be compared, so it needs
    // documents in its days.
    if (m_browser->settle() != QLatin1String("ready"))
        return false;
    // The figures that wait for the list of products.
    if (!m_browser
             ->wait(QStringLiteral("!document.querySelector('#fig-adoption[data-state=loading],"
                                   " #fig-versions[data-state=loading]')"))
             .toBool())
        return false;
    // Taken after both waits, because body's state can be ready while the adoption and versions
    // figures are still loading, and their canvases would then have no values to compare.
    look.page = m_browser->eval(QLatin1String(PageState)).toObject();
    return true;
}

QJsonObject tst_DashboardBrowser::apiJson(const QString &target, int *status)
{
    // The status is written whatever happened, so the pointer must not be null. Callers look at it
    // before they use the object.
    const QJsonObject answer = m_browser->fetch(target);
    *status = answer.value(QStringLiteral("status")).toInt();
    // Text that is not JSON gives an empty object, so every lookup in it then reads as missing.
    return QJsonDocument::fromJson(answer.value(QStringLiteral("text")).toString().toUtf8())
        .object();
}

// Without Chromium or Python the skip here covers all the tests. Otherwise the order is: seed and
// close both stores, start the browser, then load the looks. The seventeen documents come last so
// that the log read right after them belongs to their load.
void tst_DashboardBrowser::initTestCase()
{
    const QString chromium = findChromium();
    if (chromium.isEmpty())
        QSKIP("Chromium is not installed (Debian: apt-get install chromium)");
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed");
    QVERIFY(m_dir.isValid());
    {
        // The inner block lets the handle go before removeDatabase(); Qt warns and the connection
        // stays in use if a QSqlDatabase for that name still exists. The name has to be free again
        // too, because the next block opens another file under it.
        QSqlDatabase db
            = QraStore(storeUrl(QStringLiteral("store.db"))).open(QStringLiteral("seed"));
        QString error;
        QVERIFY2(seedDashboardStore(db, &error), qPrintable(error));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));

    {
        QSqlDatabase db
            = QraStore(storeUrl(QStringLiteral("identities.db"))).open(QStringLiteral("seed"));
        QString error;
        QVERIFY2(seedIdentityStore(db, &error), qPrintable(error));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));

    m_browser = std::make_unique<Browser>();
    QVERIFY2(m_browser->start(chromium), "chromiumcheck.py did not start Chromium");
    // Six weeks of twelve installations, two products, versions changing.
    QVERIFY(startLook(QStringLiteral("installations and runs"), QStringLiteral("identities.db"),
                      QStringLiteral("from=2027-03-01&to=2027-04-11"), QStringLiteral("Writer")));
    screenshot(QStringLiteral("dashboard-identities.png"));
    // Sets the first look's entries aside. Otherwise they would stand at the head of m_firstLog,
    // and askedAtOnce() would stop at an answer from the wrong dashboard.
    m_browser->log();
    QVERIFY(startLook(QStringLiteral("seventeen documents"), QStringLiteral("store.db"), SeedDays,
                      QStringLiteral("Editor")));
    m_first = m_looks[QStringLiteral("seventeen documents")].page;
    // Read before the screenshot and before any test fetches something itself, so that it tells of
    // the page's own load.
    m_firstLog = m_browser->log();
    m_url = m_looks[QStringLiteral("seventeen documents")].url;
    screenshot(QStringLiteral("dashboard.png"));
}

// A failed check in here is recorded against the running test but returns only from this function;
// the caller goes on with its next line.
void tst_DashboardBrowser::screenshot(const QString &name)
{
    const QString path = QStringLiteral(QRA_DASHBOARD_SCREENSHOT_DIR "/") + name;
    // A picture left by an earlier run would pass the size check below even if no new one was
    // written.
    QFile::remove(path);
    m_browser->send(
        {{QStringLiteral("do"), QStringLiteral("screenshot")}, {QStringLiteral("path"), path}});
    // A missing file has size 0 and fails as well. The limit also catches a picture too small to
    // show a drawn page.
    QVERIFY2(QFileInfo(path).size() > 10000, qPrintable(path));
    qInfo("screenshot: %s", qPrintable(path));
}

void tst_DashboardBrowser::noConsoleErrors()
{
    // The only errors a load may log are endpoints this service does not
    // have (yet), which the page shows as that figure's error.
    for (const QJsonValue &value : m_firstLog.value(QStringLiteral("console")).toArray()) {
        // Both parts are required, so a script error, or a 404 for something outside the API,
        // fails the test.
        const QString text = value.toString();
        QVERIFY2(text.contains(QLatin1String("404")) && text.contains(QLatin1String("/api/")),
                 qPrintable(text));
    }
    // Without this flag the test would also pass if the page had not asked for an icon at all.
    bool icon = false;
    for (const QJsonValue &value : m_firstLog.value(QStringLiteral("responses")).toArray()) {
        const QJsonObject response = value.toObject();
        const QString url = response.value(QStringLiteral("url")).toString();
        if (url.contains(QLatin1String("/favicon."))) {
            QCOMPARE(response.value(QStringLiteral("status")).toInt(), 200);
            icon = true;
        }
    }
    QVERIFY(icon);
    // Asked for by its usual name as well, since the loop above accepts any file called favicon,
    // whatever its ending.
    QCOMPARE(m_browser->fetch(m_url + QStringLiteral("favicon.ico"))
                 .value(QStringLiteral("status"))
                 .toInt(),
             200);
}

void tst_DashboardBrowser::askedAtOnce()
{
    // Every endpoint that needs no other answer was asked for before the
    // first answer came.
    QStringList before;
    // The order list mixes requests and answers as they happened. Events outside the API are
    // passed over, so the answers for the page and its scripts do not end the search; the first
    // answer from the API does.
    for (const QJsonValue &value : m_firstLog.value(QStringLiteral("order")).toArray()) {
        const QString event = value.toString();
        if (event.contains(QLatin1String("/api/"))) {
            if (event.startsWith(QLatin1String("answered")))
                break;
            // Keeps the endpoint's bare name: from .../api/summary?from=2026-12-01 the first cut
            // leaves summary?from=2026-12-01 and the second leaves summary.
            before << event.section(QStringLiteral("/api/"), 1).section(QLatin1Char('?'), 0, 0);
        }
    }
    // Only their presence is checked, not the order among them. An endpoint that the page asks for
    // after waiting on another answer does not belong in this list.
    for (const char *endpoint :
         {"summary", "products", "active", "newreturning", "daily", "launches", "brands", "models",
          "categories", "actions", "retention", "corefuncs", "latest"})
        QVERIFY2(before.contains(QLatin1String(endpoint)), endpoint);
}

void tst_DashboardBrowser::chartsDrawn_data()
{
    QTest::addColumn<QString>("look");
    QTest::addColumn<QString>("canvas");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("labelKeys");
    QTest::addColumn<QString>("separator");
    // "drawn name=API key", "/1000" after the key for seconds.
    QTest::addColumn<QStringList>("sets");

    // Each call adds two rows, one per look, so a chart is described once and checked against both
    // stores.
    const auto row = [](const char *name, const char *canvas, const char *endpoint,
                        const char *list, std::initializer_list<const char *> labelKeys,
                        const char *separator, std::initializer_list<const char *> sets) {
        // Turns the brace lists into the QStringList columns that QFETCH expects.
        const auto strings = [](std::initializer_list<const char *> texts) {
            QStringList list;
            for (const char *text : texts)
                list << QString::fromUtf8(text);
            return list;
        };
        // The same names as in looks(), because chartsDrawn() uses them as keys of m_looks.
        for (const char *look : {"seventeen documents", "installations and runs"}) {
            QTest::addRow("%s: %s", look, name)
                << QString::fromUtf8(look) << QString::fromUtf8(canvas)
                << QString::fromUtf8(endpoint) << QString::fromUtf8(list) << strings(labelKeys)
                << QString::fromUtf8(separator) << strings(sets);
        }
    };
    // Read "daily=dau" as: the set the page draws under the name daily must hold the field dau of
    // each row in the API's days list.
    row("active", "chart-active", "active", "days", {"day"}, "",
        {"daily=dau", "7 days=wau", "30 days=mau"});
    row("new and returning", "chart-newreturning", "newreturning", "days", {"day"}, "",
        {"new=new", "returning=returning"});
    row("events per day", "chart-daily", "daily", "days", {"day"}, "",
        {"events=events", "first starts=firstStarts"});
    row("launch kinds", "chart-launches", "launches", "days", {"day"}, "",
        {"install=install", "update=update", "icon=icon"});
    // Without a product chosen: the product with the most documents.
    row("versions of a product", "chart-versions", "versions?limit=20&product=%1", "versions",
        {"version"}, "", {"installations=users"});
    row("brands", "chart-brands", "brands", "brands", {"brand"}, "", {"installations=users"});
    // Two label keys are joined with the separator, here a space; the actions below use " / " and
    // give labels such as "Export / Save".
    row("models", "chart-models", "models", "models", {"brand", "model"}, " ",
        {"installations=users"});
    row("categories", "chart-categories", "categories", "categories", {"category"}, "",
        {"events=events"});
    row("actions", "chart-actions", "actions", "actions", {"category", "action"}, " / ",
        {"events=events"});
    // The API answers in milliseconds and the chart shows seconds, so a medianMs of 1500 has to be
    // drawn as 1.5.
    row("core functions", "chart-corefuncs", "corefuncs", "functions", {"name"}, "",
        {"median s=medianMs/1000", "95th percentile s=p95Ms/1000"});
}

// Asks the API again for the days of the look and compares the answer, row by row and in the same
// order, with the drawing kept in seen.page.
void tst_DashboardBrowser::chartsDrawn()
{
    QFETCH(QString, look);
    QFETCH(QString, canvas);
    QFETCH(QString, endpoint);
    Look &seen = m_looks.at(look);
    // Only the versions row holds a %1. Its product is the one the page picks by itself when the
    // filter names none.
    if (endpoint.contains(QLatin1String("%1")))
        endpoint = endpoint.arg(seen.product);
    QFETCH(QString, list);
    QFETCH(QStringList, labelKeys);
    QFETCH(QString, separator);
    QFETCH(QStringList, sets);

    int status = 0;
    // The days are joined with & if the endpoint brings a query of its own, as versions?limit=20
    // does, and with ? otherwise.
    const QJsonObject api
        = apiJson(seen,
                  QStringLiteral("api/") + endpoint
                      + QLatin1Char(endpoint.contains(QLatin1Char('?')) ? '&' : '?') + seen.days,
                  &status);
    const QJsonObject chart
        = seen.page.value(QStringLiteral("charts")).toObject().value(canvas).toObject();
    // An endpoint that is not there is no failure as long as the page says so at that figure; the
    // row is then skipped, not passed.
    if (status == 404) {
        // The page shows the figure's error and goes on with the others.
        QCOMPARE(chart.value(QStringLiteral("figure")).toString(), QStringLiteral("error"));
        QSKIP(qPrintable(QStringLiteral("/api/%1 answers 404: this service does not have it yet")
                             .arg(endpoint.section(QLatin1Char('?'), 0, 0))));
    }
    QCOMPARE(status, 200);
    QVERIFY2(chart.value(QStringLiteral("drawn")).toBool(), qPrintable(canvas));
    QCOMPARE(chart.value(QStringLiteral("role")).toString(), QStringLiteral("img"));
    QVERIFY(!chart.value(QStringLiteral("name")).toString().isEmpty());

    const QJsonArray rows = api.value(list).toArray();
    // Guards the comparisons below, which would all hold for an empty list and an empty chart.
    QVERIFY2(!rows.isEmpty(), "the seeded days give every chart something to draw");
    // Ticks are null for charts whose labels run along the bottom, where leaving some out is
    // accepted. A list with its labels down the side has to show one for every row.
    if (!chart.value(QStringLiteral("ticks")).isNull())
        QCOMPARE(chart.value(QStringLiteral("ticks")).toInt(), rows.size());
    // Rebuilds the labels from the API's rows by the page's own rules, "(none)" for a missing name
    // included.
    QJsonArray labels;
    for (const QJsonValue &row : rows) {
        QStringList parts;
        for (const QString &key : labelKeys)
            parts << named(row.toObject().value(key));
        // A model named with its brand already (MacBookPro16,1, or PC and
        // PC) is shown alone.
        if (labelKeys == QStringList {QStringLiteral("brand"), QStringLiteral("model")}
            && parts.at(1).startsWith(parts.at(0)))
            parts.removeFirst();
        labels.append(parts.join(separator));
    }
    QCOMPARE(chart.value(QStringLiteral("labels")).toArray(), labels);
    // The numbers behind the chart are in a table too, which has to have a line for each row
    // drawn.
    QCOMPARE(chart.value(QStringLiteral("tableRows")).toInt(), rows.size());
    const QJsonObject values = chart.value(QStringLiteral("values")).toObject();
    for (const QString &set : sets) {
        // Takes a set apart: "median s=medianMs/1000" gives the name "median s", the key medianMs
        // and the divisor 1000. Without a slash, as in "new=new", the divisor is 1.
        const QString name = set.section(QLatin1Char('='), 0, 0);
        const QString key = set.section(QLatin1Char('='), 1).section(QLatin1Char('/'), 0, 0);
        const double divisor
            = set.contains(QLatin1Char('/')) ? set.section(QLatin1Char('/'), 1).toDouble() : 1;
        // A field that is null in the answer is expected as 0. The comparison is exact, so page
        // and test have to make the same division.
        QJsonArray expected;
        for (const QJsonValue &row : rows)
            expected.append(row.toObject().value(key).toDouble() / divisor);
        QCOMPARE(values.value(name).toArray(), expected);
    }
}

// Tiles hold their number as text in a data attribute, so the API's numbers go through jsonText()
// before they are compared.
void tst_DashboardBrowser::tiles()
{
    QFETCH(QString, look);
    Look &seen = m_looks.at(look);
    int status = 0;
    const QJsonObject summary = apiJson(seen, QStringLiteral("api/summary?") + seen.days, &status);
    QCOMPARE(status, 200);
    const QJsonObject tiles = seen.page.value(QStringLiteral("tiles")).toObject();
    QCOMPARE(tiles.value(QStringLiteral("total-events")).toString(),
             jsonText(summary.value(QStringLiteral("events"))));
    QCOMPARE(tiles.value(QStringLiteral("total-users")).toString(),
             jsonText(summary.value(QStringLiteral("users"))));
    QCOMPARE(tiles.value(QStringLiteral("total-accounts")).toString(),
             jsonText(summary.value(QStringLiteral("accounts"))));
    QCOMPARE(tiles.value(QStringLiteral("total-first-starts")).toString(),
             jsonText(summary.value(QStringLiteral("firstStarts"))));
    // Fixed at two because both seeded stores hold two products.
    QCOMPARE(tiles.value(QStringLiteral("total-products")).toString(), QStringLiteral("2"));
    // A number from the seeding itself. The checks above would also pass if the API and the page
    // agreed on a wrong one.
    if (look == QLatin1String("seventeen documents"))
        QCOMPARE(tiles.value(QStringLiteral("total-events")).toString(), QStringLiteral("17"));
}

// The API counts installations while the chart draws percentages, so the test works the shares out
// again: 3 of a day's 12 installations have to be drawn as 25.
void tst_DashboardBrowser::versionAdoption()
{
    QFETCH(QString, look);
    Look &seen = m_looks.at(look);
    int status = 0;
    // Both values go into one arg() call, so a percent sign in the first is not taken for a
    // placeholder when the second is put in.
    const QJsonObject api = apiJson(
        seen, QStringLiteral("api/adoption?product=%1&%2").arg(seen.product, seen.days), &status);
    if (status == 404)
        QSKIP("/api/adoption answers 404: this service does not have it yet");
    QCOMPARE(status, 200);
    const QJsonObject chart = seen.page.value(QStringLiteral("charts"))
                                  .toObject()
                                  .value(QStringLiteral("chart-adoption"))
                                  .toObject();
    QVERIFY(chart.value(QStringLiteral("drawn")).toBool());
    const QJsonArray days = api.value(QStringLiteral("days")).toArray();
    QVERIFY(!days.isEmpty());
    const QJsonObject values = chart.value(QStringLiteral("values")).toObject();
    QCOMPARE(chart.value(QStringLiteral("labels")).toArray().size(), days.size());
    // Each version's share of the day's installations, in percent.
    for (int d = 0; d < days.size(); ++d) {
        // A day without versions would leave shown at 0 and fail the last check, so each day
        // listed has to have at least one installation.
        double total = 0;
        const QJsonArray versions
            = days.at(d).toObject().value(QStringLiteral("versions")).toArray();
        for (const QJsonValue &version : versions)
            total += version.toObject().value(QStringLiteral("users")).toDouble();
        double shown = 0;
        for (const QJsonValue &version : versions) {
            const QJsonObject row = version.toObject();
            const double share = 100 * row.value(QStringLiteral("users")).toDouble() / total;
            // A set is found by the version's label and read at the day's position, so it needs an
            // entry for every day. One that is missing or too short reads as 0 and fails against
            // any real share.
            const double drawn = values.value(named(row.value(QStringLiteral("version"))))
                                     .toArray()
                                     .at(d)
                                     .toDouble();
            // Leaves room for a share rounded to one decimal, which is at most 0.05 off: a third
            // is 33.333 and may be drawn as 33.3, which differs by about 0.033.
            QVERIFY2(qAbs(drawn - share) < 0.06, qPrintable(QString::number(drawn)));
            shown += drawn;
        }
        // The rounding errors of a day's versions add up, so the sum gets a wider margin. Six
        // versions at 0.05 each could be off by 0.3.
        QVERIFY(qAbs(shown - 100) < 0.5);
    }
}

// Compares the table's rows with the cohorts in the order the API gives them. The list of active
// counts is compared as a whole, so its length matters as well as its numbers.
void tst_DashboardBrowser::retentionTable()
{
    QFETCH(QString, look);
    Look &seen = m_looks.at(look);
    int status = 0;
    const QJsonObject api = apiJson(seen, QStringLiteral("api/retention?") + seen.days, &status);
    if (status == 404)
        QSKIP("/api/retention answers 404: this service does not have it yet");
    QCOMPARE(status, 200);
    const QJsonArray shown = seen.page.value(QStringLiteral("retention")).toArray();
    const QJsonArray cohorts = api.value(QStringLiteral("cohorts")).toArray();
    QVERIFY(!cohorts.isEmpty());
    // Checked before the loop, which runs over the cohorts alone and would not notice surplus rows
    // in the table.
    QCOMPARE(shown.size(), cohorts.size());
    for (int i = 0; i < cohorts.size(); ++i) {
        const QJsonObject cohort = cohorts.at(i).toObject();
        QCOMPARE(shown.at(i).toObject().value(QStringLiteral("week")),
                 cohort.value(QStringLiteral("week")));
        QCOMPARE(shown.at(i).toObject().value(QStringLiteral("active")),
                 cohort.value(QStringLiteral("active")));
    }
}

void tst_DashboardBrowser::coreFunctionsPerVersion()
{
    QFETCH(QString, look);
    Look &seen = m_looks.at(look);
    int status = 0;
    const QJsonObject api
        = apiJson(seen, QStringLiteral("api/corefuncs?by=version&") + seen.days, &status);
    QCOMPARE(status, 200);
    const QJsonArray functions = api.value(QStringLiteral("functions")).toArray();
    QVERIFY(!functions.isEmpty());
    // A service that ignores by=version still answers 200, but its rows then have no version to
    // compare.
    if (!functions.first().toObject().contains(QStringLiteral("version")))
        QSKIP("/api/corefuncs does not split by version yet");
    const QJsonArray shown = seen.page.value(QStringLiteral("corefuncs")).toArray();
    QCOMPARE(shown.size(), functions.size());
    for (int i = 0; i < functions.size(); ++i) {
        const QJsonObject f = functions.at(i).toObject();
        QStringList expected;
        // The same six fields in the same order as PageState reads them from a row. A null is
        // expected as the word null, which is how the row's data attribute holds it; jsonText()
        // alone would give an empty string.
        for (const char *key :
             {"name", "version", "completed", "medianMs", "p95Ms", "completionRate"})
            expected << (f.value(QLatin1String(key)).isNull()
                             ? QStringLiteral("null")
                             : jsonText(f.value(QLatin1String(key))));
        QStringList row;
        for (const QJsonValue &value : shown.at(i).toArray())
            row << value.toString();
        QCOMPARE(row, expected);
    }
}

// One long walk in which each step starts from the state the last one left: the address, the
// browser's history and the log. Steps cannot be moved or left out without looking at those after
// them.
void tst_DashboardBrowser::filterLife()
{
    Browser &browser = *m_browser;
    // Without dates in its address the page opens on the last 30 days, and says so there.
    browser.navigate(m_url);
    browser.settle();
    // The days are counted in UTC and include both ends: with today at 2026-12-31, 29 days back is
    // 2026-12-02, which makes 30.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    QJsonObject state = browser.eval(QLatin1String(PageState)).toObject();
    QCOMPARE(state.value(QStringLiteral("to")).toString(), today.toString(Qt::ISODate));
    QCOMPARE(state.value(QStringLiteral("from")).toString(),
             today.addDays(-29).toString(Qt::ISODate));
    QVERIFY2(state.value(QStringLiteral("search"))
                 .toString()
                 .contains(QStringLiteral("from=%1&to=%2")
                               .arg(today.addDays(-29).toString(Qt::ISODate),
                                    today.toString(Qt::ISODate))),
             qPrintable(state.value(QStringLiteral("search")).toString()));

    // Applied: in the address, in the form and in every request.
    browser.navigate(m_url + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    // Sets the load above aside, whose requests carry no product and would fail the check of every
    // request below.
    browser.log();
    // Fills in the form and submits it as the button would: requestSubmit() fires the submit event
    // the page listens to, which submit() does not. Returns true once the address names the
    // product and the load has ended. The name is looked for as it stands, so use products that
    // need no escaping in an address.
    const auto apply = [&](const QString &product, const QString &from, const QString &to) {
        browser.eval(QStringLiteral("document.getElementById('product').value = %1;"
                                    " document.getElementById('from').value = %2;"
                                    " document.getElementById('to').value = %3;"
                                    " document.getElementById('filters').requestSubmit()")
                         .arg(quoted(product), quoted(from), quoted(to)));
        // "empty" counts as an end too, because the step with Viewer is meant to find nothing.
        return browser
            .wait(QStringLiteral("location.search.includes(%1)"
                                 " && ['ready', 'empty'].includes(document.body.dataset.state)")
                      .arg(quoted(QStringLiteral("product=") + product)))
            .toBool();
    };
    QVERIFY(apply(QStringLiteral("Editor"), QStringLiteral("2026-12-01"),
                  QStringLiteral("2026-12-31")));
    int status = 0;
    // Kept for the whole test, because going back later has to bring the same number back.
    const QJsonObject editor
        = apiJson(QStringLiteral("api/summary?product=Editor&") + SeedDays, &status);
    state = browser.eval(QLatin1String(PageState)).toObject();
    QCOMPARE(state.value(QStringLiteral("product")).toString(), QStringLiteral("Editor"));
    QCOMPARE(state.value(QStringLiteral("tiles"))
                 .toObject()
                 .value(QStringLiteral("total-events"))
                 .toString(),
             jsonText(editor.value(QStringLiteral("events"))));
    const QStringList requests = browser.apiRequests(QString());
    // Makes sure the loop has something to check: a page that had asked for next to nothing would
    // pass it without saying much.
    QVERIFY(requests.size() > 10);
    for (const QString &request : requests) {
        // Only the list of products and the look for any document at all are of every product.
        if (request.contains(QLatin1String("/api/products"))
            || request.endsWith(QLatin1String("/api/latest?limit=1")))
            continue;
        QVERIFY2(request.contains(QLatin1String("product=Editor")), qPrintable(request));
    }

    // A product without documents in the days stays the filter.
    QVERIFY(apply(QStringLiteral("Viewer"), QStringLiteral("2026-12-20"),
                  QStringLiteral("2026-12-20")));
    state = browser.eval(QLatin1String(PageState)).toObject();
    QCOMPARE(state.value(QStringLiteral("state")).toString(), QStringLiteral("empty"));
    QCOMPARE(state.value(QStringLiteral("product")).toString(), QStringLiteral("Viewer"));
    QCOMPARE(state.value(QStringLiteral("tiles"))
                 .toObject()
                 .value(QStringLiteral("total-events"))
                 .toString(),
             QStringLiteral("0"));
    // The note for a filter that finds nothing is not the one for an empty store, where
    // emptyStore() looks for "No documents yet".
    QVERIFY(state.value(QStringLiteral("empty")).toString().contains(QLatin1String("match")));
    // The log was last read while Editor was applied, so what is found here was asked for since
    // then.
    for (const QString &request : browser.apiRequests(QStringLiteral("summary")))
        QVERIFY2(request.contains(QLatin1String("product=Viewer")), qPrintable(request));

    // Back and forward bring the filters back, form and figures both.
    browser.eval(QStringLiteral("history.back()"));
    // Waits for the address and the state together, since the address alone does not tell whether
    // the figures have followed.
    QVERIFY(browser
                .wait(QStringLiteral("location.search.includes('product=Editor')"
                                     " && document.body.dataset.state === 'ready'"))
                .toBool());
    state = browser.eval(QLatin1String(PageState)).toObject();
    QCOMPARE(state.value(QStringLiteral("product")).toString(), QStringLiteral("Editor"));
    // The step with Viewer had set this to 2026-12-20, so the value shows that the form was
    // restored and not just the product.
    QCOMPARE(state.value(QStringLiteral("from")).toString(), QStringLiteral("2026-12-01"));
    QCOMPARE(state.value(QStringLiteral("tiles"))
                 .toObject()
                 .value(QStringLiteral("total-events"))
                 .toString(),
             jsonText(editor.value(QStringLiteral("events"))));
    browser.eval(QStringLiteral("history.forward()"));
    QVERIFY(browser
                .wait(QStringLiteral("location.search.includes('product=Viewer')"
                                     " && document.body.dataset.state === 'empty'"))
                .toBool());
    QCOMPARE(browser.eval(QStringLiteral("document.getElementById('product').value")).toString(),
             QStringLiteral("Viewer"));
    // Leaves Editor applied again, which the next step needs as its starting point.
    browser.eval(QStringLiteral("history.back()"));
    QVERIFY(browser
                .wait(QStringLiteral("location.search.includes('product=Editor')"
                                     " && document.body.dataset.state === 'ready'"))
                .toBool());

    // A change not applied is not used: the live tail keeps the applied product.
    browser.eval(QStringLiteral(
        "document.getElementById('product').value = 'Viewer';"
        " document.getElementById('product').dispatchEvent(new Event('change', {bubbles: true}))"));
    // Setting a value from a script fires no event, which is why the change event is sent by hand.
    // The page has to answer it with a note that the form differs from what is applied.
    QVERIFY(!browser.eval(QStringLiteral("document.getElementById('unapplied').hidden")).toBool());
    // Forgets the requests made before the change, so that the polls found below came after it.
    browser.log();
    QStringList polls;
    // Looks every 200 ms for up to 20 seconds and stops at the first batch holding a request of
    // the tail. Each look uses up the log, so polls holds that last batch only.
    for (QDeadlineTimer deadline(20000); polls.isEmpty() && !deadline.hasExpired();) {
        QTest::qWait(200);
        polls = browser.apiRequests(QStringLiteral("latest"));
    }
    QVERIFY(!polls.isEmpty());
    for (const QString &request : polls)
        QVERIFY2(request.contains(QLatin1String("product=Editor")), qPrintable(request));
    QVERIFY(browser.eval(QStringLiteral("location.search"))
                .toString()
                .contains(QLatin1String("product=Editor")));

    // All time is no dates at all, and says so in the address.
    browser.eval(QStringLiteral("document.getElementById('all-time').click()"));
    // Empty dates in the address differ from no dates: without them the page opens on the last 30
    // days, as the start of this test shows.
    QVERIFY(browser
                .wait(QStringLiteral("location.search.includes('from=&to=')"
                                     " && document.body.dataset.state === 'ready'"))
                .toBool());
    state = browser.eval(QLatin1String(PageState)).toObject();
    QCOMPARE(state.value(QStringLiteral("from")).toString(), QString());
    QCOMPARE(state.value(QStringLiteral("to")).toString(), QString());
    QVERIFY(browser.eval(QStringLiteral("document.getElementById('applied').textContent"))
                .toString()
                .contains(QLatin1String("all time")));
    // The tail's loop read the log last, so these are requests made since then, the ones for all
    // time among them.
    for (const QString &request : browser.apiRequests(QStringLiteral("daily")))
        QVERIFY2(!request.contains(QLatin1String("from=")), qPrintable(request));
}

void tst_DashboardBrowser::zoneFromTheAddress()
{
    // A zone named in the address is chosen, used by every request and
    // written in the tail's times; one the service refuses is said once.
    Browser &browser = *m_browser;
    // The slash is written plainly here, as a person would type it. The page has to encode it in
    // its own requests, where the check below looks for %2F.
    browser.navigate(m_url + QStringLiteral("?tz=America/New_York&") + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    QCOMPARE(browser.eval(QStringLiteral("document.getElementById('tz').value")).toString(),
             QStringLiteral("America/New_York"));
    QVERIFY(browser.eval(QStringLiteral("document.getElementById('tail-received').textContent"))
                .toString()
                .contains(QLatin1String("America/New_York")));
    const QStringList requests = browser.apiRequests(QStringLiteral("daily"));
    QVERIFY(!requests.isEmpty());
    for (const QString &request : requests)
        QVERIFY2(request.contains(QLatin1String("tz=America%2FNew_York")), qPrintable(request));

    browser.navigate(m_url + QStringLiteral("?tz=Nowhere/Atlantis&") + SeedDays);
    browser.settle();
    const QString status
        = browser.eval(QStringLiteral("document.getElementById('status').textContent")).toString();
    // Either word will do, as the message may come from the page's wording or name the parameter.
    QVERIFY2(status.contains(QLatin1String("zone")) || status.contains(QLatin1String("tz")),
             qPrintable(status));
    // Several messages in one status would be parted by "; ", so its absence is the measure of
    // having said it once.
    QVERIFY2(!status.contains(QLatin1String("; ")), qPrintable(status));
}

// Submits the filter five times in a row without waiting. Each submit has to replace the poller of
// the one before, which shows as the number of requests for the tail in a fixed time.
void tst_DashboardBrowser::onePollerAfterApplies()
{
    Browser &browser = *m_browser;
    browser.log(); // what earlier tests left
    browser.navigate(m_url + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    browser.eval(QStringLiteral(
        "for (let i = 0; i < 5; ++i) document.getElementById('filters').requestSubmit()"));
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    // Any message fails here. The call also empties the log, so the count below begins after the
    // page has settled.
    for (const QJsonValue &value : browser.log().value(QStringLiteral("console")).toArray())
        QFAIL(qPrintable(value.toString()));
    // One poller asks every 2 s, at most four times in 6 s however slow the
    // machine; five would ask about fifteen times.
    QTest::qWait(6000);
    const QJsonObject log = browser.log();
    // Counted by hand and not with apiRequests(), which would use up the log, while the console
    // messages from the same stretch are needed at the end.
    int polls = 0;
    for (const QJsonValue &request : log.value(QStringLiteral("requests")).toArray())
        polls += request.toString().contains(QLatin1String("/api/latest")) ? 1 : 0;
    // The lower bound matters as well: a tail that had stopped altogether would otherwise pass.
    QVERIFY2(polls >= 1 && polls <= 4, qPrintable(QString::number(polls)));
    // The requests the later Applies aborted are no errors.
    for (const QJsonValue &value : log.value(QStringLiteral("console")).toArray())
        QFAIL(qPrintable(value.toString()));
}

// Opens the panel twice, by a real mouse click on a bar and by the button in the table, and
// compares what it draws with the API each time.
void tst_DashboardBrowser::drillDown()
{
    Browser &browser = *m_browser;
    // The store whose events carry labels.
    const Look &look = m_looks.at(QStringLiteral("installations and runs"));
    browser.navigate(look.url + QLatin1Char('?') + look.days);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    // A click on the bar of a category.
    const QJsonObject point = browser
                                  .eval(QStringLiteral(R"((() => {
      const canvas = document.getElementById('chart-categories');
      canvas.scrollIntoView({block: 'center'});
      const chart = Chart.getChart(canvas);
      const bar = chart.getDatasetMeta(0).data[chart.data.labels.indexOf('Export')];
      const box = canvas.getBoundingClientRect();
      return {x: box.left + (bar.x + bar.base) / 2, y: box.top + bar.y};
    })())"))
                                  .toObject();
    // The click goes to a point in the window, so the canvas was scrolled into view before it was
    // measured. Half way between the bar's base and its end is inside it: with a base at 80 and an
    // end at 280, that is 180 from the canvas's left edge.
    browser.send({{QStringLiteral("do"), QStringLiteral("click")},
                  {QStringLiteral("x"), point.value(QStringLiteral("x"))},
                  {QStringLiteral("y"), point.value(QStringLiteral("y"))}});
    QVERIFY(
        browser
            .wait(QStringLiteral("!document.getElementById('drill').hidden"
                                 " && document.getElementById('drill').dataset.state === 'ready'"))
            .toBool());
    QCOMPARE(browser.eval(QStringLiteral("document.getElementById('drill-title').textContent"))
                 .toString(),
             QStringLiteral("Category Export"));
    // Compares the panel's trend with the daily answer for the same query. It asks the API through
    // the page, which is still on this look's dashboard, and reads the page afresh, as the panel
    // was not open when the look was kept.
    const auto compareTrend = [&](const QString &query) {
        int status = 0;
        const QJsonArray days
            = apiJson(QStringLiteral("api/daily?") + query + QLatin1Char('&') + look.days, &status)
                  .value(QStringLiteral("days"))
                  .toArray();
        QCOMPARE(status, 200);
        QVERIFY(!days.isEmpty());
        const QJsonObject trend = browser.eval(QLatin1String(PageState))
                                      .toObject()
                                      .value(QStringLiteral("charts"))
                                      .toObject()
                                      .value(QStringLiteral("chart-trend"))
                                      .toObject();
        QVERIFY(trend.value(QStringLiteral("drawn")).toBool());
        QJsonArray labels, events, users;
        for (const QJsonValue &day : days) {
            labels.append(day.toObject().value(QStringLiteral("day")));
            events.append(day.toObject().value(QStringLiteral("events")));
            users.append(day.toObject().value(QStringLiteral("users")));
        }
        QCOMPARE(trend.value(QStringLiteral("labels")).toArray(), labels);
        const QJsonObject values = trend.value(QStringLiteral("values")).toObject();
        QCOMPARE(values.value(QStringLiteral("events")).toArray(), events);
        // The field is called users in the API and installations in the drawing.
        QCOMPARE(values.value(QStringLiteral("installations")).toArray(), users);
    };
    compareTrend(QStringLiteral("category=Export"));
    // A failed check inside the lambda returns from the lambda only, so the test has to look for
    // it here and stop by itself.
    if (QTest::currentTestFailed())
        return;

    // The same from the keyboard's way in: the button in the actions' table.
    browser.eval(QStringLiteral("[...document.querySelectorAll('#chart-actions-numbers button')]"
                                ".find((b) => b.textContent === 'Export / Save').click()"));
    // The panel is open and ready from the click before, so the new title is what tells that this
    // load is the second one.
    QVERIFY(
        browser
            .wait(QStringLiteral("document.getElementById('drill-title').textContent"
                                 " === 'Action Export / Save'"
                                 " && document.getElementById('drill').dataset.state === 'ready'"))
            .toBool());
    compareTrend(QStringLiteral("category=Export&action=Save"));
    if (QTest::currentTestFailed())
        return;
    const QString screenshot = QStringLiteral(QRA_DASHBOARD_SCREENSHOT_DIR "/dashboard-drill.png");
    // Sent directly, without the size check in screenshot(): the picture is for people to look at
    // and does not decide the test.
    browser.send({{QStringLiteral("do"), QStringLiteral("screenshot")},
                  {QStringLiteral("path"), screenshot}});

    int status = 0;
    const QJsonObject api
        = apiJson(QStringLiteral("api/labels?category=Export&action=Save&") + look.days, &status);
    if (status == 404)
        QSKIP("/api/labels answers 404: this service does not have it yet");
    QCOMPARE(status, 200);
    const QJsonObject chart = browser.eval(QLatin1String(PageState))
                                  .toObject()
                                  .value(QStringLiteral("charts"))
                                  .toObject()
                                  .value(QStringLiteral("chart-labels"))
                                  .toObject();
    QVERIFY(chart.value(QStringLiteral("drawn")).toBool());
    QVERIFY(!api.value(QStringLiteral("labels")).toArray().isEmpty());
    QJsonArray labels, events;
    // Events without a label are expected as "(none)", like the other unnamed things in the
    // charts.
    for (const QJsonValue &row : api.value(QStringLiteral("labels")).toArray()) {
        labels.append(named(row.toObject().value(QStringLiteral("label"))));
        events.append(row.toObject().value(QStringLiteral("events")));
    }
    QCOMPARE(chart.value(QStringLiteral("labels")).toArray(), labels);
    QCOMPARE(
        chart.value(QStringLiteral("values")).toObject().value(QStringLiteral("events")).toArray(),
        events);
}

// The first column is the id of the figure whose link is used, the second the key of the list in
// the JSON answer that the CSV has to match.
void tst_DashboardBrowser::csvDownload_data()
{
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QString>("list");
    QTest::newRow("events per day") << "fig-daily"
                                    << "days";
    QTest::newRow("active installations") << "fig-active"
                                          << "days";
    QTest::newRow("categories") << "fig-categories"
                                << "categories";
    QTest::newRow("core functions per version") << "fig-corefuncs-versions"
                                                << "functions";
}

// Clicks a figure's CSV link, reads the file Chromium saved, and checks it cell by cell against
// the JSON from the same address without its format.
void tst_DashboardBrowser::csvDownload()
{
    QFETCH(QString, figure);
    QFETCH(QString, list);
    Browser &browser = *m_browser;
    // Rows after the first find the page in place and reuse it. Comparing the query is enough to
    // leave the other look's page, because its days differ.
    if (browser.eval(QStringLiteral("location.search")).toString() != QLatin1Char('?') + SeedDays) {
        browser.navigate(m_url + QLatin1Char('?') + SeedDays);
        QCOMPARE(browser.settle(), QStringLiteral("ready"));
    }
    // The href property gives the full address, even where the attribute in the page is relative.
    const QString href
        = browser.eval(QStringLiteral("document.querySelector('#%1 a.csv').href").arg(figure))
              .toString();
    QVERIFY2(href.contains(QLatin1String("format=csv")), qPrintable(href));
    // Asked for once before the click, so that a service without this endpoint or without CSV is
    // skipped at once and does not wait out the download's time limit.
    const QJsonObject answer = browser.fetch(href);
    if (answer.value(QStringLiteral("status")).toInt() == 404)
        QSKIP(qPrintable(
            QStringLiteral("%1 answers 404: this service does not have it yet").arg(href)));
    if (!answer.value(QStringLiteral("type")).toString().startsWith(QLatin1String("text/csv")))
        QSKIP(qPrintable(QStringLiteral("%1 does not answer CSV yet").arg(href)));

    // A folder of its own for every row, so that the one file found in it belongs to this
    // download.
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());
    browser.send({{QStringLiteral("do"), QStringLiteral("downloads")},
                  {QStringLiteral("path"), downloads.path()}});
    browser.eval(QStringLiteral("document.querySelector('#%1 a.csv').click()").arg(figure));
    const QDir folder(downloads.path());
    // Chromium gives an unfinished download the ending .crdownload, so a name ending in .csv means
    // that the file is complete.
    QTRY_VERIFY_WITH_TIMEOUT(folder.entryList({QStringLiteral("*.csv")}, QDir::Files).size() == 1,
                             20000);
    QFile file(folder.filePath(folder.entryList({QStringLiteral("*.csv")}, QDir::Files).first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QVector<QStringList> rows = parseCsv(QString::fromUtf8(file.readAll()));

    int status = 0;
    QString jsonTarget = href;
    // Covers both places the parameter can stand: daily?from=2026-12-01&format=csv loses its end,
    // daily?format=csv&from=2026-12-01 its start. What is left has to be a valid query either way.
    jsonTarget.remove(QStringLiteral("&format=csv")).remove(QStringLiteral("format=csv&"));
    const QJsonArray json = apiJson(jsonTarget, &status).value(list).toArray();
    QCOMPARE(status, 200);
    QVERIFY(!json.isEmpty());
    QVERIFY(!rows.isEmpty());
    const QStringList header = rows.first();
    // The first row is the header and does not count as a record.
    QCOMPARE(rows.size() - 1, json.size());
    QStringList keys = json.first().toObject().keys();
    QStringList sortedHeader = header;
    sortedHeader.sort();
    keys.sort();
    // Sorted on both sides, as QJsonObject gives its keys in alphabetical order while the CSV has
    // an order of its own.
    QCOMPARE(sortedHeader, keys);
    for (int i = 0; i < json.size(); ++i) {
        const QJsonObject row = json.at(i).toObject();
        for (int c = 0; c < header.size(); ++c) {
            // A row shorter than the header gives an empty cell here, which a string or a number
            // other than 0 then shows up.
            const QString cell = rows.at(i + 1).value(c);
            const QJsonValue value = row.value(header.at(c));
            // Numbers are compared by value, since 2 and 2.0 are the same number in different
            // words. Everything else has to match as text, with null as an empty cell.
            if (value.isDouble())
                QVERIFY2(qAbs(cell.toDouble() - value.toDouble()) < 1e-9,
                         qPrintable(header.at(c) + QStringLiteral(": ") + cell));
            else
                QCOMPARE(cell, jsonText(value));
        }
    }
}

void tst_DashboardBrowser::everyLabelShown()
{
    // Twelve versions and full top lists: at the lists' old fixed height,
    // every other label was left out.
    {
        QSqlDatabase db
            = QraStore(storeUrl(QStringLiteral("many.db"))).open(QStringLiteral("many"));
        QString error;
        QVERIFY2(QraStore::prepareSchema(db, &error), qPrintable(error));
        QSqlQuery insert(db);
        QVERIFY(insert.prepare(QStringLiteral(
            "INSERT INTO documents (received_ms, first_attempt_ms, product, product_version,"
            " category, action, event_type, pid, installation_id, raw)"
            " VALUES (?, ?, 'Editor', ?, ?, 'Open', 'event', ?, ?, '{}')")));
        // Twelve documents a minute apart, the last one 11 minutes after the first. Each has its
        // own version, category, process and installation, so each adds one entry to every list.
        for (int i = 0; i < 12; ++i) {
            insert.addBindValue(SeedDay0Ms + i * 60000);
            insert.addBindValue(SeedDay0Ms + i * 60000);
            insert.addBindValue(QStringLiteral("1.%1").arg(i));
            insert.addBindValue(QStringLiteral("Category %1").arg(i));
            insert.addBindValue(QStringLiteral("p%1").arg(i));
            insert.addBindValue(QStringLiteral("inst-%1").arg(i));
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("many"));
    QraDashboard::Options options;
    options.store = storeUrl(QStringLiteral("many.db"));
    options.webRoot = QraDashboard::defaultWebRoot();
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    m_dashboardUrls << dashboard.url();
    Browser &browser = *m_browser;
    browser.navigate(dashboard.url() + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    // The versions figure waits for the list of products, so it can still be loading when the page
    // as a whole is ready.
    QVERIFY(browser
                .wait(QStringLiteral(
                    "document.getElementById('fig-versions').dataset.state === 'ready'"))
                .toBool());
    const QJsonObject charts = browser.eval(QLatin1String(PageState))
                                   .toObject()
                                   .value(QStringLiteral("charts"))
                                   .toObject();
    // All twelve versions are expected, as that list allows more than twelve. The other two stop
    // at ten of the twelve entries seeded.
    const struct
    {
        const char *id;
        int rows;
    } lists[] = {{"chart-versions", 12}, {"chart-categories", 10}, {"chart-actions", 10}};
    for (const auto &list : lists) {
        const QJsonObject chart = charts.value(QLatin1String(list.id)).toObject();
        QCOMPARE(chart.value(QStringLiteral("labels")).toArray().size(), list.rows);
        // Labels are what the page was given, ticks are what the axis shows; both have to have the
        // full count.
        QVERIFY2(chart.value(QStringLiteral("ticks")).toInt() == list.rows, list.id);
    }
    // Leaves the page before this function's dashboard is destroyed. The open page would otherwise
    // go on polling a service that is gone and fill the log with errors.
    browser.navigate(QStringLiteral("about:blank"));
}

// Loads the page in a window 390 wide, as on a phone, and checks that it does not become wider
// than that even with all its tables open.
void tst_DashboardBrowser::phoneWidth()
{
    Browser &browser = *m_browser;
    browser.send({{QStringLiteral("do"), QStringLiteral("viewport")},
                  {QStringLiteral("width"), 390},
                  {QStringLiteral("height"), 844},
                  {QStringLiteral("mobile"), true}});
    browser.navigate(m_url + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    // Open every table too: they scroll inside their own box, not the page.
    browser.eval(
        QStringLiteral("document.querySelectorAll('details').forEach((d) => { d.open = true; })"));
    // Measures the page and also names up to five elements that cross the right edge, which is
    // what the failure message prints. Elements inside a .scroll box are left out because they
    // scroll there, and one pixel is allowed for fractions.
    const QJsonObject width
        = browser
              .eval(QStringLiteral(
                  "({page: document.documentElement.scrollWidth, view: window.innerWidth,"
                  " wide: [...document.querySelectorAll('body *')].filter((e) =>"
                  " e.getBoundingClientRect().right > window.innerWidth + 1"
                  " && !e.closest('.scroll')).map((e) => e.tagName + '#' + e.id + '.' + "
                  "e.className).slice(0, 5)})"))
              .toObject();
    browser.eval(
        QStringLiteral("document.querySelectorAll('details').forEach((d) => { d.open = false; })"));
    browser.send({{QStringLiteral("do"), QStringLiteral("screenshot")},
                  {QStringLiteral("path"),
                   QStringLiteral(QRA_DASHBOARD_SCREENSHOT_DIR "/dashboard-phone.png")},
                  {QStringLiteral("whole"), false}});
    // The window is set back before the checks: a failing one returns at once and would leave the
    // following tests at a phone's width.
    browser.send({{QStringLiteral("do"), QStringLiteral("viewport")},
                  {QStringLiteral("width"), 1400},
                  {QStringLiteral("height"), 1000}});
    // Confirms that the narrow window really took effect before the page is measured against it.
    QCOMPARE(width.value(QStringLiteral("view")).toInt(), 390);
    QVERIFY2(width.value(QStringLiteral("page")).toInt() <= 390,
             QJsonDocument(width).toJson(QJsonDocument::Compact).constData());
}

// Loads the page with scripts turned off and looks for the text that says so. settle() would be of
// no use, as the states it waits for are the outcome of loading data by script.
void tst_DashboardBrowser::withoutScripts()
{
    Browser &browser = *m_browser;
    browser.send(
        {{QStringLiteral("do"), QStringLiteral("scripts")}, {QStringLiteral("on"), false}});
    browser.navigate(m_url);
    // Kept and checked after scripts are on again, so that a failure does not leave them off for
    // the tests that follow.
    const bool said = browser
                          .wait(QStringLiteral(
                              "document.readyState === 'complete'"
                              " && document.body.innerText.includes('JavaScript, which is off')"))
                          .toBool();
    browser.send({{QStringLiteral("do"), QStringLiteral("scripts")}, {QStringLiteral("on"), true}});
    QVERIFY(said);
}

// First a store that has its tables but no rows, then one document written to it while the page is
// open.
void tst_DashboardBrowser::emptyStore()
{
    {
        QSqlDatabase db
            = QraStore(storeUrl(QStringLiteral("empty.db"))).open(QStringLiteral("empty"));
        QString error;
        QVERIFY2(QraStore::prepareSchema(db, &error), qPrintable(error));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("empty"));
    QraDashboard::Options options;
    options.store = storeUrl(QStringLiteral("empty.db"));
    options.webRoot = QraDashboard::defaultWebRoot();
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    m_dashboardUrls << dashboard.url();

    Browser &browser = *m_browser;
    // Opened without dates on purpose: the document added below is from this moment and has to
    // fall within the default last 30 days.
    browser.navigate(dashboard.url());
    QCOMPARE(browser.settle(), QStringLiteral("empty"));
    QJsonObject state = browser.eval(QLatin1String(PageState)).toObject();
    QVERIFY2(
        state.value(QStringLiteral("empty")).toString().contains(QLatin1String("No documents yet")),
        qPrintable(state.value(QStringLiteral("empty")).toString()));
    // An empty store is not an error, so the status line has to stay blank.
    QCOMPARE(state.value(QStringLiteral("status")).toString(), QString());

    // The first document arrives: the page shows it without a reload.
    {
        // The name empty can be used again because the first connection was removed above.
        QSqlDatabase db = QraStore(options.store).open(QStringLiteral("empty"));
        QSqlQuery insert(db);
        QVERIFY(insert.prepare(QStringLiteral(
            "INSERT INTO documents (received_ms, first_attempt_ms, product, category, action,"
            " event_type, pid, raw) VALUES (?, ?, 'Editor', 'Launch', 'Start', 'event', 'p1', "
            "'{}')")));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        insert.addBindValue(now);
        insert.addBindValue(now);
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("empty"));
    // Nothing navigates in between, so the page has to find the document by asking again on its
    // own.
    QVERIFY(browser.wait(QStringLiteral("document.body.dataset.state === 'ready'"), 30).toBool());
    QCOMPARE(browser.eval(QStringLiteral("document.getElementById('total-events').dataset.value"))
                 .toString(),
             QStringLiteral("1"));
    // As in everyLabelShown(), the page has to be gone before the dashboard is.
    browser.navigate(QStringLiteral("about:blank"));
}

void tst_DashboardBrowser::retryAfterFailedFirstLoad()
{
    // The store's folder is not there yet: every answer is 503.
    QraDashboard::Options options;
    // SQLite creates a missing file but not a missing folder, so the store cannot come into being
    // by being opened.
    options.store = storeUrl(QStringLiteral("later/store.db"));
    options.webRoot = QraDashboard::defaultWebRoot();
    QraDashboard dashboard(options);
    // The service has to start without its store; the failure belongs in its answers and not in
    // start().
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    m_dashboardUrls << dashboard.url();
    Browser &browser = *m_browser;
    browser.navigate(dashboard.url() + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("error"));
    QVERIFY(browser.eval(QStringLiteral("document.getElementById('status').textContent"))
                .toString()
                .contains(QLatin1String("trying again")));

    // The store comes back whole, in one rename.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("prepare")));
    {
        // Seeded under another name, so that the service does not meet a store with only some of
        // its documents.
        QSqlDatabase db
            = QraStore(storeUrl(QStringLiteral("prepare/store.db"))).open(QStringLiteral("later"));
        QString error;
        QVERIFY2(seedDashboardStore(db, &error), qPrintable(error));
    }
    // Closes the file before its folder is moved.
    QSqlDatabase::removeDatabase(QStringLiteral("later"));
    QVERIFY(QDir(m_dir.path()).rename(QStringLiteral("prepare"), QStringLiteral("later")));
    // The page is not reloaded: its own retry has to find the store. Seventeen documents
    // afterwards show that it read the complete one.
    QVERIFY(browser.wait(QStringLiteral("document.body.dataset.state === 'ready'"), 60).toBool());
    QCOMPARE(browser.eval(QStringLiteral("document.getElementById('total-events').dataset.value"))
                 .toString(),
             QStringLiteral("17"));
    QCOMPARE(
        browser.eval(QStringLiteral("document.getElementById('status').textContent")).toString(),
        QString());
    browser.navigate(QStringLiteral("about:blank"));
}

// The line under the filter: absent without a warehouse; with one, what
// waits and how old, then that all is shipped, as the service says it.
void tst_DashboardBrowser::warehouseLag()
{
    Browser &browser = *m_browser;
    browser.navigate(m_url + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    // This dashboard was started without a warehouseStatus, so the page has nothing to tell and
    // hides the line.
    QVERIFY(browser.eval(QStringLiteral("document.getElementById('warehouse').hidden")).toBool());

    // Atomic, because the test changes the number while the running service may be reading it, and
    // shared, because the callback keeps its own copy of the pointer.
    auto pending = std::make_shared<std::atomic<qint64>>(1234);
    QraDashboard::Options options;
    options.store = storeUrl(QStringLiteral("store.db"));
    options.webRoot = QraDashboard::defaultWebRoot();
    options.warehouseStatus = [pending] {
        QraServiceStatus::Warehouse warehouse;
        warehouse.rowsPending = *pending;
        // 125000 ms is 2 minutes and 5 seconds, which the page is expected to show as "2 min". The
        // age and the error disappear together with the last pending row, so setting the number to
        // 0 changes the whole status.
        warehouse.oldestPendingAgeMs = *pending > 0 ? 125000 : 0;
        warehouse.lastShippedAtMs = 1797900000000;
        warehouse.lastError = *pending > 0 ? QStringLiteral("shard 2: timed out") : QString();
        return warehouse;
    };
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    m_dashboardUrls << dashboard.url();
    browser.navigate(dashboard.url() + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    // The element as a piece of script, to be completed below with the property that is needed.
    const QString line = QStringLiteral("document.getElementById('warehouse')");
    // The line is not part of what settle() waits for, so it gets a wait of its own.
    QVERIFY(browser.wait(QStringLiteral("!%1.hidden").arg(line), 20).toBool());
    const QString text = browser.eval(line + QStringLiteral(".textContent")).toString();
    for (const char *part :
         {"1,234 documents not shipped yet", "the oldest 2 min old", "failing: shard 2: timed out"})
        QVERIFY2(text.contains(QLatin1String(part)), qPrintable(text));
    QCOMPARE(browser.eval(line + QStringLiteral(".dataset.state")).toString(),
             QStringLiteral("failing"));
    *pending = 0;
    // The page picks the change up by polling, without a new load.
    QVERIFY(browser.wait(QStringLiteral("%1.dataset.state === 'shipped'").arg(line), 20).toBool());
    QVERIFY(browser.eval(line + QStringLiteral(".textContent"))
                .toString()
                .startsWith(QLatin1String("Warehouse: every document shipped")));
}

// Writes straight into the store a running dashboard is serving, and expects the page to show the
// new document as the first row of its tail without a reload.
void tst_DashboardBrowser::liveTail()
{
    Browser &browser = *m_browser;
    browser.navigate(m_url + QLatin1Char('?') + SeedDays);
    QCOMPARE(browser.settle(), QStringLiteral("ready"));
    QString newId;
    {
        QSqlDatabase db
            = QraStore(storeUrl(QStringLiteral("store.db"))).open(QStringLiteral("tail"));
        QSqlQuery insert(db);
        QVERIFY(insert.exec(QStringLiteral(
            "INSERT INTO documents (received_ms, first_attempt_ms, product, category, action,"
            " event_type, pid, raw) VALUES (1797900000000, 1797900000000, 'Editor', 'Export',"
            " 'Tail', 'event', 'p1', '{}')")));
        // Taken as text because the row's data-id is text and === in the script does not convert.
        // It has to be read before the query goes out of scope.
        newId = insert.lastInsertId().toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tail"));
    QVERIFY(!newId.isEmpty());
    QVERIFY(
        browser
            .wait(QStringLiteral("(() => { const row = document.querySelector('#tail tbody tr');"
                                 " return row && row.dataset.id === %1; })()")
                      .arg(quoted(newId)),
                  20)
            .toBool());
}

void tst_DashboardBrowser::requestsStayLocal()
{
    // A last read, to move what is still in the log into the collected lists.
    m_browser->log();
    // Shows that the list was really filled, and that the chart library comes from the dashboard
    // itself.
    QVERIFY(m_browser->seenRequests.contains(m_url + QStringLiteral("vendor/chart.umd.js")));
    for (const QString &request : qAsConst(m_browser->seenRequests)) {
        // An address is accepted if it begins with that of a dashboard the tests started. The two
        // exceptions below do not use the network at all.
        const bool ours = std::any_of(m_dashboardUrls.cbegin(), m_dashboardUrls.cend(),
                                      [&](const QString &url) { return request.startsWith(url); });
        QVERIFY2(ours || request.startsWith(QLatin1String("data:"))
                     || request == QLatin1String("about:blank"),
                 qPrintable(request));
    }
    // Chromium's own background requests ended at the refusing loopback
    // proxy; the page's never went there.
    for (const QString &hit : qAsConst(m_browser->proxyHits)) {
        qInfo("Chromium's background request, kept on this machine: %s", qPrintable(hit));
        // A hit that names the port of one of the looks' dashboards would mean that a request of
        // the page had gone through the proxy.
        for (const auto &look : m_looks)
            QVERIFY(!hit.contains(QStringLiteral(":%1").arg(look.second.dashboard->port())));
    }
}

// The browser ends first, so that no page is left asking when the dashboards stop. If
// initTestCase() skipped early there is nothing to end, and both calls do nothing.
void tst_DashboardBrowser::cleanupTestCase()
{
    m_browser.reset();
    m_looks.clear();
}

// A QCoreApplication is enough and needs no display, as all drawing takes place in headless
// Chromium. The .moc file has to be included below because the Q_OBJECT class is defined in this
// .cpp file.
QTEST_GUILESS_MAIN(tst_DashboardBrowser)
#include "tst_dashboardbrowser.moc"
