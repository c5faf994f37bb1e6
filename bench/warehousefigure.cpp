// 9. The shipper's rate into a ClickHouse cluster of two shards of two
// replicas, against plain INSERT ... FORMAT JSONEachRow of the same batches
// with the same settings, one sender a shard, in the same run.
#include "chcluster.h"
#include "figures.h"
#include "measure.h"
#include "qraclickhouseclient.h"
#include "qrastore.h"
#include "qrawarehouse.h"
#include "qrawarehouserows.h"
#include "qrawarehouseshipper.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Measures how fast the shipper drains a filled local store into the cluster, and sets it against
// threads that post ready-made bodies of the same rows. Each run fills a new store and a new
// database for either side, creates the tables before the clock starts, and takes the ratio of the
// two rates. The baseline forms its batches by the shipper's default options and sharding, so a
// change to either reaches both sides. Any failure throws Measure::Failure and ends the figure.
constexpr int kDocuments = 200000;
// Odd, so that a median is the value of one actual run.
constexpr int kRuns = 5;

QraWarehouse warehouseOf(const ChCluster &cluster, const QString &database)
{
    QraWarehouse warehouse;
    QString error;
    if (!QraWarehouse::parse(cluster.warehouseUrl(database) + QStringLiteral("&tls=off"),
                             &warehouse, &error)
        || !warehouse.readCredentials(cluster.credentialsFile(), &error))
        throw Measure::Failure(error);
    return warehouse;
}

void fillStore(const QraStore &store, qint64 now)
{
    const QString name = QStringLiteral("bench-warehouse-fill");
    QString error;
    {
        QSqlDatabase db = store.open(name);
        // One transaction holds all the inserts; committing 200000 rows one by one would make the
        // filling very slow.
        if (!db.isOpen() || !QraStore::prepareSchema(db, &error) || !db.transaction())
            throw Measure::Failure(QStringLiteral("store: ") + error);
        QSqlQuery query(db);
        query.prepare(QStringLiteral(
            "INSERT INTO documents (idempotency_key, received_ms, first_attempt_ms, product,"
            " product_version, event_type, action, pid, installation_id, run_id, func_step, raw)"
            " VALUES (?, ?, ?, 'Writer', '5.2.1', 'click', 'export', ?, ?, ?, 2, ?)"));
        // The moduli set how often values repeat. As 5000 is a multiple of 1000, a run stays with
        // one installation: i = 1234 and i = 6234 both give run-1234 of installation-234, though
        // their accounts differ (534 and 634).
        for (int i = 0; i < kDocuments; ++i) {
            query.addBindValue(QStringLiteral("%1-4c3b-9e2d-5a6f7b8c9d0e").arg(i));
            query.addBindValue(now);
            query.addBindValue(now);
            query.addBindValue(QStringLiteral("account-%1").arg(i % 700));
            query.addBindValue(QStringLiteral("installation-%1").arg(i % 1000));
            query.addBindValue(QStringLiteral("run-%1").arg(i % 5000));
            query.addBindValue(QStringLiteral(
                "{\"product\":\"Writer\",\"product_version\":\"5.2.1\",\"pid\":\"account\","
                "\"actions\":{\"event_type\":\"click\",\"event_action\":\"export\"}}"));
            if (!query.exec())
                throw Measure::Failure(query.lastError().text());
        }
        if (!db.commit())
            throw Measure::Failure(db.lastError().text());
    }
    QSqlDatabase::removeDatabase(name);
}

// The batches the shipper forms of the store: each formation takes the next
// rows (as many as a batch may hold) and splits them by shard; per shard, in
// id order.
std::vector<std::vector<QByteArray>> batchesOf(const QraStore &store, int shards)
{
    // Read from default options, as the shipper in shipperRate() gets them; giving that one other
    // options would make the batches differ.
    const int formationRows = QraWarehouseShipper::Options().maxBatchRows;
    std::vector<std::vector<QByteArray>> batches(static_cast<size_t>(shards));
    const QString name = QStringLiteral("bench-warehouse-read");
    {
        QSqlDatabase db = store.open(name);
        QSqlQuery query(db);
        // Rows are read once, in order, so the query need not cache those already passed.
        query.setForwardOnly(true);
        const QStringList columns = QraWarehouseRows::localColumns();
        if (!query.exec(QStringLiteral("SELECT ") + columns.join(QStringLiteral(", "))
                        + QStringLiteral(" FROM documents ORDER BY id")))
            throw Measure::Failure(query.lastError().text());
        std::vector<QByteArray> open(static_cast<size_t>(shards));
        // Ends the current body of every shard at once. A shard that got no row in this formation
        // adds no batch, so no empty insert is sent.
        const auto close = [&] {
            for (size_t shard = 0; shard < open.size(); ++shard) {
                if (!open[shard].isEmpty())
                    batches[shard].push_back(open[shard]);
                open[shard].clear();
            }
        };
        QVector<QVariant> values(columns.size());
        int rows = 0;
        while (query.next()) {
            for (int i = 0; i < columns.size(); ++i)
                values[i] = query.value(i);
            const size_t shard
                = size_t(QraWarehouseRows::shardOf(QraWarehouseRows::shardKey(values), shards));
            // JSONEachRow takes one object after another; the newline keeps each row on its own
            // line.
            open[shard] += QraWarehouseRows::jsonLine(values, QString()) + '\n';
            // Counts the rows of all shards together, not of each: if a formation held 1000 rows
            // split evenly over two shards, each body would have about 500.
            if (++rows % formationRows == 0)
                close();
        }
        // Takes the rows left over from the last, incomplete formation; after an exact multiple
        // there is nothing open and it adds nothing.
        close();
    }
    QSqlDatabase::removeDatabase(name);
    return batches;
}

void createTables(const QraWarehouse &warehouse, const QString &database)
{
    QraClickHouseClient setup(warehouse, 60000);
    for (int shard = 0; shard < warehouse.shards.size(); ++shard) {
        // The local table is made on each replica, not once a shard, because the statement runs
        // only on the server it is posted to.
        for (const QraWarehouse::Replica &replica : warehouse.shards[shard]) {
            if (!setup.post(replica, "CREATE DATABASE IF NOT EXISTS " + database.toUtf8()).ok()
                || !setup.post(replica, QraWarehouseRows::localTableDdl(database, shard)).ok())
                throw Measure::Failure(QStringLiteral("cannot create the tables of ") + database);
        }
    }
}

double shipperRate(const ChCluster &cluster, const QString &folder, int run)
{
    // A file and a database of its own for each run, so that no run finds rows of an earlier one.
    const QraStore store(QStringLiteral("sqlite:") + folder
                         + QStringLiteral("/ship%1.db").arg(run));
    fillStore(store, QDateTime::currentMSecsSinceEpoch());
    const QString database = QStringLiteral("ship%1").arg(run);
    const QraWarehouse warehouse = warehouseOf(cluster, database);
    // Outside the timing, as for the baseline; the shipper finds them made.
    createTables(warehouse, database);
    QraWarehouseShipper shipper(store, warehouse, QraWarehouseShipper::Options());
    QElapsedTimer timer;
    // The clock covers start() and everything up to the moment the status reports all rows
    // shipped.
    timer.start();
    QString error;
    if (!shipper.start(&error))
        throw Measure::Failure(error);
    // Polled each millisecond, which adds little to a run that takes seconds. After ten minutes
    // the wait gives up and passes on the shipper's last error.
    while (shipper.status().shippedRows < kDocuments) {
        if (timer.elapsed() > 600000)
            throw Measure::Failure(QStringLiteral("the shipper did not drain: ")
                                   + shipper.status().lastError);
        QThread::msleep(1);
    }
    return kDocuments / (timer.nsecsElapsed() / 1e9);
}

double plainRate(const ChCluster &cluster, const QString &folder, int run)
{
    const QraStore store(QStringLiteral("sqlite:") + folder
                         + QStringLiteral("/plain%1.db").arg(run));
    fillStore(store, QDateTime::currentMSecsSinceEpoch());
    const QString database = QStringLiteral("plain%1").arg(run);
    const QraWarehouse warehouse = warehouseOf(cluster, database);
    // Reading the store and writing the JSON happen before the clock starts, so the baseline's
    // time is that of the sending alone.
    const auto batches = batchesOf(store, warehouse.shards.size());
    createTables(warehouse, database);
    const QByteArray insert
        = "INSERT INTO " + database.toUtf8() + ".documents_local FORMAT JSONEachRow";
    // One slot a sender, so the threads need no lock. They count failures instead of throwing,
    // since an exception leaving a std::thread ends the process.
    std::vector<int> failures(batches.size(), 0);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> senders;
    for (size_t shard = 0; shard < batches.size(); ++shard) {
        // The shard number is captured by value because the loop changes it while the thread runs;
        // the rest is captured by reference and outlives the threads, which are joined below.
        senders.emplace_back([&, shard] {
            QraClickHouseClient client(warehouse, 60000);
            const QraWarehouse::Replica replica = warehouse.shards.at(int(shard)).at(0);
            for (const QByteArray &body : batches[shard]) {
                // A quorum of 2 makes each insert wait until both replicas of the shard have it. A
                // body has at most 200000 rows, fewer than the 1048576 of max_insert_block_size,
                // so that limit does not split it.
                if (!client
                         .post(replica, insert, body,
                               {{"insert_quorum", "2"},
                                {"insert_quorum_timeout", "20000"},
                                {"insert_deduplicate", "1"},
                                {"max_insert_block_size", "1048576"}})
                         .ok())
                    ++failures[shard];
            }
        });
    }
    // The time is read after the last join, so the slower shard decides the rate.
    for (std::thread &sender : senders)
        sender.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    for (int failed : failures) {
        if (failed)
            throw Measure::Failure(QStringLiteral("a baseline insert failed"));
    }
    return kDocuments / seconds;
}

} // namespace

QList<BenchRow> warehouseFigure(const BenchContext &context)
{
    ChCluster cluster;
    QString why;
    if (!cluster.setUp(&why))
        throw Measure::Failure(why);
    const QString folder = QDir(context.workDir).filePath(QStringLiteral("warehouse"));
    QDir().mkpath(folder);
    QVector<double> shipped, plain, ratios;
    // The two sides take turns within each run, so that a machine growing slower or faster during
    // the figure affects both.
    for (int run = 0; run < kRuns; ++run) {
        shipped.append(shipperRate(cluster, folder, run));
        plain.append(plainRate(cluster, folder, run));
        ratios.append(shipped.last() / plain.last());
        std::printf("9. warehouse: run %d: shipper %.0f rows/s, plain inserts %.0f rows/s\n",
                    run + 1, shipped.last(), plain.last());
        std::fflush(stdout);
    }
    BenchRow row;
    row.figure = QStringLiteral("9. documents shipped to ClickHouse");
    row.unit = QStringLiteral("rows/s");
    row.value = Measure::median(shipped);
    row.baseline = Measure::median(plain);
    // The median of the runs' own ratios, not the ratio of the two medians above, which may come
    // from different runs.
    row.runRatio = Measure::median(ratios);
    row.target = QStringLiteral("median run ratio >= 0.8");
    // A shipper at 45000 rows/s against 50000 has a ratio of 0.9 and passes; at 39000 it has 0.78
    // and does not.
    row.met = row.ratio() >= 0.8;
    return {row};
}
