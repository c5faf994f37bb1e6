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
#include <map>
#include <mutex>
#include <thread>

#include <sqlite3.h>

namespace {

using Clock = std::chrono::steady_clock;

// Rows removed by one retention statement: a long delete must not hold up
// the documents that wait for their commit.
constexpr int RetentionChunk = 5000;

std::atomic<quint64> connectionCounter {0};

} // namespace

class QraStoreWriterPrivate
{
public:
    struct Item
    {
        quint64 ticket;
        QraStoreRow row;
    };

    QraStoreWriterPrivate(const QraStore &store, const QraStoreWriter::Options &options,
                          QraStoreWriter::Done done)
        : store(store)
        , options(options)
        , done(std::move(done))
        , connectionName(QStringLiteral("qra-store-writer-") + QString::number(++connectionCounter))
    { }

    void run(std::promise<QString> *started);
    bool connectStore(QString *error);
    void startSyncer(QSqlDatabase &db);
    void disconnectStore();
    using Spent = std::vector<QraStoreRow>;

    QSqlQuery *arrayInsertOf(QraStoreRow::Table table, QString *error);
    void discard(std::deque<Item> &batch);
    QString insertChunk(std::deque<Item>::const_iterator first, int rows,
                        QVector<QraStoreWriter::Result> *results);
    QString insertArrays(std::deque<Item>::const_iterator first,
                         std::deque<Item>::const_iterator end,
                         QVector<QraStoreWriter::Result> *results);
    void noteOutcomes(const QVector<QString> &returned, std::deque<Item>::const_iterator first,
                      std::deque<Item>::const_iterator end,
                      QVector<QraStoreWriter::Result> *results);
    QString commit(const std::deque<Item> &batch, QVector<QraStoreWriter::Result> *results);
    void writeBatch(std::deque<Item> &batch);
    void refuse(std::deque<Item> &batch);
    bool isAlive();
    void applyRetention();
    void gather(std::unique_lock<std::mutex> &locker);

    const QraStore store;
    const QraStoreWriter::Options options;
    const QraStoreWriter::Done done;
    const QString connectionName;
    // A plain thread: its join orders everything it did before the
    // destructor goes on, visibly to a thread checker.
    std::thread thread;

    // Guarded by mutex: the hand-over from the service's threads.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    bool stopping = false;
    // Rows the writer is done with. They were built in the threads that
    // submit, which free them (at their next submit, outside the lock): in
    // the writer those frees of another thread's memory would hold up the
    // next batch.
    Spent spent;

    // The writer thread's own.
    bool connected = false;
    // PostgreSQL: one insert of arrays a table, prepared on first use.
    std::map<int, std::unique_ptr<QSqlQuery>> arrayInserts;
    // SQLite: the multi-row inserts, prepared on first use, one per table and
    // number of rows; nextChunk() keeps those few, so that batches of all
    // sizes reuse them.
    std::unique_ptr<QraSqliteInserter> sqliteInserter;
    Spent unbound; // rows of the batch just written
    std::unique_ptr<QSqlQuery> control; // BEGIN, COMMIT, ROLLBACK
    // SQLite with a write-ahead log: the durability of each commit, behind us.
    std::unique_ptr<QraWalSyncer> syncer;
    Clock::time_point nextReconnect;
    Clock::time_point nextRetention;
    size_t lastBatch = 0; // rows the last batch found queued
};

// Under load rows come back in waves, as the answers to the last batches
// reach their clients. A batch taken at the first rows of a wave commits on
// its own what a moment later would share one commit, and the waves after it
// split again. So while far fewer rows wait than the last batch found, the
// writer lets the wave end first: until no row has come for a short gap, a
// millisecond at most. A single client's rows never wait.
void QraStoreWriterPrivate::gather(std::unique_lock<std::mutex> &locker)
{
    constexpr auto Gap = std::chrono::microseconds(150);
    constexpr auto Longest = std::chrono::milliseconds(1);
    if (connected && !stopping && queue.size() * 2 < lastBatch) {
        const auto deadline = Clock::now() + Longest;
        size_t seen = queue.size();
        while (queue.size() < lastBatch) {
            const auto quietUntil = std::min(deadline, Clock::now() + Gap);
            wake.wait_until(locker, quietUntil, [&] { return stopping || queue.size() != seen; });
            if (stopping || queue.size() == seen)
                break; // quiet, or out of time
            seen = queue.size();
        }
    }
    lastBatch = queue.size();
}

bool QraStoreWriterPrivate::connectStore(QString *error)
{
    {
        QSqlDatabase db = store.open(connectionName);
        if (!db.isOpen()) {
            *error = db.lastError().text();
        } else if (QraStore::prepareSchema(db, error)) {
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
                    startSyncer(db);
                    sqliteInserter = QraSqliteInserter::forConnection(db);
                    if (!sqliteInserter) {
                        *error = QStringLiteral("no handle of the SQLite connection");
                        connected = false;
                    }
                }
            }
        }
    }
    if (!connected)
        disconnectStore();
    return connected;
}

// Commits stop waiting for the disk only where the log can be synced behind
// them: in write-ahead mode, with the log's file at hand. Otherwise each
// commit stays durable on its own (synchronous=FULL).
void QraStoreWriterPrivate::startSyncer(QSqlDatabase &db)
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
    auto started = std::make_unique<QraWalSyncer>(std::move(sync), done);
    if (query.exec(QStringLiteral("PRAGMA synchronous=NORMAL")))
        syncer = std::move(started);
}

void QraStoreWriterPrivate::disconnectStore()
{
    // What was committed is synced and answered before the connection goes.
    syncer.reset();
    connected = false;
    sqliteInserter.reset();
    arrayInserts.clear();
    control.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

bool QraStoreWriterPrivate::isAlive()
{
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    return query.exec(QStringLiteral("SELECT 1")) && query.next();
}

void QraStoreWriterPrivate::refuse(std::deque<Item> &batch)
{
    QVector<QraStoreWriter::Result> results;
    results.reserve(int(batch.size()));
    for (const Item &item : batch)
        results.append({item.ticket, QraStoreWriter::Outcome::Unavailable});
    // The clients hear first; freeing the rows can wait that long.
    done(results);
    discard(batch);
}

QSqlQuery *QraStoreWriterPrivate::arrayInsertOf(QraStoreRow::Table table, QString *error)
{
    std::unique_ptr<QSqlQuery> &insert = arrayInserts[int(table)];
    if (!insert) {
        auto query = std::make_unique<QSqlQuery>(QSqlDatabase::database(connectionName, false));
        if (!query->prepare(QraStoreRow::arrayInsertStatement(table))) {
            *error = query->lastError().text();
            arrayInserts.erase(int(table));
            return nullptr;
        }
        insert = std::move(query);
    }
    return insert.get();
}

void QraStoreWriterPrivate::discard(std::deque<Item> &batch)
{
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
QString QraStoreWriterPrivate::insertChunk(std::deque<Item>::const_iterator first, int rows,
                                           QVector<QraStoreWriter::Result> *results)
{
    QVector<const QraStoreRow *> values;
    values.reserve(rows);
    const auto end = first + rows;
    for (auto item = first; item != end; ++item)
        values.append(&item->row);
    QVector<QString> returned;
    returned.reserve(rows);
    QString failure;
    if (!sqliteInserter->insert(first->row.table, values, &returned, &failure))
        return failure.isEmpty() ? QStringLiteral("insert failed") : failure;
    noteOutcomes(returned, first, end, results);
    return QString();
}

// PostgreSQL: all rows of one table in one statement, whatever their number,
// so that a batch costs one round trip a table, and no statement is prepared
// for each size.
QString QraStoreWriterPrivate::insertArrays(std::deque<Item>::const_iterator first,
                                            std::deque<Item>::const_iterator end,
                                            QVector<QraStoreWriter::Result> *results)
{
    const QraStoreRow::Table table = first->row.table;
    QString failure;
    QSqlQuery *insert = arrayInsertOf(table, &failure);
    if (!insert)
        return failure.isEmpty() ? QStringLiteral("cannot prepare an insert") : failure;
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
    for (int column = 0; column < columns; ++column)
        insert->bindValue(column, QraStoreRow::joinArrayElements(rows, column));
    if (!insert->exec()) {
        failure = insert->lastError().text();
        return failure.isEmpty() ? QStringLiteral("insert failed") : failure;
    }
    QVector<QString> returned;
    if (first->row.table == QraStoreRow::Table::Documents) {
        returned.reserve(int(end - first));
        while (insert->next()) {
            const QVariant key = insert->value(0);
            if (!key.isNull())
                returned.append(key.toString());
        }
    }
    insert->finish();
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

QString QraStoreWriterPrivate::commit(const std::deque<Item> &batch,
                                      QVector<QraStoreWriter::Result> *results)
{
    QSqlQuery &control = *this->control;
    const bool sqlite = store.engine() == QraStore::Engine::Sqlite;
    // On PostgreSQL a batch of one table is one statement, which is a
    // transaction of its own: durable when it returns, all or nothing. It
    // saves the two round trips of BEGIN and COMMIT.
    const bool ownTransaction = sqlite || batch.front().row.table != batch.back().row.table;
    if (ownTransaction
        && !control.exec(sqlite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN")))
        return control.lastError().text();
    const auto rollBack = [&](const QString &failure) {
        if (ownTransaction)
            control.exec(QStringLiteral("ROLLBACK"));
        return failure;
    };
    // The batch is sorted by table: each run of one table goes in one
    // statement (PostgreSQL) or in chunks (SQLite).
    for (auto first = batch.cbegin(); first != batch.cend();) {
        auto end = first + 1;
        while (end != batch.cend() && end->row.table == first->row.table)
            ++end;
        if (!sqlite) {
            const QString failure = insertArrays(first, end, results);
            if (!failure.isEmpty())
                return rollBack(failure);
            first = end;
            continue;
        }
        for (int left = int(end - first); left > 0;) {
            const int rows = QraStoreRow::nextChunk(left);
            const QString failure = insertChunk(first, rows, results);
            if (!failure.isEmpty())
                return rollBack(failure);
            first += rows;
            left -= rows;
        }
    }
    if (ownTransaction && !control.exec(QStringLiteral("COMMIT"))) {
        const QString failure = control.lastError().text();
        return rollBack(failure.isEmpty() ? QStringLiteral("commit failed") : failure);
    }
    return QString();
}

void QraStoreWriterPrivate::writeBatch(std::deque<Item> &batch)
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
    QString failure = commit(batch, &results);
    if (!failure.isEmpty() && isAlive()) {
        // The engine gave up on this transaction (a conflict with another
        // service, say) but is there: once more before the clients hear of it.
        results.clear();
        failure = commit(batch, &results);
    }
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "qra-collector: store: %s\n", qPrintable(failure.simplified()));
        // Whatever broke, a fresh connection is the way back; it is tried
        // with the next batch.
        disconnectStore();
        nextReconnect = Clock::now();
        refuse(batch);
        return;
    }
    // The clients hear first; freeing the rows can wait that long.
    if (syncer)
        syncer->hand(std::move(results));
    else
        done(results);
    discard(batch);
}

void QraStoreWriterPrivate::applyRetention()
{
    const qint64 cutoff
        = QDateTime::currentMSecsSinceEpoch() - qint64(options.retentionDays) * 24 * 3600 * 1000;
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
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
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            std::fprintf(stderr, "qra-collector: store retention: %s\n",
                         qPrintable(query.lastError().text().simplified()));
            return;
        }
        // More to delete: come back right after the next batch.
        if (query.numRowsAffected() >= RetentionChunk) {
            nextRetention = Clock::now();
            return;
        }
    }
    nextRetention = Clock::now() + std::chrono::milliseconds(options.retentionIntervalMs);
}

void QraStoreWriterPrivate::run(std::promise<QString> *started)
{
    QString error;
    if (!connectStore(&error)) {
        started->set_value(error.isEmpty() ? QStringLiteral("cannot open the store") : error);
        return;
    }
    started->set_value(QString());
    nextRetention = Clock::now();

    std::deque<Item> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> locker(mutex);
            const bool retention = options.retentionDays > 0;
            auto ready = [&] { return stopping || !queue.empty(); };
            if (retention)
                wake.wait_until(locker, nextRetention, ready);
            else
                wake.wait(locker, ready);
            if (stopping && queue.empty())
                break;
            gather(locker);
            while (!queue.empty() && int(batch.size()) < options.maxBatch) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
        }
        if (!connected && Clock::now() >= nextReconnect) {
            nextReconnect = Clock::now() + std::chrono::milliseconds(options.reconnectIntervalMs);
            QString why;
            if (connectStore(&why))
                std::fprintf(stderr, "qra-collector: store: connected again\n");
        }
        if (!batch.empty()) {
            if (connected)
                writeBatch(batch);
            else
                refuse(batch);
        }
        if (connected && options.retentionDays > 0 && Clock::now() >= nextRetention)
            applyRetention();
    }
    disconnectStore();
}

QraStoreWriter::QraStoreWriter(const QraStore &store, const Options &options, Done done)
    : d(std::make_unique<QraStoreWriterPrivate>(store, options, std::move(done)))
{ }

QraStoreWriter::~QraStoreWriter()
{
    if (!d->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->thread.join();
}

bool QraStoreWriter::start(QString *error)
{
    std::promise<QString> started;
    std::future<QString> result = started.get_future();
    d->thread = std::thread([this, &started] { d->run(&started); });
    const QString why = result.get();
    if (why.isEmpty())
        return true;
    d->thread.join();
    *error = why;
    return false;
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
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->queue.push_back({ticket, std::move(row)});
        spent.swap(d->spent);
    }
    d->wake.notify_one();
}
