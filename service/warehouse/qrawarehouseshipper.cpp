#include "qrawarehouseshipper.h"

#include "qraclickhouseclient.h"
#include "qrawarehouserows.h"

#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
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
    qint64 heldBytes = 0; // of its bodies, while handed to the sender
    QByteArray body; // as sent ...
    std::vector<QByteArray> followingBodies; // ... followed by these
    QByteArray stored; // as the outbox keeps it; empty: not made yet
};

// The outbox keeps bodies compressed (zstd frames, one after the other):
// JSONEachRow repeats every column's name, and writing the bodies whole was
// most of a formation's time. A body that starts otherwise is kept as it is.
constexpr uchar ZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr qint64 MaxBodyBytes = qint64(1) << 31;

bool appendCompressed(QByteArray *stored, const QByteArray &body)
{
    const int before = stored->size();
    stored->resize(before + int(ZSTD_compressBound(size_t(body.size()))));
    const size_t size = ZSTD_compress(stored->data() + before, size_t(stored->size() - before),
                                      body.constData(), size_t(body.size()), -3);
    stored->resize(ZSTD_isError(size) ? before : before + int(size));
    return !ZSTD_isError(size);
}

QByteArray storedBody(const Batch &batch)
{
    if (!batch.stored.isEmpty())
        return batch.stored;
    QByteArray stored;
    return appendCompressed(&stored, batch.body) ? stored : batch.body;
}

bool bodyOfStored(const QByteArray &stored, QByteArray *body)
{
    if (stored.size() < 4 || memcmp(stored.constData(), ZstdMagic, 4) != 0) {
        *body = stored;
        return true;
    }
    // The frames' sizes, each written by ZSTD_compress() into its header.
    quint64 size = 0;
    for (size_t at = 0; at < size_t(stored.size());) {
        const char *frame = stored.constData() + at;
        const size_t left = size_t(stored.size()) - at;
        const unsigned long long content = ZSTD_getFrameContentSize(frame, left);
        const size_t compressed = ZSTD_findFrameCompressedSize(frame, left);
        if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN
            || ZSTD_isError(compressed) || compressed == 0)
            return false;
        size += content;
        at += compressed;
        if (size >= quint64(MaxBodyBytes))
            return false;
    }
    body->resize(int(size));
    const size_t made = ZSTD_decompress(body->data(), size_t(body->size()), stored.constData(),
                                        size_t(stored.size()));
    return !ZSTD_isError(made) && made == size;
}

bool insertBatch(QSqlDatabase &db, Batch &batch, QString *error)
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
    query.addBindValue(storedBody(batch));
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    batch.id = query.lastInsertId().toLongLong();
    return true;
}

} // namespace

// One reader's share of a formation: the rows of ids in (from, to].
struct FormPart
{
    qint64 from = 0;
    qint64 to = 0;
    qint64 settledBefore = 0; // received_ms bound; 0: none
    qint64 maxBytes = 0; // its share of the formation's bound
    // Results
    bool ok = false;
    QString error; // when not ok
    bool complete = false; // read up to `to`, not stopped by the byte bound
    int rows = 0;
    qint64 bytes = 0;
    qint64 last = 0; // id of its last row
    qint64 oldestReceived = 0;
    QMap<QPair<int, QString>, Batch> batches;
};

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
    void mark();
    bool formOnce(QSqlDatabase &db, bool *formedAny, QString *error);
    void formWorker(int index);
    void readPart(QSqlDatabase &db, FormPart *part, QraWarehouseRows::ShardMemo *shardMemo);
    bool takeBatch(QSqlDatabase &db, int shard, Batch *batch);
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
    // Bodies just formed, per shard in id order, handed to its sender so that
    // it need not read back what the store keeps for a restart. Under mutex.
    std::vector<std::deque<Batch>> formedBatches;
    qint64 formedBytes = 0; // held in formedBatches
    // The formation's readers: one round at a time, their parts under formMutex.
    std::mutex formMutex;
    std::condition_variable formChanged;
    quint64 formRound = 0;
    bool formStopping = false;
    int formPending = 0;
    std::vector<FormPart> formParts;
    std::vector<std::thread> formWorkers;
    std::vector<std::vector<bool>> prepared; // per shard and replica, under mutex
    std::vector<std::vector<bool>> prepareReported; // likewise
    std::vector<std::thread> threads;
    // Batches answered 200, still to be deleted from the outbox: a sender
    // goes on to its next batch while the marker commits the deletion (its
    // wait for the store's write lock and sync held each shard up between
    // round trips). One sent again after a crash is dropped by the warehouse.
    // Under mutex.
    std::vector<qint64> toMark;
    std::vector<std::set<qint64>> unmarked; // per shard
    bool markStopping = false; // set once the senders are done
    std::thread marker;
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
    // Cheap enough to run after every formation: SQLite's ids past the
    // cursor are dense, and the oldest row is the one right after it.
    const qint64 cursor = progressValue(db, QStringLiteral("cursor")).toLongLong();
    query.prepare(store.engine() == QraStore::Engine::Postgresql
                      ? QStringLiteral("SELECT COUNT(*) FROM documents WHERE id > ?")
                      : QStringLiteral("SELECT COALESCE(MAX(id), 0) - ? FROM documents"));
    query.addBindValue(cursor);
    if (query.exec() && query.next())
        unformed = qMax<qint64>(0, query.value(0).toLongLong());
    query.finish();
    query.prepare(
        QStringLiteral("SELECT received_ms FROM documents WHERE id > ? ORDER BY id LIMIT 1"));
    query.addBindValue(cursor);
    if (unformed > 0 && query.exec() && query.next()) {
        const qint64 oldestUnformed = query.value(0).toLongLong();
        if (oldest == 0 || oldestUnformed < oldest)
            oldest = oldestUnformed;
    }
    query.finish();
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

namespace {

// The rows past the cursor, read as cells. SQLite's are read in place through
// the engine's own interface, on the connection Qt opened: Qt's driver makes
// a QVariant and a UTF-16 copy of every value, and that was most of the
// shipper's time.
class RowReader
{
public:
    RowReader(QSqlDatabase &db, const QString &select)
        : m_query(db)
    {
        if (sqlite3 *handle = QraStore::sqliteHandle(db)) {
            m_handle = handle;
            const QByteArray utf8 = select.toUtf8();
            if (sqlite3_prepare_v2(handle, utf8.constData(), utf8.size(), &m_statement, nullptr)
                != SQLITE_OK)
                m_failed = true;
        } else {
            m_query.setForwardOnly(true);
            m_query.prepare(select);
        }
    }
    ~RowReader() { sqlite3_finalize(m_statement); }
    RowReader(const RowReader &) = delete;
    RowReader &operator=(const RowReader &) = delete;

    void bind(int index, qint64 value)
    {
        if (m_statement)
            m_failed = m_failed || sqlite3_bind_int64(m_statement, index + 1, value) != SQLITE_OK;
        else
            m_query.bindValue(index, value);
    }
    bool exec()
    {
        if (m_failed)
            return false;
        return m_statement || m_query.exec();
    }
    // The next row's id and cells, valid until the next call; false at the
    // end or on an error (failed()).
    bool next(qint64 *id, QraWarehouseRows::Cell *cells)
    {
        using QraWarehouseRows::Cell;
        if (m_statement) {
            const int step = sqlite3_step(m_statement);
            if (step != SQLITE_ROW) {
                m_failed = step != SQLITE_DONE;
                return false;
            }
            *id = sqlite3_column_int64(m_statement, 0);
            for (int i = 0; i < QraWarehouseRows::CellCount; ++i) {
                Cell &cell = cells[i];
                // The value itself, asked three things without the column
                // calls' checks each time; the connection is this thread's.
                sqlite3_value *value = sqlite3_column_value(m_statement, i + 1);
                switch (sqlite3_value_type(value)) {
                case SQLITE_NULL:
                    cell.kind = Cell::Null;
                    break;
                case SQLITE_INTEGER:
                case SQLITE_FLOAT:
                    cell.kind = Cell::Integer;
                    cell.integer = sqlite3_value_int64(value);
                    break;
                default:
                    cell.kind = Cell::Text;
                    cell.text = reinterpret_cast<const char *>(sqlite3_value_text(value));
                    cell.size = sqlite3_value_bytes(value);
                    break;
                }
            }
            return true;
        }
        if (!m_query.next()) {
            m_failed = m_query.lastError().isValid();
            return false;
        }
        *id = m_query.value(0).toLongLong();
        for (int i = 0; i < QraWarehouseRows::CellCount; ++i) {
            Cell &cell = cells[i];
            const QVariant value = m_query.value(i + 1);
            if (value.isNull()) {
                cell.kind = Cell::Null;
            } else if (value.type() == QVariant::String || value.type() == QVariant::ByteArray) {
                m_texts[i] = value.toString().toUtf8();
                cell.kind = Cell::Text;
                cell.text = m_texts[i].constData();
                cell.size = m_texts[i].size();
            } else {
                cell.kind = Cell::Integer;
                cell.integer = value.toLongLong();
            }
        }
        return true;
    }
    bool failed() const { return m_failed; }
    QString errorText() const
    {
        return m_handle ? QString::fromUtf8(sqlite3_errmsg(m_handle)) : m_query.lastError().text();
    }

private:
    QSqlQuery m_query;
    sqlite3 *m_handle = nullptr;
    sqlite3_stmt *m_statement = nullptr;
    bool m_failed = false;
    QByteArray m_texts[QraWarehouseRows::CellCount];
};

} // namespace

void QraWarehouseShipperPrivate::readPart(QSqlDatabase &db, FormPart *part,
                                          QraWarehouseRows::ShardMemo *shardMemo)
{
    QString select = QStringLiteral("SELECT id, ")
        + QraWarehouseRows::localColumns().join(QStringLiteral(", "))
        + QStringLiteral(" FROM documents WHERE id > ? AND id <= ?");
    if (part->settledBefore)
        select += QStringLiteral(" AND received_ms < ?");
    select += QStringLiteral(" ORDER BY id");
    RowReader reader(db, select);
    reader.bind(0, part->from);
    reader.bind(1, part->to);
    if (part->settledBefore)
        reader.bind(2, part->settledBefore);
    if (!reader.exec()) {
        part->error = reader.errorText();
        return;
    }
    const int shards = warehouse.shards.size();
    const QByteArray keyPrefix = QStringLiteral("local-%1-").arg(storeId).toUtf8();
    QraWarehouseRows::Cell cells[QraWarehouseRows::CellCount];
    qint64 id = 0;
    qint64 dayNumber = std::numeric_limits<qint64>::min();
    QByteArray day;
    QString dayText;
    std::vector<Batch *> open; // per shard, the batch of the current day
    part->complete = true;
    while (reader.next(&id, cells)) {
        const int shard = QraWarehouseRows::shardOfCells(cells, shards, shardMemo);
        const qint64 firstAttempt = QraWarehouseRows::firstAttemptOfCells(cells);
        const qint64 received = QraWarehouseRows::receivedOfCells(cells);
        const qint64 number = firstAttempt >= 0 ? firstAttempt / 86400000
                                                : -((-firstAttempt + 86399999) / 86400000);
        if (number != dayNumber) {
            dayNumber = number;
            day = QraWarehouseRows::dayBytesOf(firstAttempt);
            dayText = QString::fromLatin1(day);
            open.assign(size_t(shards), nullptr);
        }
        Batch *batch = open[size_t(shard)];
        if (!batch) {
            batch = &part->batches[qMakePair(shard, dayText)];
            open[size_t(shard)] = batch;
        }
        if (batch->rows == 0) {
            batch->shard = shard;
            batch->day = dayText;
            batch->firstDocument = id;
            batch->oldestReceivedMs = received;
        }
        const int before = batch->body.size();
        if (batch->rows == 1) {
            // Room for the rest of the part's share of rows like the first:
            // growing a body of megabytes row by row moves it time and again.
            const qint64 expected = (part->to - part->from) / shards + 1;
            batch->body.reserve(int(qMin<qint64>(part->maxBytes, before * expected * 5 / 4)));
        }
        const QraWarehouseRows::Cell &key = cells[0];
        const QByteArray fallbackKey = key.kind == QraWarehouseRows::Cell::Text && key.size > 0
            ? QByteArray()
            : keyPrefix + QByteArray::number(id);
        if (!QraWarehouseRows::appendJsonLine(&batch->body, cells, fallbackKey, day)) {
            part->error = QStringLiteral("a batch body past 2 GB");
            return;
        }
        ++batch->rows;
        batch->oldestReceivedMs = qMin(batch->oldestReceivedMs, received);
        part->oldestReceived = part->rows == 0 ? received : qMin(part->oldestReceived, received);
        part->last = id;
        ++part->rows;
        // Documents may be large: a formation holds its bodies in memory.
        part->bytes += batch->body.size() - before;
        if (part->bytes >= part->maxBytes && id < part->to) {
            part->complete = false;
            break;
        }
    }
    if (reader.failed()) {
        part->error = reader.errorText();
        return;
    }
    for (Batch &batch : part->batches) {
        if (!appendCompressed(&batch.stored, batch.body)) {
            part->error = QStringLiteral("cannot compress a batch");
            return;
        }
    }
    part->ok = true;
}

void QraWarehouseShipperPrivate::formWorker(int index)
{
    Connection connection(store, connectionPrefix + QStringLiteral("read-%1").arg(index));
    // Its reads go through the mapped file rather than a copy a page.
    if (store.engine() == QraStore::Engine::Sqlite && connection.db().isOpen())
        QSqlQuery(connection.db()).exec(QStringLiteral("PRAGMA mmap_size=1073741824"));
    QraWarehouseRows::ShardMemo shardMemo; // for this thread's parts
    quint64 seen = 0;
    for (;;) {
        FormPart *part = nullptr;
        {
            std::unique_lock<std::mutex> locker(formMutex);
            formChanged.wait(locker, [&] { return formStopping || formRound != seen; });
            if (formRound == seen)
                return; // stopping, and no round left unfinished
            seen = formRound;
            part = &formParts[size_t(index)];
        }
        QSqlDatabase &db = connection.db();
        // The part is this thread's alone until it says it is done.
        if (db.isOpen() || db.open())
            readPart(db, part, &shardMemo);
        else
            part->error = db.lastError().text();
        {
            std::lock_guard<std::mutex> locker(formMutex);
            --formPending;
        }
        formChanged.notify_all();
    }
}

// Takes what was committed past the cursor into batches of one shard and one
// day, and moves the cursor, in one transaction. Several readers share the
// range of ids, each on a connection of its own; their batches of one shard
// and day are joined in id order.
bool QraWarehouseShipperPrivate::formOnce(QSqlDatabase &db, bool *formedAny, QString *error)
{
    *formedAny = false;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const auto queryFailed = [&](const QSqlQuery &failedQuery) {
        *error = failedQuery.lastError().text();
        return false;
    };
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM warehouse_outbox")) || !query.next())
        return queryFailed(query);
    const qint64 pending = query.value(0).toLongLong();
    query.finish();
    if (pending >= qint64(options.pendingBatchesPerShard) * warehouse.shards.size())
        return true;
    const qint64 cursor = progressValue(db, QStringLiteral("cursor")).toLongLong();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!query.exec(QStringLiteral("SELECT MAX(id) FROM documents")) || !query.next())
        return queryFailed(query);
    const qint64 top = qMin(query.value(0).toLongLong(), cursor + options.maxBatchRows);
    query.finish();
    if (top <= cursor)
        return true;
    // Ids past the cursor are dense in SQLite; PostgreSQL's have gaps, and a
    // formation then holds fewer rows.
    const int readers = int(formWorkers.size());
    const qint64 span = (top - cursor + readers - 1) / readers;
    {
        std::unique_lock<std::mutex> locker(formMutex);
        formParts.assign(size_t(readers), FormPart());
        for (int i = 0; i < readers; ++i) {
            FormPart &part = formParts[size_t(i)];
            part.from = qMin(top, cursor + i * span);
            part.to = qMin(top, cursor + (i + 1) * span);
            if (store.engine() == QraStore::Engine::Postgresql)
                part.settledBefore = now - PostgresqlSettleMs;
            part.maxBytes = qMax<qint64>(1, options.maxFormedBytes / readers);
        }
        formPending = readers;
        ++formRound;
        formChanged.notify_all();
        formChanged.wait(locker, [&] { return formPending == 0; });
    }
    std::vector<FormPart> parts;
    {
        std::lock_guard<std::mutex> locker(formMutex);
        parts.swap(formParts);
    }
    // The prefix that was read whole: the cursor cannot pass a gap.
    QMap<QPair<int, QString>, Batch> batches;
    int rows = 0;
    qint64 last = cursor;
    qint64 oldestReceived = 0;
    bool full = false;
    for (FormPart &part : parts) {
        if (!part.ok) {
            *error = part.error;
            return false;
        }
        for (auto it = part.batches.begin(); it != part.batches.end(); ++it) {
            Batch &batch = batches[it.key()];
            if (batch.rows == 0) {
                batch = std::move(it.value());
                continue;
            }
            // Joined by the shard's sender, beside the other shards'.
            batch.followingBodies.push_back(std::move(it.value().body));
            batch.stored += it.value().stored;
            batch.rows += it.value().rows;
            batch.oldestReceivedMs = qMin(batch.oldestReceivedMs, it.value().oldestReceivedMs);
        }
        if (part.rows > 0) {
            last = part.last;
            oldestReceived
                = rows == 0 ? part.oldestReceived : qMin(oldestReceived, part.oldestReceived);
            rows += part.rows;
        }
        if (!part.complete) {
            full = true;
            break;
        }
        last = qMax(last, part.to);
    }
    if (store.engine() == QraStore::Engine::Postgresql && !full) {
        // Ids past the last settled row may still be committed.
        last = cursor;
        for (const FormPart &part : parts)
            last = qMax(last, part.rows > 0 ? part.last : cursor);
    }
    if (rows == 0
        || (!full && rows < options.minBatchRows && now - oldestReceived < options.flushMs))
        return true;
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    for (Batch &batch : batches) {
        if (!insertBatch(db, batch, error)) {
            db.rollback();
            return false;
        }
    }
    QSqlQuery move(db);
    move.prepare(QStringLiteral("UPDATE warehouse_progress SET value = ? WHERE name = 'cursor'"));
    move.addBindValue(QString::number(last));
    if (!move.exec() || !db.commit()) {
        *error = move.lastError().isValid() ? move.lastError().text() : db.lastError().text();
        db.rollback();
        return false;
    }
    {
        // What the senders would read back from the store; beyond a bound
        // they do read it back.
        std::lock_guard<std::mutex> locker(mutex);
        for (Batch &batch : batches) {
            qint64 size = batch.body.size();
            for (const QByteArray &more : batch.followingBodies)
                size += more.size();
            if (formedBytes + size > 2 * options.maxFormedBytes)
                continue;
            batch.heldBytes = size;
            formedBytes += size;
            batch.stored.clear();
            formedBatches[size_t(batch.shard)].push_back(std::move(batch));
        }
    }
    *formedAny = true;
    return true;
}

// The oldest batch of the shard in the store, its body from the formation
// when it is still held, else read back.
bool QraWarehouseShipperPrivate::takeBatch(QSqlDatabase &db, int shard, Batch *batch)
{
    std::set<qint64> answered;
    {
        std::lock_guard<std::mutex> locker(mutex);
        answered = unmarked[size_t(shard)];
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT id, day, first_document, rows, oldest_received_ms"
                                 " FROM warehouse_outbox WHERE shard = ? ORDER BY id LIMIT ?"));
    query.addBindValue(shard);
    query.addBindValue(qint64(answered.size()) + 1);
    if (!query.exec())
        return false;
    bool found = false;
    while (!found && query.next())
        found = answered.count(query.value(0).toLongLong()) == 0;
    if (!found)
        return false;
    batch->id = query.value(0).toLongLong();
    batch->shard = shard;
    batch->day = query.value(1).toString();
    batch->firstDocument = query.value(2).toLongLong();
    batch->rows = query.value(3).toInt();
    batch->oldestReceivedMs = query.value(4).toLongLong();
    batch->body.clear();
    batch->followingBodies.clear();
    query.finish();
    bool fromMemory = false;
    {
        std::lock_guard<std::mutex> locker(mutex);
        std::deque<Batch> &held = formedBatches[size_t(shard)];
        while (!held.empty() && held.front().id <= batch->id) {
            Batch front = std::move(held.front());
            held.pop_front();
            formedBytes -= front.heldBytes;
            if (front.id == batch->id) {
                batch->body = std::move(front.body);
                batch->followingBodies = std::move(front.followingBodies);
                fromMemory = true;
                break;
            }
        }
    }
    // The parts of the formation's readers stay apart: they go out one after
    // the other.
    if (fromMemory)
        return true;
    query.prepare(QStringLiteral("SELECT body FROM warehouse_outbox WHERE id = ?"));
    query.addBindValue(batch->id);
    if (!query.exec() || !query.next())
        return false;
    if (!bodyOfStored(query.value(0).toByteArray(), &batch->body)) {
        failed(QStringLiteral("the outbox's batch %1 cannot be decompressed").arg(batch->id));
        return false;
    }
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
        } else if (QString why; !formOnce(db, &formedAny, &why)) {
            if (!reported)
                failed(QStringLiteral("cannot form batches in the store: ") + why.simplified());
            reported = true;
            db.close();
        } else {
            reported = false;
            // The senders first: the counts are for the status only.
            if (formedAny)
                wake();
            updateCounts(db);
        }
        if (formedAny)
            continue;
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

void QraWarehouseShipperPrivate::mark()
{
    Connection connection(store, connectionPrefix + QStringLiteral("mark"));
    int backoffMs = options.firstBackoffMs;
    bool reported = false;
    for (;;) {
        std::vector<qint64> ids;
        {
            std::unique_lock<std::mutex> locker(mutex);
            changed.wait(locker, [&] { return markStopping || !toMark.empty(); });
            if (toMark.empty())
                return;
            ids.swap(toMark);
        }
        QSqlDatabase &db = connection.db();
        bool ok = (db.isOpen() || db.open()) && db.transaction();
        QSqlQuery query(db);
        query.prepare(QStringLiteral("DELETE FROM warehouse_outbox WHERE id = ?"));
        for (qint64 id : ids) {
            query.addBindValue(id);
            ok = ok && query.exec();
        }
        ok = ok && db.commit();
        if (!ok) {
            const QString why
                = query.lastError().isValid() ? query.lastError().text() : db.lastError().text();
            db.rollback();
            // Sent again once the store is back: the warehouse drops them then.
            if (!reported)
                failed(QStringLiteral("cannot mark batches shipped: ") + why.simplified());
            reported = true;
            db.close();
            {
                std::lock_guard<std::mutex> locker(mutex);
                if (stopping)
                    return; // what is left is sent again at the next start
                toMark.insert(toMark.begin(), ids.begin(), ids.end());
            }
            pause(backoffMs);
            backoffMs = qMin(backoffMs * 2, options.maxBackoffMs);
            continue;
        }
        reported = false;
        backoffMs = options.firstBackoffMs;
        {
            std::lock_guard<std::mutex> locker(mutex);
            for (std::set<qint64> &shard : unmarked) {
                for (qint64 id : ids)
                    shard.erase(id);
            }
            // A sender that found only marked batches looks again.
            ++formed;
        }
        changed.notify_all();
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
    // While the first batch is being formed.
    for (int other = 0; other < replicas.size(); ++other)
        prepareReplica(client, shard, other);
    Batch batch;
    bool found = false; // batch holds the shard's oldest unanswered one
    for (;;) {
        QSqlDatabase &db = connection.db();
        quint64 formedBefore;
        {
            std::lock_guard<std::mutex> locker(mutex);
            if (stopping)
                return;
            formedBefore = formed;
        }
        // A retry sends the batch it holds: the same bytes as the store's.
        if (!found)
            found = (db.isOpen() || db.open()) && takeBatch(db, shard, &batch);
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
        std::vector<QByteArray> parts {batch.body};
        parts.insert(parts.end(), batch.followingBodies.begin(), batch.followingBodies.end());
        const QraClickHouseClient::Reply reply
            = client.post(replicas[replica], insert, parts, settings);
        parts.clear();
        ++attempt;
        QSqlQuery query(db);
        if (reply.ok()) {
            found = false;
            {
                std::lock_guard<std::mutex> locker(mutex);
                toMark.push_back(batch.id);
                unmarked[size_t(shard)].insert(batch.id);
            }
            changed.notify_all();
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
            for (const QByteArray &more : batch.followingBodies)
                batch.body += more;
            batch.followingBodies.clear();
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
                    piece.stored.clear();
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
            found = false;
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
    d->formedBatches.resize(size_t(warehouse.shards.size()));
    d->unmarked.resize(size_t(warehouse.shards.size()));
}

QraWarehouseShipper::~QraWarehouseShipper()
{
    // What waits for the next start, for the operator who stops the service.
    const Lag left = lag();
    if (left.rows > 0)
        warn(QStringLiteral("stopping with %1 rows not yet shipped, the oldest %2 s old; they "
                            "ship at the next start")
                 .arg(left.rows)
                 .arg(left.oldestAgeMs / 1000));
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->stopping = true;
    }
    d->abortRequests = true;
    d->changed.notify_all();
    for (std::thread &thread : d->threads)
        thread.join();
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->markStopping = true;
    }
    d->changed.notify_all();
    if (d->marker.joinable())
        d->marker.join();
    // After the former: it may be waiting for a round of theirs.
    {
        std::lock_guard<std::mutex> locker(d->formMutex);
        d->formStopping = true;
    }
    d->formChanged.notify_all();
    for (std::thread &thread : d->formWorkers)
        thread.join();
}

bool QraWarehouseShipper::start(QString *error)
{
    if (!d->prepare(error))
        return false;
    for (int i = 0; i < qMax(1, d->options.formReaders); ++i)
        d->formWorkers.emplace_back([this, i] { d->formWorker(i); });
    d->threads.emplace_back([this] { d->form(); });
    for (int shard = 0; shard < d->warehouse.shards.size(); ++shard)
        d->threads.emplace_back([this, shard] { d->send(shard); });
    d->marker = std::thread([this] { d->mark(); });
    return true;
}

QraWarehouseShipper::Status QraWarehouseShipper::status() const
{
    std::lock_guard<std::mutex> locker(d->mutex);
    return d->status;
}

QraWarehouseShipper::Lag QraWarehouseShipper::lag() const
{
    return lagOf(status(), QDateTime::currentMSecsSinceEpoch());
}

QraWarehouseShipper::Lag QraWarehouseShipper::lagOf(const Status &status, qint64 nowMs)
{
    Lag lag;
    lag.rows = status.unformedRows + status.pendingRows;
    if (lag.rows > 0 && status.oldestPendingMs > 0)
        lag.oldestAgeMs = qMax<qint64>(0, nowMs - status.oldestPendingMs);
    return lag;
}
