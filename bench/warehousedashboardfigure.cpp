// 11. The dashboard's endpoints over many documents (10^7 unless
// --scale-documents says otherwise) on a ClickHouse cluster of two shards
// of two replicas, against the same API over the same documents in
// PostgreSQL, side by side: a comparison, with no target. Both engines
// make the documents themselves from one formula of the row number (one
// installation's documents all on one shard), so that seeding takes minutes,
// not the hours of sending them. Each endpoint's answer, all time, is
// asked twice on each side and the second, warm, time printed; the two
// answers must be the same.
#include "chcluster.h"
#include "dashboardapi.h"
#include "figures.h"
#include "measure.h"
#include "pgcluster.h"
#include "qraclickhouseclient.h"
#include "qrastore.h"
#include "qrawarehouse.h"
#include "qrawarehouserows.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QThread>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cstdio>

namespace {

// Seeds both engines with the same generated documents, then times the dashboard endpoints, all
// but latest, on each and reports one row an endpoint. A single text builder writes the SELECT
// list for either dialect, so the two data sets agree as long as both seedings derive i, h, k and
// d alike. Seeding ends only when the replicas of a shard hold equal counts, and no answer is
// timed before that. A failed setup or insert throws Measure::Failure, while a differing answer
// only marks its row as not met.
const char Database[] = "scale";
// Exactly a midnight: 1793491200000 / 86400000 is 20758 with no remainder, and the day column in
// ClickHouse counts on from that number.
constexpr qint64 Day0Ms = 1793491200000; // 2026-11-01 00:00 UTC
constexpr int Days = 60;

enum class Dialect { PostgreSQL, ClickHouse };

// The columns of a document made from its number i, with h = i / 2 (a start
// and its end share an installation), k its installation and d its day.
QByteArray documentColumns(Dialect dialect)
{
    const bool ch = dialect == Dialect::ClickHouse;
    // Arrays count from 1 in both engines, hence the + 1: with k % 3 = 0 the first item is taken.
    const auto pick = [ch](const char *items, const QByteArray &index) -> QByteArray {
        if (ch)
            return "arrayElement([" + QByteArray(items) + "], " + index + " + 1)";
        return "(ARRAY[" + QByteArray(items) + "])[" + index + " + 1]";
    };
    const auto text = [ch](const char *prefix, const QByteArray &value) -> QByteArray {
        if (ch)
            return "concat('" + QByteArray(prefix) + "', toString(" + value + "))";
        return "'" + QByteArray(prefix) + "' || (" + value + ")";
    };
    // In ClickHouse / gives a floating-point result even for integers, so intDiv is needed;
    // between integers PostgreSQL's / already truncates.
    const QByteArray divided = ch ? "intDiv(d, 20)" : "(d / 20)";
    // True for the core function documents: every tenth h, less the end of every thirtieth. So h =
    // 10 gives a start (i = 20) and an end (i = 21), while h = 30 gives a start (i = 60) with no
    // end, its i = 61 becoming an ordinary Export / Save event.
    const QByteArray mark = "(h % 10 = 0 AND NOT (i % 2 = 1 AND h % 30 = 0))";
    // An end comes 1000 to 7999 ms after its start: i = 21 is 1021 ms later than i = 20. The
    // largest offset in a day, 85999999 + 7999 ms, stays below 86400000 even with the 50 ms added
    // for received_ms, so no document leaves its day d.
    const QByteArray time = QByteArray::number(Day0Ms)
        + " + d * 86400000 + (h * 7919) % 86000000 + (i % 2) * (1000 + i % 7000)";
    const QByteArray run
        = ch ? "concat('run-', toString(k), '-', toString(d))" : "'run-' || k || '-' || d";
    // The values match InsertedColumns by position alone: a column added there needs its value at
    // the same place here.
    return text("k-", "i") + ", " + time + " + 50, " + time + ", "
        + pick("'Writer', 'Sheet', 'Slides'", "k % 3") + ", "
        + pick("'3.0', '3.1', '3.2'", "(k + " + divided + ") % 3") + ", CASE WHEN " + mark
        + " THEN 'BigdataBasic' ELSE "
        + pick("'Launch', 'Export', 'Edit', 'View', 'Share'", "i % 5") + " END, CASE WHEN " + mark
        + " THEN (CASE WHEN i % 2 = 0 THEN 'CoreFuncStart' ELSE 'CoreFuncEnd' END) ELSE "
        + pick("'Start', 'Save', 'Open', 'Close', 'Undo', 'Redo', 'Print', 'Send', 'Zoom', 'Find'",
               "i % 10")
        + " END, CASE WHEN " + mark + " THEN 'CoreFuncEvent' ELSE 'event' END, CASE WHEN " + mark
        + " THEN '[]' WHEN i % 2 = 0 THEN '[\"menu\"]' ELSE '[\"pdf\",\"a4\"]' END,"
          " CASE WHEN h % 50 = 0 THEN 1 ELSE 0 END, CASE WHEN k % 3 = 0 THEN '' ELSE "
        + text("acct-", "k % 20000")
        + " END, CASE WHEN h % 40 = 0 THEN 'install' WHEN h % 40 = 1 THEN 'update'"
          " WHEN h % 40 = 2 THEN 'icon' ELSE NULL END, CASE WHEN k % 2 = 0 THEN 'PC' ELSE"
          " 'MacBookPro' END, 'M', CASE WHEN "
        + mark + " THEN " + pick("'convert', 'print', 'export'", "h % 3") + " ELSE NULL END, "
        + text("inst-", "k") + ", " + run + ", '{}'";
}

// The ClickHouse seeding adds day after raw, on top of these.
const char InsertedColumns[]
    = "idempotency_key, received_ms, first_attempt_ms, product, product_version, category,"
      " action, event_type, labels, is_new, pid, entry, brand, model, core_func_name,"
      " installation_id, run_id, raw";

void seedPostgres(const QString &location, qint64 documents)
{
    const QString name = QStringLiteral("bench-scale-seed");
    QString error;
    {
        // The block destroys the handle and the query before removeDatabase(), which needs the
        // connection to be out of use.
        QSqlDatabase db = QraStore(location).open(name);
        if (!db.isOpen() || !QraStore::prepareSchema(db, &error))
            throw Measure::Failure(QStringLiteral("PostgreSQL: ") + error);
        QSqlQuery query(db);
        // The bigint bounds keep i, h, k and d 64 bits wide, since 59 * 86400000 is past the
        // 32-bit range. As 31 and 100000 share no factor, 100000 successive values of h visit each
        // installation once. The next round meets it 40 days on, modulo 60, so over three rounds
        // it is seen on three days 20 apart, and d / 20 gives it another version on each.
        const QByteArray sql = "INSERT INTO documents (" + QByteArray(InsertedColumns) + ") SELECT "
            + documentColumns(Dialect::PostgreSQL)
            + " FROM (SELECT i, i / 2 AS h, (i / 2 * 31) % 100000 AS k, (i / 2) % "
            + QByteArray::number(Days) + " AS d FROM generate_series(1::bigint, "
            + QByteArray::number(documents) + "::bigint) AS g(i)) AS s";
        // ANALYZE gives the planner statistics of the rows just loaded, so that the timings do not
        // depend on when autovacuum gets to them.
        if (!query.exec(QString::fromUtf8(sql)) || !query.exec(QStringLiteral("ANALYZE documents")))
            throw Measure::Failure(QStringLiteral("PostgreSQL: ") + query.lastError().text());
    }
    QSqlDatabase::removeDatabase(name);
}

void seedClickHouse(ChCluster &cluster, qint64 documents)
{
    const QByteArray db(Database);
    QString error;
    // Servers are numbered shard by shard: with two replicas, 0 and 1 belong to shard 0, and 2 and
    // 3 to shard 1.
    for (int server = 0; server < ChCluster::Servers; ++server) {
        for (const QByteArray &sql : QVector<QByteArray> {
                 "CREATE DATABASE IF NOT EXISTS " + db,
                 QraWarehouseRows::localTableDdl(QLatin1String(Database),
                                                 server / ChCluster::Replicas),
                 QraWarehouseRows::distributedTableDdl(QLatin1String(Database),
                                                       QLatin1String(ChCluster::ClusterName))}) {
            // Only a null answer counts as a failure; an empty one passes.
            if (cluster.query(server, sql, &error).isNull())
                throw Measure::Failure(QStringLiteral("ClickHouse: ") + error);
        }
    }
    // Each shard makes its own installations' documents; its other replica
    // fetches them.
    for (int shard = 0; shard < ChCluster::Shards; ++shard) {
        // numbers() starts at 0, so number + 1 runs from 1 to documents as generate_series does.
        // The filter on k % 2 gives each document to one shard, the even installations to shard 0.
        // The day is 20758 + d, which agrees with received_ms because no time leaves its day.
        const QByteArray sql = "INSERT INTO " + db + ".documents_local ("
            + QByteArray(InsertedColumns) + ", day) SELECT " + documentColumns(Dialect::ClickHouse)
            + ", toDate(intDiv(" + QByteArray::number(Day0Ms)
            + ", 86400000) + d) FROM (SELECT number + 1 AS i, intDiv(i, 2) AS h, (h * 31) % 100000"
              " AS k, h % "
            + QByteArray::number(Days) + " AS d FROM numbers(" + QByteArray::number(documents)
            + ")) WHERE k % " + QByteArray::number(ChCluster::Shards) + " = "
            + QByteArray::number(shard);
        if (cluster.query(shard * ChCluster::Replicas, sql, &error).isNull())
            throw Measure::Failure(QStringLiteral("ClickHouse: ") + error.left(300));
    }
    const QByteArray count = "SELECT count() FROM " + db + ".documents_local";
    for (int server = 0; server < ChCluster::Servers; ++server) {
        // Rounds down to the shard's first replica, the one that took the insert: servers 2 and 3
        // are both compared with server 2.
        const QByteArray wanted = cluster.query(server - server % ChCluster::Replicas, count);
        QElapsedTimer waited;
        waited.start();
        while (cluster.query(server, count) != wanted) {
            // Thirty minutes for each server, not for all of them together.
            if (waited.elapsed() > 30 * 60 * 1000)
                throw Measure::Failure(QStringLiteral("ClickHouse: a replica did not catch up"));
            QThread::msleep(500);
        }
    }
    // Parts merged as far as the servers will in a while: as a warehouse
    // that has been running looks.
    for (int server = 0; server < ChCluster::Servers; server += ChCluster::Replicas)
        cluster.query(server, "OPTIMIZE TABLE " + db + ".documents_local FINAL");
}

struct Timed
{
    double ms = 0;
    DashboardApi::Answer answer;
};

Timed timed(const DashboardApi &api, const QByteArray &path, const QByteArray &query)
{
    Timed result;
    // The second round overwrites time and answer of the first, so both describe the same, warm
    // request.
    for (int round = 0; round < 2; ++round) {
        QElapsedTimer timer;
        timer.start();
        result.answer = api.answer(path, query);
        result.ms = double(timer.nsecsElapsed()) / 1e6;
    }
    return result;
}

} // namespace

QList<BenchRow> warehouseDashboardFigure(const BenchContext &context)
{
    const qint64 documents = context.scaleDocuments;
    ChCluster cluster;
    PgCluster postgres;
    QString why;
    if (!cluster.setUp(&why))
        throw Measure::Failure(why);
    if (!postgres.setUp(&why) || !postgres.createDatabase(QLatin1String(Database), &why))
        throw Measure::Failure(QStringLiteral("no PostgreSQL cluster: ") + why);
    // 100000 is the modulus that makes k in both seedings and has to change with them.
    std::printf("11. dashboard at scale: %lld documents over %d days, %d installations\n",
                documents, Days, 100000);
    std::fflush(stdout);
    QElapsedTimer seeding;
    seeding.start();
    seedPostgres(postgres.location(QLatin1String(Database)), documents);
    // restart() returns the time so far and begins again from zero, so the ClickHouse time below
    // leaves out the PostgreSQL seeding.
    std::printf("  PostgreSQL seeded in %.0f s\n", double(seeding.restart()) / 1000);
    std::fflush(stdout);
    seedClickHouse(cluster, documents);
    std::printf("  ClickHouse (2 shards of 2 replicas) seeded in %.0f s\n",
                double(seeding.elapsed()) / 1000);
    std::fflush(stdout);

    QraWarehouse warehouse;
    if (!QraWarehouse::parse(cluster.warehouseUrl(QLatin1String(Database))
                                 + QStringLiteral("&tls=off"),
                             &warehouse, &why)
        || !warehouse.readCredentials(cluster.credentialsFile(), &why))
        throw Measure::Failure(why);
    QList<BenchRow> rows;
    // Used to open the connections and, after the block below has destroyed both APIs, to remove
    // them.
    const QString names[] = {QStringLiteral("bench-scale-pg"), QStringLiteral("bench-scale-ch")};
    {
        DashboardApi postgresApi(
            QraStore(postgres.location(QLatin1String(Database))).open(names[0]),
            DashboardApi::Reading::QtSql);
        // The tail stays in the local store; the local store here is empty.
        DashboardApi clickhouseApi(
            QraStore(QStringLiteral("sqlite:") + context.workDir + QStringLiteral("/scale.db"))
                .open(names[1]));
        clickhouseApi.readWarehouse(warehouse, 600000);
        std::printf("  %-14s %14s %14s %8s  %s\n", "endpoint", "PostgreSQL ms", "ClickHouse ms",
                    "ratio", "answers");
        for (const QString &endpoint : DashboardApi::endpoints()) {
            if (endpoint == QLatin1String("latest"))
                continue;
            // Both values occur in the seeded data: Writer is the product of every third
            // installation, Export the category of ordinary documents with i % 5 = 1.
            const QByteArray query = endpoint == QLatin1String("adoption") ? "product=Writer"
                : endpoint == QLatin1String("labels")                      ? "category=Export"
                                                                           : "";
            const QByteArray path = "/api/" + endpoint.toUtf8();
            // One side after the other, so that the two engines do not compete for the machine
            // while being timed.
            const Timed pg = timed(postgresApi, path, query);
            const Timed ch = timed(clickhouseApi, path, query);
            // Without the check for 200, two equal error bodies would pass as the same answer.
            // Comparing parsed JSON ignores spacing and the order of keys, but not the order of
            // array elements.
            const bool same = pg.answer.status == 200 && ch.answer.status == 200
                && QJsonDocument::fromJson(pg.answer.body)
                    == QJsonDocument::fromJson(ch.answer.body);
            // Below 1 ClickHouse is the faster: 50 ms against 200 ms prints 0.250.
            std::printf("  %-14s %14.1f %14.1f %8.3f  %s\n", qPrintable(endpoint), pg.ms, ch.ms,
                        ch.ms / pg.ms, same ? "the same" : "DIFFER");
            std::fflush(stdout);
            BenchRow row;
            row.figure = QStringLiteral("11. %1 (%2 docs, ClickHouse vs PostgreSQL)")
                             .arg(endpoint)
                             .arg(documents);
            row.unit = QStringLiteral("ms");
            row.value = ch.ms;
            row.baseline = pg.ms;
            // Speed never decides whether the row is met, only equal answers do; when they differ,
            // the target names what was missed.
            row.target
                = same ? QStringLiteral("none: a comparison") : QStringLiteral("the same answers");
            row.met = same;
            rows.append(row);
        }
    }
    for (const QString &name : names)
        QSqlDatabase::removeDatabase(name);
    postgres.stop();
    return rows;
}
