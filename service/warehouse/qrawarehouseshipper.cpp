#include "qrawarehouseshipper.h"

#include "qraclickhouseclient.h"
#include "qrawarehouserows.h"

#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// PostgreSQL hands out ids before the commit, so several services may commit
// them out of order; the cursor passes only rows that have settled this long.
constexpr qint64 PostgresqlSettleMs = 10000;

void warn(const QString &message)
{
    std::fprintf(stderr, "qra-collector: warehouse: %s\n", qPrintable(message));
}

// One connection per thread, removed when the thread is done with it.
class Connection
{
public:
    Connection(const QraStore &store, const QString &name)
        : m_name(name)
    {
        m_db = store.open(name);
    }
    ~Connection()
    {
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    QSqlDatabase &db() { return m_db; }

private:
    QString m_name;
    QSqlDatabase m_db;
};

struct Batch
{
    qint64 id = 0;
    int shard = 0;
    QString day;
    qint64 firstDocument = 0;
    int rows = 0;
    qint64 oldestReceivedMs = 0;
    QByteArray body;
};

bool insertBatch(QSqlDatabase &db, const Batch &batch, QString *error)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "INSERT INTO warehouse_outbox (shard, day, first_document, rows, oldest_received_ms, body)"
        " VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(batch.shard);
    query.addBindValue(batch.day);
    query.addBindValue(batch.firstDocument);
    query.addBindValue(batch.rows);
    query.addBindValue(batch.oldestReceivedMs);
    query.addBindValue(batch.body);
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    return true;
}

} // namespace

class QraWarehouseShipperPrivate
{
public:
    QraWarehouseShipperPrivate(const QraStore &store, const QraWarehouse &warehouse,
                               const QraWarehouseShipper::Options &options)
        : store(store)
        , warehouse(warehouse)
        , options(options)
    { }

    bool prepare(QString *error);
    void form();
    void send(int shard);
    bool formOnce(QSqlDatabase &db, bool *formedAny);
    void updateCounts(QSqlDatabase &db);
    bool prepareReplica(QraClickHouseClient &client, int shard, int replica);
    void applyRetention(QraClickHouseClient &client);
    // Waits up to ms or until stopped; false once stopped.
    bool pause(int ms);
    void wake(); // the senders: a batch was formed
    void failed(const QString &what);

    // Read by every thread: const, so that nothing detaches a shared copy.
    const QraStore store;
    const QraWarehouse warehouse;
    const QraWarehouseShipper::Options options;
    QString storeId; // names keyless documents of this store in the warehouse
    // Qt names connections per process; several shippers may share one.
    const QString connectionPrefix
        = QStringLiteral("qra-warehouse-%1-").arg(nextInstance.fetch_add(1));
    static std::atomic<int> nextInstance;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::atomic<bool> abortRequests {false}; // set with stopping, read by libcurl
    quint64 formed = 0; // counts formations, for the senders' waits
    QraWarehouseShipper::Status status;
    std::vector<std::vector<bool>> prepared; // per shard and replica, under mutex
    std::vector<std::vector<bool>> prepareReported; // likewise
    std::vector<std::thread> threads;
};

std::atomic<int> QraWarehouseShipperPrivate::nextInstance {0};

namespace {

QStringList shipperTables(QraStore::Engine engine)
{
    const bool postgresql = engine == QraStore::Engine::Postgresql;
    const QString id = postgresql ? QStringLiteral("id BIGSERIAL PRIMARY KEY")
                                  : QStringLiteral("id INTEGER PRIMARY KEY");
    // The body as bytes: it is sent as it was stored, with no conversion.
    const QString body = postgresql ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS warehouse_progress (name TEXT PRIMARY KEY,"
                       " value TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS warehouse_outbox (") + id
            + QStringLiteral(", shard INTEGER NOT NULL, day TEXT NOT NULL,"
                             " first_document BIGINT NOT NULL, rows INTEGER NOT NULL,"
                             " oldest_received_ms BIGINT NOT NULL, body ")
            + body + QStringLiteral(" NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS warehouse_outbox_shard"
                       " ON warehouse_outbox (shard, id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS warehouse_rejected (") + id
            + QStringLiteral(", idempotency_key TEXT, error_code INTEGER NOT NULL,"
                             " rejected_ms BIGINT NOT NULL, line TEXT NOT NULL)"),
    };
}

QString progressValue(QSqlDatabase &db, const QString &name)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT value FROM warehouse_progress WHERE name = ?"));
    query.addBindValue(name);
    if (query.exec() && query.next())
        return query.value(0).toString();
    return QString();
}

} // namespace

QString QraWarehouseShipper::shippedCondition()
{
    // Below the cursor and below every batch not yet answered; nothing while
    // the shipper has not made its tables.
    return QStringLiteral(
        "id <= (SELECT CAST(value AS BIGINT) FROM warehouse_progress WHERE name = 'cursor')"
        " AND id < COALESCE((SELECT MIN(first_document) FROM warehouse_outbox),"
        " 9223372036854775807)");
}

bool QraWarehouseShipperPrivate::prepare(QString *error)
{
    Connection connection(store, connectionPrefix + QStringLiteral("prepare"));
    QSqlDatabase &db = connection.db();
    if (!db.isOpen()) {
        *error = db.lastError().text();
        return false;
    }
    if (!QraStore::prepareSchema(db, error))
        return false;
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    for (const QString &statement : shipperTables(store.engine())) {
        if (!query.exec(statement)) {
            *error = query.lastError().text();
            db.rollback();
            return false;
        }
    }
    const QString insert = store.engine() == QraStore::Engine::Postgresql
        ? QStringLiteral("INSERT INTO warehouse_progress (name, value) VALUES (?, ?)"
                         " ON CONFLICT (name) DO NOTHING")
        : QStringLiteral("INSERT OR IGNORE INTO warehouse_progress (name, value) VALUES (?, ?)");
    const QString newId = QString::number(QRandomGenerator::system()->generate64(), 16);
    for (const auto &row : {qMakePair(QStringLiteral("cursor"), QStringLiteral("0")),
                            qMakePair(QStringLiteral("store_id"), newId)}) {
        query.prepare(insert);
        query.addBindValue(row.first);
        query.addBindValue(row.second);
        if (!query.exec()) {
            *error = query.lastError().text();
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    storeId = progressValue(db, QStringLiteral("store_id"));
    updateCounts(db);
    return true;
}

void QraWarehouseShipperPrivate::updateCounts(QSqlDatabase &db)
{
    QSqlQuery query(db);
    qint64 pendingRows = 0, pendingBatches = 0, oldest = 0, unformed = 0;
    if (query.exec(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(rows), 0),"
                                  " COALESCE(MIN(oldest_received_ms), 0) FROM warehouse_outbox"))
        && query.next()) {
        pendingBatches = query.value(0).toLongLong();
        pendingRows = query.value(1).toLongLong();
        oldest = query.value(2).toLongLong();
    }
    query.finish();
    if (query.exec(QStringLiteral("SELECT COUNT(*), MIN(received_ms) FROM documents WHERE id >"
                                  " (SELECT CAST(value AS BIGINT) FROM warehouse_progress"
                                  " WHERE name = 'cursor')"))
        && query.next()) {
        unformed = query.value(0).toLongLong();
        const qint64 oldestUnformed = query.value(1).toLongLong();
        if (unformed > 0 && (oldest == 0 || oldestUnformed < oldest))
            oldest = oldestUnformed;
    }
    std::lock_guard<std::mutex> locker(mutex);
    status.pendingBatches = pendingBatches;
    status.pendingRows = pendingRows;
    status.unformedRows = unformed;
    status.oldestPendingMs = oldest;
}

bool QraWarehouseShipperPrivate::pause(int ms)
{
    std::unique_lock<std::mutex> locker(mutex);
    changed.wait_for(locker, std::chrono::milliseconds(ms), [this] { return stopping; });
    return !stopping;
}

void QraWarehouseShipperPrivate::wake()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        ++formed;
    }
    changed.notify_all();
}

void QraWarehouseShipperPrivate::failed(const QString &what)
{
    warn(what);
    std::lock_guard<std::mutex> locker(mutex);
    status.lastError = what;
}

// Takes what was committed past the cursor into batches of one shard and one
// day, and moves the cursor, in one transaction.
bool QraWarehouseShipperPrivate::formOnce(QSqlDatabase &db, bool *formedAny)
{
    *formedAny = false;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM warehouse_outbox")) || !query.next())
        return false;
    const qint64 pending = query.value(0).toLongLong();
    query.finish();
    if (pending >= qint64(options.pendingBatchesPerShard) * warehouse.shards.size())
        return true;
    const qint64 cursor = progressValue(db, QStringLiteral("cursor")).toLongLong();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QString select = QStringLiteral("SELECT id, ")
        + QraWarehouseRows::localColumns().join(QStringLiteral(", "))
        + QStringLiteral(" FROM documents WHERE id > ?");
    if (store.engine() == QraStore::Engine::Postgresql)
        select += QStringLiteral(" AND received_ms < ?");
    select += QStringLiteral(" ORDER BY id LIMIT ?");
    query.prepare(select);
    query.addBindValue(cursor);
    if (store.engine() == QraStore::Engine::Postgresql)
        query.addBindValue(now - PostgresqlSettleMs);
    query.addBindValue(options.maxBatchRows);
    if (!query.exec())
        return false;
    QMap<QPair<int, QString>, Batch> batches;
    const int columns = QraWarehouseRows::localColumns().size();
    int rows = 0;
    qint64 last = cursor;
    qint64 oldestReceived = 0;
    qint64 bytes = 0;
    bool full = false;
    QVector<QVariant> values(columns);
    while (query.next()) {
        const qint64 id = query.value(0).toLongLong();
        for (int i = 0; i < columns; ++i)
            values[i] = query.value(i + 1);
        const int shard = QraWarehouseRows::shardOf(QraWarehouseRows::shardKey(values),
                                                    warehouse.shards.size());
        const QString day = QraWarehouseRows::dayOf(values[2].toLongLong());
        Batch &batch = batches[qMakePair(shard, day)];
        if (batch.rows == 0) {
            batch.shard = shard;
            batch.day = day;
            batch.firstDocument = id;
            batch.oldestReceivedMs = values[1].toLongLong();
        }
        const int before = batch.body.size();
        batch.body += QraWarehouseRows::jsonLine(
            values, QStringLiteral("local-") + storeId + QLatin1Char('-') + QString::number(id));
        batch.body += '\n';
        ++batch.rows;
        batch.oldestReceivedMs = qMin(batch.oldestReceivedMs, values[1].toLongLong());
        oldestReceived = oldestReceived == 0 ? values[1].toLongLong()
                                             : qMin(oldestReceived, values[1].toLongLong());
        last = id;
        ++rows;
        bytes += batch.body.size() - before;
        // Documents may be large: a formation holds its bodies in memory.
        if (bytes >= options.maxFormedBytes) {
            full = true;
            break;
        }
    }
    query.finish();
    if (rows == 0
        || (!full && rows < options.minBatchRows && now - oldestReceived < options.flushMs))
        return true;
    if (!db.transaction())
        return false;
    QString error;
    for (const Batch &batch : qAsConst(batches)) {
        if (!insertBatch(db, batch, &error)) {
            db.rollback();
            return false;
        }
    }
    QSqlQuery move(db);
    move.prepare(QStringLiteral("UPDATE warehouse_progress SET value = ? WHERE name = 'cursor'"));
    move.addBindValue(QString::number(last));
    if (!move.exec() || !db.commit()) {
        db.rollback();
        return false;
    }
    *formedAny = true;
    return true;
}

void QraWarehouseShipperPrivate::form()
{
    Connection connection(store, connectionPrefix + QStringLiteral("form"));
    QraClickHouseClient client(warehouse, options.requestTimeoutMs, &abortRequests);
    auto nextRetention = std::chrono::steady_clock::now();
    bool reported = false;
    for (;;) {
        QSqlDatabase &db = connection.db();
        bool formedAny = false;
        if (!db.isOpen() && !db.open()) {
            if (!reported)
                failed(QStringLiteral("the store cannot be read: ")
                       + db.lastError().text().simplified());
            reported = true;
        } else if (!formOnce(db, &formedAny)) {
            if (!reported)
                failed(QStringLiteral("cannot form batches in the store: ")
                       + db.lastError().text().simplified());
            reported = true;
            db.close();
        } else {
            reported = false;
            updateCounts(db);
        }
        if (formedAny) {
            wake();
            continue;
        }
        if (options.retentionDays > 0 && std::chrono::steady_clock::now() >= nextRetention) {
            applyRetention(client);
            nextRetention = std::chrono::steady_clock::now()
                + std::chrono::milliseconds(options.retentionIntervalMs);
        }
        if (!pause(qBound(20, options.flushMs / 4, 250)))
            return;
    }
}

bool QraWarehouseShipperPrivate::prepareReplica(QraClickHouseClient &client, int shard, int replica)
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (prepared[size_t(shard)][size_t(replica)])
            return true;
    }
    const QraWarehouse::Replica &server = warehouse.shards[shard][replica];
    QVector<QByteArray> statements {"CREATE DATABASE IF NOT EXISTS " + warehouse.database.toUtf8(),
                                    QraWarehouseRows::localTableDdl(warehouse.database, shard)};
    if (!warehouse.cluster.isEmpty())
        statements << QraWarehouseRows::distributedTableDdl(warehouse.database, warehouse.cluster);
    for (const QByteArray &statement : qAsConst(statements)) {
        const QraClickHouseClient::Reply reply = client.post(server, statement);
        if (!reply.ok()) {
            bool first = false;
            {
                std::lock_guard<std::mutex> locker(mutex);
                first = !prepareReported[size_t(shard)][size_t(replica)];
                prepareReported[size_t(shard)][size_t(replica)] = true;
            }
            // Once until it succeeds: it is tried before every batch.
            if (first)
                failed(QStringLiteral("cannot create the tables on %1:%2: %3")
                           .arg(server.host)
                           .arg(server.port)
                           .arg(reply.describe()));
            return false;
        }
    }
    std::lock_guard<std::mutex> locker(mutex);
    prepared[size_t(shard)][size_t(replica)] = true;
    return true;
}

void QraWarehouseShipperPrivate::applyRetention(QraClickHouseClient &client)
{
    static const QRegularExpression dayPattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    const QString cutoff = QraWarehouseRows::dayOf(QDateTime::currentMSecsSinceEpoch()
                                                   - qint64(options.retentionDays) * 86400000);
    const QByteArray database = warehouse.database.toUtf8();
    for (const QVector<QraWarehouse::Replica> &shard : qAsConst(warehouse.shards)) {
        // A dropped partition is dropped on every replica of the shard.
        for (const QraWarehouse::Replica &replica : shard) {
            const QraClickHouseClient::Reply parts = client.post(
                replica,
                "SELECT DISTINCT partition FROM system.parts WHERE database = '" + database
                    + "' AND table = 'documents_local' AND active FORMAT TSV");
            if (!parts.ok())
                continue;
            for (const QByteArray &line : parts.body.split('\n')) {
                const QString day = QString::fromUtf8(line).trimmed();
                // The partition's day comes from the server; only a plain date
                // goes into the statement.
                if (!dayPattern.match(day).hasMatch() || day >= cutoff)
                    continue;
                const QraClickHouseClient::Reply drop
                    = client.post(replica,
                                  "ALTER TABLE " + database + ".documents_local DROP PARTITION '"
                                      + day.toUtf8() + "'");
                if (!drop.ok())
                    failed(QStringLiteral("cannot drop the partition %1: %2")
                               .arg(day, drop.describe()));
            }
            break;
        }
    }
}

void QraWarehouseShipperPrivate::send(int shard)
{
    Connection connection(store, connectionPrefix + QStringLiteral("send-%1").arg(shard));
    QraClickHouseClient client(warehouse, options.requestTimeoutMs, &abortRequests);
    const QVector<QraWarehouse::Replica> &replicas = warehouse.shards[shard];
    int replica = 0;
    int backoffMs = options.firstBackoffMs;
    int attempt = 0;
    const QList<QPair<QByteArray, QByteArray>> settings {
        {"insert_quorum", QByteArray::number(replicas.size())},
        {"insert_quorum_timeout", QByteArray::number(options.quorumTimeoutMs)},
        {"insert_deduplicate", "1"},
        // A batch is one block, stored whole or not at all.
        {"max_insert_block_size", QByteArray::number(qMax(1048576, options.maxBatchRows))},
    };
    const QByteArray insert
        = "INSERT INTO " + warehouse.database.toUtf8() + ".documents_local FORMAT JSONEachRow";
    for (;;) {
        QSqlDatabase &db = connection.db();
        quint64 formedBefore;
        {
            std::lock_guard<std::mutex> locker(mutex);
            if (stopping)
                return;
            formedBefore = formed;
        }
        Batch batch;
        bool found = false;
        if (db.isOpen() || db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT id, day, first_document, rows,"
                                         " oldest_received_ms, body FROM warehouse_outbox"
                                         " WHERE shard = ? ORDER BY id LIMIT 1"));
            query.addBindValue(shard);
            if (query.exec() && query.next()) {
                found = true;
                batch.id = query.value(0).toLongLong();
                batch.shard = shard;
                batch.day = query.value(1).toString();
                batch.firstDocument = query.value(2).toLongLong();
                batch.rows = query.value(3).toInt();
                batch.oldestReceivedMs = query.value(4).toLongLong();
                batch.body = query.value(5).toByteArray();
            }
        }
        if (!found) {
            std::unique_lock<std::mutex> locker(mutex);
            changed.wait_for(locker, std::chrono::milliseconds(500),
                             [&] { return stopping || formed != formedBefore; });
            continue;
        }
        // The quorum counts every replica: each needs the table before the
        // first insert can succeed.
        bool ready = prepareReplica(client, shard, replica);
        for (int other = 0; other < replicas.size(); ++other) {
            if (other != replica)
                prepareReplica(client, shard, other);
        }
        if (!ready) {
            replica = (replica + 1) % replicas.size();
            if (!pause(backoffMs))
                return;
            backoffMs = qMin(backoffMs * 2, options.maxBackoffMs);
            continue;
        }
        const QraClickHouseClient::Reply reply
            = client.post(replicas[replica], insert, batch.body, settings);
        ++attempt;
        QSqlQuery query(db);
        if (reply.ok()) {
            query.prepare(QStringLiteral("DELETE FROM warehouse_outbox WHERE id = ?"));
            query.addBindValue(batch.id);
            if (!query.exec()) {
                // Sent again once the store is back: the warehouse drops it then.
                failed(QStringLiteral("cannot mark a batch shipped: ")
                       + query.lastError().text().simplified());
                db.close();
                pause(backoffMs);
                continue;
            }
            std::lock_guard<std::mutex> locker(mutex);
            status.shippedRows += batch.rows;
            status.lastShippedMs = QDateTime::currentMSecsSinceEpoch();
            status.pendingRows = qMax<qint64>(0, status.pendingRows - batch.rows);
            status.pendingBatches = qMax<qint64>(0, status.pendingBatches - 1);
            status.lastError.clear();
            backoffMs = options.firstBackoffMs;
            attempt = 0;
            continue;
        }
        if (reply.rejectedData()) {
            // Nothing of it was stored: split it until the refused row stands
            // alone, and set that one aside.
            QList<QByteArray> lines = batch.body.split('\n');
            if (!lines.isEmpty() && lines.last().isEmpty())
                lines.removeLast();
            bool ok = db.transaction();
            if (lines.size() > 1) {
                const int half = lines.size() / 2;
                for (int part = 0; part < 2 && ok; ++part) {
                    Batch piece = batch;
                    const QList<QByteArray> pieceLines
                        = part == 0 ? lines.mid(0, half) : lines.mid(half);
                    piece.rows = pieceLines.size();
                    piece.body.clear();
                    for (const QByteArray &line : pieceLines)
                        piece.body += line + '\n';
                    QString error;
                    ok = insertBatch(db, piece, &error);
                }
            } else {
                query.prepare(
                    QStringLiteral("INSERT INTO warehouse_rejected (idempotency_key,"
                                   " error_code, rejected_ms, line) VALUES (?, ?, ?, ?)"));
                query.addBindValue(QraWarehouseRows::keyOfLine(lines.value(0)));
                query.addBindValue(reply.errorCode);
                query.addBindValue(QDateTime::currentMSecsSinceEpoch());
                query.addBindValue(QString::fromUtf8(lines.value(0)));
                ok = ok && query.exec();
            }
            QSqlQuery remove(db);
            remove.prepare(QStringLiteral("DELETE FROM warehouse_outbox WHERE id = ?"));
            remove.addBindValue(batch.id);
            ok = ok && remove.exec() && db.commit();
            if (!ok) {
                db.rollback();
                failed(QStringLiteral("cannot split a refused batch in the store"));
                pause(backoffMs);
                continue;
            }
            if (lines.size() <= 1) {
                failed(QStringLiteral("ClickHouse refused the document with key %1 (code %2); "
                                      "it is kept in the store's warehouse_rejected")
                           .arg(QraWarehouseRows::keyOfLine(lines.value(0)))
                           .arg(reply.errorCode));
                std::lock_guard<std::mutex> locker(mutex);
                ++status.rejectedRows;
            }
            continue;
        }
        // Unknown outcome: the same batch again, to the next replica.
        if (attempt == 1 || attempt % 10 == 0)
            failed(QStringLiteral("shard %1, %2:%3: %4 (attempt %5); sending the batch again")
                       .arg(shard + 1)
                       .arg(replicas[replica].host)
                       .arg(replicas[replica].port)
                       .arg(reply.describe())
                       .arg(attempt));
        replica = (replica + 1) % replicas.size();
        if (!pause(backoffMs))
            return;
        backoffMs = qMin(backoffMs * 2, options.maxBackoffMs);
    }
}

QraWarehouseShipper::QraWarehouseShipper(const QraStore &store, const QraWarehouse &warehouse,
                                         const Options &options)
    : d(std::make_unique<QraWarehouseShipperPrivate>(store, warehouse, options))
{
    for (const QVector<QraWarehouse::Replica> &shard : warehouse.shards)
        d->prepared.emplace_back(size_t(shard.size()), false);
    d->prepareReported = d->prepared;
}

QraWarehouseShipper::~QraWarehouseShipper()
{
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->stopping = true;
    }
    d->abortRequests = true;
    d->changed.notify_all();
    for (std::thread &thread : d->threads)
        thread.join();
}

bool QraWarehouseShipper::start(QString *error)
{
    if (!d->prepare(error))
        return false;
    d->threads.emplace_back([this] { d->form(); });
    for (int shard = 0; shard < d->warehouse.shards.size(); ++shard)
        d->threads.emplace_back([this, shard] { d->send(shard); });
    return true;
}

QraWarehouseShipper::Status QraWarehouseShipper::status() const
{
    std::lock_guard<std::mutex> locker(d->mutex);
    return d->status;
}
