#include "qrastorewriter.h"

#include "qrasqliteinserter.h"
#include "qrawalsyncer.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QVersionNumber>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

using Clock = std::chrono::steady_clock;

// Rows removed by one retention statement: a long delete must not hold up
// the documents that wait for their commit.
constexpr int RetentionChunk = 5000;

std::atomic<quint64> connectionCounter {0};

// Two kept the server busy under the store figure's load; four did no
// better.
constexpr int PostgresqlConnections = 2;

struct PgConnectionClose
{
    void operator()(PGconn *connection) const { PQfinish(connection); }
};
struct PgResultClear
{
    void operator()(PGresult *result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClear>;

QString pgError(PGconn *connection, const PGresult *result = nullptr)
{
    const char *message = result ? PQresultErrorMessage(result) : "";
    if (!*message)
        message = PQerrorMessage(connection);
    return *message ? QString::fromUtf8(message).trimmed() : QStringLiteral("no answer");
}

} // namespace

// One connection of the writer, with its own thread (a connection belongs
// to one thread) and what it prepared on the connection.
struct QraStoreWriterLane
{
    QString connectionName;
    // PostgreSQL: libpq itself. Qt's driver sends a prepared statement's
    // values as literals in the text of an EXECUTE, escaped and parsed
    // again: the batch's arrays go as parameters instead.
    std::unique_ptr<PGconn, PgConnectionClose> pg;
    // One insert of arrays a table, prepared on first use.
    std::set<int> pgPrepared;
    // A plain thread: its join orders everything it did before the
    // destructor goes on, visibly to a thread checker.
    std::thread thread;
    bool connected = false;
    // SQLite: the multi-row inserts, prepared on first use, one per table and
    // number of rows; nextChunk() keeps those few, so that batches of all
    // sizes reuse them.
    std::unique_ptr<QraSqliteInserter> sqliteInserter;
    std::vector<QraStoreRow> unbound; // rows of the batch just written
    std::unique_ptr<QSqlQuery> control; // BEGIN, COMMIT, ROLLBACK
    // SQLite with a write-ahead log: the durability of each commit, behind us.
    std::unique_ptr<QraWalSyncer> syncer;
    Clock::time_point nextReconnect;
    quint64 rowsCommitted = 0;
    quint64 commits = 0;
};

class QraStoreWriterPrivate
{
public:
    struct Item
    {
        quint64 ticket;
        QraStoreRow row;
    };
    using Lane = QraStoreWriterLane;

    QraStoreWriterPrivate(const QraStore &store, const QraStoreWriter::Options &options,
                          QraStoreWriter::Done done)
        : store(store)
        , options(options)
        , done(std::move(done))
    {
        // A PostgreSQL server takes batches from several connections at once:
        // while one connection's batch is bound, sent or answered, another's
        // is inserted, and a batch waiting for a lock holds up no other. An
        // SQLite file has one writer at a time.
        const int count
            = store.engine() == QraStore::Engine::Postgresql ? PostgresqlConnections : 1;
        for (int i = 0; i < count; ++i) {
            lanes.push_back(std::make_unique<Lane>());
            lanes.back()->connectionName
                = QStringLiteral("qra-store-writer-") + QString::number(++connectionCounter);
        }
    }

    void run(Lane &lane, bool first, std::promise<QString> *started);
    bool connectStore(Lane &lane, bool first, QString *error);
    void startSyncer(Lane &lane, QSqlDatabase &db);
    void disconnectStore(Lane &lane);
    using Spent = std::vector<QraStoreRow>;

    void discard(Lane &lane, std::deque<Item> &batch);
    QString insertChunk(Lane &lane, std::deque<Item>::const_iterator first, int rows,
                        QVector<QraStoreWriter::Result> *results);
    QString insertArrays(Lane &lane, std::deque<Item>::const_iterator first,
                         std::deque<Item>::const_iterator end,
                         QVector<QraStoreWriter::Result> *results);
    void noteOutcomes(const QVector<QString> &returned, std::deque<Item>::const_iterator first,
                      std::deque<Item>::const_iterator end,
                      QVector<QraStoreWriter::Result> *results);
    QString commit(Lane &lane, const std::deque<Item> &batch,
                   QVector<QraStoreWriter::Result> *results);
    void writeBatch(Lane &lane, std::deque<Item> &batch);
    void refuse(Lane &lane, std::deque<Item> &batch);
    bool isAlive(Lane &lane);
    // BEGIN, COMMIT and the like on the lane's connection; false with a
    // reason. affected: the rows the statement changed.
    bool execute(Lane &lane, const QString &statement, QString *error, int *affected = nullptr);
    QString insertArraysPg(Lane &lane, std::deque<Item>::const_iterator first,
                           std::deque<Item>::const_iterator end,
                           const QVector<const QraStoreRow *> &rows,
                           QVector<QraStoreWriter::Result> *results);
    void applyRetention(Lane &lane);
    void gather(std::unique_lock<std::mutex> &locker, bool connected);
    void answer(const QVector<QraStoreWriter::Result> &results);
    void stopLanes();

    const QraStore store;
    const QraStoreWriter::Options options;
    const QraStoreWriter::Done done;
    std::vector<std::unique_ptr<Lane>> lanes;
    // Done is called by one lane (or its syncer) at a time.
    std::mutex doneMutex;

    // Guarded by mutex: the hand-over from the service's threads.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable gatherWake; // the lane that gathers
    std::deque<Item> queue;
    bool stopping = false;
    // A lane is gathering the next batch; the others wait their turn.
    bool gathering = false;
    // Rows the writer is done with. They were built in the threads that
    // submit, which free them (at their next submit, outside the lock): in
    // the writer those frees of another thread's memory would hold up the
    // next batch.
    Spent spent;
    size_t lastBatch = 0; // rows the last batch found queued

    // The first lane's own.
    Clock::time_point nextRetention;
    // The owner's: the lanes were stopped.
    bool stopped = false;
};

// Under load rows come back in waves, as the answers to the last batches
// reach their clients. A batch taken at the first rows of a wave commits on
// its own what a moment later would share one commit, and the waves after it
// split again. So a writer of one connection, while far fewer rows wait than
// the last batch found, lets the wave end first: until no row has come for a
// short gap, a millisecond at most. A single client's rows never wait.
void QraStoreWriterPrivate::gather(std::unique_lock<std::mutex> &locker, bool connected)
{
    constexpr auto Gap = std::chrono::microseconds(150);
    constexpr auto Longest = std::chrono::milliseconds(1);
    if (connected && !stopping && queue.size() * 2 < lastBatch) {
        const auto deadline = Clock::now() + Longest;
        size_t seen = queue.size();
        while (queue.size() < lastBatch) {
            const auto quietUntil = std::min(deadline, Clock::now() + Gap);
            gatherWake.wait_until(locker, quietUntil,
                                  [&] { return stopping || queue.size() != seen; });
            if (stopping || queue.size() == seen)
                break; // quiet, or out of time
            seen = queue.size();
        }
    }
    lastBatch = queue.size();
}

bool QraStoreWriterPrivate::connectStore(Lane &lane, bool first, QString *error)
{
    bool &connected = lane.connected;
    std::unique_ptr<QSqlQuery> &control = lane.control;
    if (store.engine() == QraStore::Engine::Postgresql) {
        // The schema through Qt, as every reader of the store prepares it.
        if (first) {
            {
                QSqlDatabase db = store.open(lane.connectionName);
                if (!db.isOpen())
                    *error = db.lastError().text();
                else
                    QraStore::prepareSchema(db, error);
            }
            QSqlDatabase::removeDatabase(lane.connectionName);
            if (!error->isEmpty())
                return false;
        }
        lane.pg.reset(PQconnectdb(store.postgresqlConnectionInfo().constData()));
        connected = lane.pg && PQstatus(lane.pg.get()) == CONNECTION_OK;
        if (!connected) {
            *error = lane.pg ? pgError(lane.pg.get()) : QStringLiteral("out of memory");
            disconnectStore(lane);
        }
        return connected;
    }
    {
        QSqlDatabase db = store.open(lane.connectionName);
        if (!db.isOpen()) {
            *error = db.lastError().text();
        } else if (!first || QraStore::prepareSchema(db, error)) {
            connected = true;
            control = std::make_unique<QSqlQuery>(db);
            // The outcome of each document comes back with its insert.
            if (store.engine() == QraStore::Engine::Sqlite) {
                const QString version
                    = control->exec(QStringLiteral("SELECT sqlite_version()")) && control->next()
                    ? control->value(0).toString()
                    : QString();
                control->finish();
                if (QVersionNumber::fromString(version) < QVersionNumber(3, 35)) {
                    *error = QStringLiteral("the store needs SQLite 3.35 or newer, not \"%1\"")
                                 .arg(version);
                    connected = false;
                } else {
                    startSyncer(lane, db);
                    lane.sqliteInserter = QraSqliteInserter::forConnection(db);
                    if (!lane.sqliteInserter) {
                        *error = QStringLiteral("no handle of the SQLite connection");
                        connected = false;
                    }
                }
            }
        }
    }
    if (!connected)
        disconnectStore(lane);
    return connected;
}

// Commits stop waiting for the disk only where the log can be synced behind
// them: in write-ahead mode, with the log's file at hand. Otherwise each
// commit stays durable on its own (synchronous=FULL).
void QraStoreWriterPrivate::startSyncer(Lane &lane, QSqlDatabase &db)
{
    QSqlQuery query(db);
    const bool wal = query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next()
        && query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    query.finish();
    if (!wal)
        return;
    sqlite3 *connection = QraStore::sqliteHandle(db);
    const char *database = connection ? sqlite3_db_filename(connection, "main") : nullptr;
    const char *log = database && *database ? sqlite3_filename_wal(database) : nullptr;
    if (!log || !*log)
        return;
    QString why;
    QraWalSyncer::Sync sync = QraWalSyncer::fileSync(QFile::decodeName(log), &why);
    if (!sync)
        return;
    auto started = std::make_unique<QraWalSyncer>(
        std::move(sync),
        [this](const QVector<QraStoreWriter::Result> &results) { answer(results); });
    if (query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")))
        lane.syncer = std::move(started);
}

void QraStoreWriterPrivate::disconnectStore(Lane &lane)
{
    // What was committed is synced and answered before the connection goes.
    lane.syncer.reset();
    lane.connected = false;
    lane.sqliteInserter.reset();
    lane.control.reset();
    lane.pg.reset();
    lane.pgPrepared.clear();
    {
        QSqlDatabase db = QSqlDatabase::database(lane.connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(lane.connectionName);
}

void QraStoreWriterPrivate::answer(const QVector<QraStoreWriter::Result> &results)
{
    std::lock_guard<std::mutex> locker(doneMutex);
    done(results);
}

bool QraStoreWriterPrivate::execute(Lane &lane, const QString &statement, QString *error,
                                    int *affected)
{
    if (lane.pg) {
        const PgResult result(PQexec(lane.pg.get(), statement.toUtf8().constData()));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            *error = pgError(lane.pg.get(), result.get());
            return false;
        }
        if (affected)
            *affected = QByteArray(PQcmdTuples(result.get())).toInt();
        return true;
    }
    QSqlQuery &query = *lane.control;
    if (!query.exec(statement)) {
        *error = query.lastError().text();
        return false;
    }
    if (affected)
        *affected = query.numRowsAffected();
    query.finish();
    return true;
}

bool QraStoreWriterPrivate::isAlive(Lane &lane)
{
    if (lane.pg) {
        QString ignored;
        return PQstatus(lane.pg.get()) == CONNECTION_OK
            && execute(lane, QStringLiteral("SELECT 1"), &ignored);
    }
    QSqlDatabase db = QSqlDatabase::database(lane.connectionName, false);
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    return query.exec(QStringLiteral("SELECT 1")) && query.next();
}

void QraStoreWriterPrivate::refuse(Lane &lane, std::deque<Item> &batch)
{
    QVector<QraStoreWriter::Result> results;
    results.reserve(int(batch.size()));
    for (const Item &item : batch)
        results.append({item.ticket, QraStoreWriter::Outcome::Unavailable});
    // The clients hear first; freeing the rows can wait that long.
    answer(results);
    discard(lane, batch);
}

void QraStoreWriterPrivate::discard(Lane &lane, std::deque<Item> &batch)
{
    std::vector<QraStoreRow> &unbound = lane.unbound;
    for (Item &item : batch)
        unbound.push_back(std::move(item.row));
    batch.clear();
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (spent.empty()) {
            spent.swap(unbound);
        } else {
            std::move(unbound.begin(), unbound.end(), std::back_inserter(spent));
            unbound.clear();
        }
    }
}

// One INSERT for rows items of one table from first on.
QString QraStoreWriterPrivate::insertChunk(Lane &lane, std::deque<Item>::const_iterator first,
                                           int rows, QVector<QraStoreWriter::Result> *results)
{
    QVector<const QraStoreRow *> values;
    values.reserve(rows);
    const auto end = first + rows;
    for (auto item = first; item != end; ++item)
        values.append(&item->row);
    QVector<QString> returned;
    returned.reserve(rows);
    QString failure;
    if (!lane.sqliteInserter->insert(first->row.table, values, &returned, &failure))
        return failure.isEmpty() ? QStringLiteral("insert failed") : failure;
    noteOutcomes(returned, first, end, results);
    return QString();
}

// PostgreSQL: all rows of one table in one statement, whatever their number,
// so that a batch costs one round trip a table, and no statement is prepared
// for each size.
QString QraStoreWriterPrivate::insertArrays(Lane &lane, std::deque<Item>::const_iterator first,
                                            std::deque<Item>::const_iterator end,
                                            QVector<QraStoreWriter::Result> *results)
{
    const QraStoreRow::Table table = first->row.table;
    const int columns = QraStoreRow::columns(table).size();
    QVector<const QraStoreRow *> rows;
    rows.reserve(int(end - first));
    for (auto item = first; item != end; ++item) {
        if (item->row.values.size() != columns)
            return QStringLiteral("a row of %1 values for %2 columns")
                .arg(item->row.values.size())
                .arg(columns);
        if (item->row.elementEnds.size() != columns)
            return QStringLiteral("a row whose array elements were not made");
        rows.append(&item->row);
    }
    return insertArraysPg(lane, first, end, rows, results);
}

QString QraStoreWriterPrivate::insertArraysPg(Lane &lane, std::deque<Item>::const_iterator first,
                                              std::deque<Item>::const_iterator end,
                                              const QVector<const QraStoreRow *> &rows,
                                              QVector<QraStoreWriter::Result> *results)
{
    PGconn *const connection = lane.pg.get();
    const QraStoreRow::Table table = first->row.table;
    const QByteArray name = "qra_insert_" + QByteArray::number(int(table));
    if (!lane.pgPrepared.count(int(table))) {
        // libpq numbers its placeholders.
        const QString statement = QraStoreRow::arrayInsertStatement(table);
        QString numbered;
        numbered.reserve(statement.size() + 64);
        int parameter = 0;
        for (const QChar c : statement) {
            if (c == QLatin1Char('?'))
                numbered += QLatin1Char('$') + QString::number(++parameter);
            else
                numbered += c;
        }
        const PgResult prepared(
            PQprepare(connection, name.constData(), numbered.toUtf8().constData(), 0, nullptr));
        if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
            return pgError(connection, prepared.get());
        lane.pgPrepared.insert(int(table));
    }
    const int columns = rows.constFirst()->elementEnds.size();
    std::vector<QByteArray> arrays(static_cast<size_t>(columns));
    std::vector<const char *> values(static_cast<size_t>(columns));
    for (int column = 0; column < columns; ++column) {
        arrays[size_t(column)] = QraStoreRow::joinArrayElements(rows, column).toUtf8();
        values[size_t(column)] = arrays[size_t(column)].constData();
    }
    // Outside a transaction block the statement is one of its own: durable
    // when its answer is in, as the server syncs its log before it answers.
    const PgResult result(
        PQexecPrepared(connection, name.constData(), columns, values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        return pgError(connection, result.get());
    QVector<QString> returned;
    if (table == QraStoreRow::Table::Documents) {
        const int count = PQntuples(result.get());
        returned.reserve(count);
        for (int i = 0; i < count; ++i) {
            if (!PQgetisnull(result.get(), i, 0))
                returned.append(QString::fromUtf8(PQgetvalue(result.get(), i, 0),
                                                  PQgetlength(result.get(), i, 0)));
        }
    }
    noteOutcomes(returned, first, end, results);
    return QString();
}

void QraStoreWriterPrivate::noteOutcomes(const QVector<QString> &returned,
                                         std::deque<Item>::const_iterator first,
                                         std::deque<Item>::const_iterator end,
                                         QVector<QraStoreWriter::Result> *results)
{
    if (first->row.table != QraStoreRow::Table::Documents) {
        for (auto item = first; item != end; ++item)
            results->append({item->ticket, QraStoreWriter::Outcome::Stored});
        return;
    }
    // The keys stored; any other keyed document was there already, or came
    // earlier in this batch. A document without a key is always stored.
    // Mostly every keyed document is new: as many keys came back as went in,
    // and none went in twice (the batch is sorted by key, so twins are
    // neighbours). Then there is nothing to look up.
    int keyed = 0;
    bool twins = false;
    const QString *previous = nullptr;
    for (auto item = first; item != end; ++item) {
        const QVariant &key = item->row.values.constFirst();
        if (key.isNull())
            continue;
        const QString *text = static_cast<const QString *>(key.constData());
        twins = twins || (previous && *previous == *text);
        previous = text;
        ++keyed;
    }
    if (!twins && keyed == returned.size()) {
        for (auto item = first; item != end; ++item)
            results->append({item->ticket, QraStoreWriter::Outcome::Stored});
        return;
    }
    QSet<QString> stored;
    stored.reserve(returned.size());
    for (const QString &key : qAsConst(returned))
        stored.insert(key);
    for (auto item = first; item != end; ++item) {
        const QVariant &key = item->row.values.constFirst();
        const bool isNew
            = key.isNull() || stored.remove(*static_cast<const QString *>(key.constData()));
        results->append(
            {item->ticket,
             isNew ? QraStoreWriter::Outcome::Stored : QraStoreWriter::Outcome::Duplicate});
    }
}

QString QraStoreWriterPrivate::commit(Lane &lane, const std::deque<Item> &batch,
                                      QVector<QraStoreWriter::Result> *results)
{
    const bool sqlite = store.engine() == QraStore::Engine::Sqlite;
    // On PostgreSQL a batch of one table is one statement, which is a
    // transaction of its own: durable when it returns, all or nothing. It
    // saves the two round trips of BEGIN and COMMIT.
    const bool ownTransaction = sqlite || batch.front().row.table != batch.back().row.table;
    QString failure;
    if (ownTransaction
        && !execute(lane, sqlite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"),
                    &failure))
        return failure;
    const auto rollBack = [&](const QString &failure) {
        QString ignored;
        if (ownTransaction)
            execute(lane, QStringLiteral("ROLLBACK"), &ignored);
        return failure;
    };
    // The batch is sorted by table: each run of one table goes in one
    // statement (PostgreSQL) or in chunks (SQLite).
    for (auto first = batch.cbegin(); first != batch.cend();) {
        auto end = first + 1;
        while (end != batch.cend() && end->row.table == first->row.table)
            ++end;
        if (!sqlite) {
            const QString failure = insertArrays(lane, first, end, results);
            if (!failure.isEmpty())
                return rollBack(failure);
            first = end;
            continue;
        }
        for (int left = int(end - first); left > 0;) {
            const int rows = QraStoreRow::nextChunk(left);
            const QString failure = insertChunk(lane, first, rows, results);
            if (!failure.isEmpty())
                return rollBack(failure);
            first += rows;
            left -= rows;
        }
    }
    if (ownTransaction && !execute(lane, QStringLiteral("COMMIT"), &failure))
        return rollBack(failure.isEmpty() ? QStringLiteral("commit failed") : failure);
    return QString();
}

void QraStoreWriterPrivate::writeBatch(Lane &lane, std::deque<Item> &batch)
{
    // Services sharing a database insert keys in one order, so that two
    // batches holding the same keys wait for each other instead of
    // deadlocking.
    auto before = [](const Item &a, const Item &b) {
        if (a.row.table != b.row.table)
            return a.row.table < b.row.table;
        if (a.row.table != QraStoreRow::Table::Documents)
            return false;
        // Both keys are strings or NULL, which comes first.
        const QVariant &first = a.row.values.constFirst();
        const QVariant &second = b.row.values.constFirst();
        if (first.isNull() || second.isNull())
            return first.isNull() && !second.isNull();
        return *static_cast<const QString *>(first.constData())
            < *static_cast<const QString *>(second.constData());
    };
    // Mostly in order already when one client sends in sequence.
    if (!std::is_sorted(batch.begin(), batch.end(), before))
        std::stable_sort(batch.begin(), batch.end(), before);
    QVector<QraStoreWriter::Result> results;
    results.reserve(int(batch.size()));
    QString failure = commit(lane, batch, &results);
    if (!failure.isEmpty() && isAlive(lane)) {
        // The engine gave up on this transaction (a conflict with another
        // service, say) but is there: once more before the clients hear of it.
        results.clear();
        failure = commit(lane, batch, &results);
    }
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "qra-collector: store: %s\n", qPrintable(failure.simplified()));
        // Whatever broke, a fresh connection is the way back; it is tried
        // with the next batch.
        disconnectStore(lane);
        lane.nextReconnect = Clock::now();
        refuse(lane, batch);
        return;
    }
    lane.rowsCommitted += batch.size();
    ++lane.commits;
    // The clients hear first; freeing the rows can wait that long.
    if (lane.syncer)
        lane.syncer->hand(std::move(results));
    else
        answer(results);
    discard(lane, batch);
}

void QraStoreWriterPrivate::applyRetention(Lane &lane)
{
    const qint64 cutoff
        = QDateTime::currentMSecsSinceEpoch() - qint64(options.retentionDays) * 24 * 3600 * 1000;
    const struct
    {
        const char *table;
        const char *column;
    } targets[] = {
        {"documents", "first_attempt_ms"}, {"ga4_hits", "received_ms"}, {"ua_hits", "received_ms"}};
    for (const auto &target : targets) {
        QString condition;
        if (qstrcmp(target.table, "documents") == 0
            && !options.documentRetentionCondition.isEmpty())
            condition = QStringLiteral(" AND ") + options.documentRetentionCondition;
        const QString statement
            = QStringLiteral(
                  "DELETE FROM %1 WHERE id IN (SELECT id FROM %1 WHERE %2 < %3%5 LIMIT %4)")
                  .arg(QLatin1String(target.table), QLatin1String(target.column))
                  .arg(cutoff)
                  .arg(RetentionChunk)
                  .arg(condition);
        QString failure;
        int deleted = 0;
        if (!execute(lane, statement, &failure, &deleted)) {
            std::fprintf(stderr, "qra-collector: store retention: %s\n",
                         qPrintable(failure.simplified()));
            return;
        }
        // More to delete: come back right after the next batch.
        if (deleted >= RetentionChunk) {
            nextRetention = Clock::now();
            return;
        }
    }
    nextRetention = Clock::now() + std::chrono::milliseconds(options.retentionIntervalMs);
}

void QraStoreWriterPrivate::run(Lane &lane, bool first, std::promise<QString> *started)
{
    QString error;
    if (!connectStore(lane, first, &error)) {
        started->set_value(error.isEmpty() ? QStringLiteral("cannot open the store") : error);
        return;
    }
    started->set_value(QString());
    // Retention is the first lane's: one delete at a time is enough.
    const bool retention = first && options.retentionDays > 0;
    if (retention)
        nextRetention = Clock::now();

    std::deque<Item> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> locker(mutex);
            auto ready = [&] { return stopping ? !gathering : !queue.empty() && !gathering; };
            if (retention)
                wake.wait_until(locker, nextRetention, ready);
            else
                wake.wait(locker, ready);
            if (stopping && queue.empty())
                break;
            if (!queue.empty() && !gathering) {
                gathering = true;
                // Several connections share the commits' cost among them: a
                // batch taken at the first rows of a wave leaves the rest to
                // the next connection at once, which beat waiting for the
                // wave by half (PostgreSQL, 256 clients).
                if (lanes.size() == 1)
                    gather(locker, lane.connected);
                else
                    lastBatch = queue.size();
                gathering = false;
                while (!queue.empty() && int(batch.size()) < options.maxBatch) {
                    batch.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
            }
        }
        // What this batch left, or what came meanwhile, is the next lane's.
        wake.notify_all();
        if (!lane.connected && Clock::now() >= lane.nextReconnect) {
            lane.nextReconnect
                = Clock::now() + std::chrono::milliseconds(options.reconnectIntervalMs);
            QString why;
            if (connectStore(lane, first, &why))
                std::fprintf(stderr, "qra-collector: store: connected again\n");
        }
        if (!batch.empty()) {
            if (lane.connected)
                writeBatch(lane, batch);
            else
                refuse(lane, batch);
        }
        if (retention && lane.connected && Clock::now() >= nextRetention)
            applyRetention(lane);
    }
    disconnectStore(lane);
}

void QraStoreWriterPrivate::stopLanes()
{
    if (stopped)
        return;
    stopped = true;
    {
        std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
    }
    wake.notify_all();
    gatherWake.notify_all();
    quint64 rows = 0;
    quint64 commits = 0;
    for (const std::unique_ptr<Lane> &lane : lanes) {
        if (lane->thread.joinable())
            lane->thread.join();
        rows += lane->rowsCommitted;
        commits += lane->commits;
    }
    // How well the commits were shared, for whoever tunes the load.
    if (commits > 0)
        std::fprintf(stderr, "qra-collector: store: %llu rows in %llu transactions\n",
                     static_cast<unsigned long long>(rows),
                     static_cast<unsigned long long>(commits));
}

QraStoreWriter::QraStoreWriter(const QraStore &store, const Options &options, Done done)
    : d(std::make_unique<QraStoreWriterPrivate>(store, options, std::move(done)))
{ }

QraStoreWriter::~QraStoreWriter()
{
    d->stopLanes();
}

bool QraStoreWriter::start(QString *error)
{
    // The first lane prepares the schema before the others connect.
    for (size_t i = 0; i < d->lanes.size(); ++i) {
        QraStoreWriterLane &lane = *d->lanes[i];
        std::promise<QString> started;
        std::future<QString> result = started.get_future();
        lane.thread = std::thread([this, &lane, i, &started] { d->run(lane, i == 0, &started); });
        const QString why = result.get();
        if (!why.isEmpty()) {
            lane.thread.join();
            d->stopLanes();
            *error = why;
            return false;
        }
    }
    return true;
}

void QraStoreWriter::submit(quint64 ticket, QraStoreRow row)
{
    // The engine's form of the values is made here, in the many threads
    // that submit, where the row was just built, not in the one writer
    // every document waits for.
    if (d->store.engine() == QraStore::Engine::Postgresql)
        row.prepareArrayElements();
    else
        row.prepareUtf8Texts();
    QraStoreWriterPrivate::Spent spent;
    bool gathering = false;
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->queue.push_back({ticket, std::move(row)});
        spent.swap(d->spent);
        gathering = d->gathering;
    }
    if (gathering)
        d->gatherWake.notify_one();
    else
        d->wake.notify_one();
}
