// What a document becomes in the warehouse, pure so that tests and the
// shipper agree: the table's DDL, the JSONEachRow line of a stored row, its
// shard and its day.
#ifndef QRAWAREHOUSEROWS_H
#define QRAWAREHOUSEROWS_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVector>

namespace QraWarehouseRows {

// The documents columns shipped, in the order of the local SELECT.
QStringList localColumns();
// One replica's table: replicated, replacing by idempotency key, partitioned
// by the day of the first attempt (fixed once per key, so a retry never
// lands in another day's partition). Its replicas of shard `shard` share one
// ZooKeeper path; {replica} is the server's own macro.
QByteArray localTableDdl(const QString &database, int shard);
// Reads go through it: every shard, as the cluster of the servers' own
// configuration names them.
QByteArray distributedTableDdl(const QString &database, const QString &cluster);

// The JSONEachRow line (no newline) of one row of localColumns(); a row
// without an idempotency key gets `fallbackKey`. Every column is written, as
// ClickHouse fills no defaults for omitted JSONEachRow fields in every
// release.
QByteArray jsonLine(const QVector<QVariant> &values, const QString &fallbackKey);

// One stored value as the engine hands it out, read in place: UTF-8 text of
// `size` bytes, an integer, or NULL. Nothing is owned.
struct Cell
{
    enum Kind { Null, Integer, Text };
    Kind kind = Null;
    qint64 integer = 0;
    const char *text = nullptr;
    int size = 0;
};
constexpr int CellCount = 26; // localColumns().size()
// jsonLine() of cells[CellCount], appended with its newline to body; `day` is
// dayOf() of its first attempt, as bytes. False, with nothing appended, when
// the body would pass what a QByteArray holds.
bool appendJsonLine(QByteArray *body, const Cell *cells, const QByteArray &fallbackKey,
                    const QByteArray &day);
// The shards of the keys seen, for one reader and one number of shards: an
// installation sends many documents, and hashing its key was a tenth of
// the encoding's time.
struct ShardMemo
{
    static constexpr int MaxKeys = 100000;
    QHash<QByteArray, int> shards;
};
// The shard of the row of cells[CellCount]: shardOf(shardKey()) without a copy
// to UTF-16.
int shardOfCells(const Cell *cells, int shards, ShardMemo *memo = nullptr);
// first_attempt_ms of the row, for its day.
qint64 firstAttemptOfCells(const Cell *cells);
qint64 receivedOfCells(const Cell *cells);
// The idempotency key of a line made by jsonLine(), for reports.
QString keyOfLine(const QByteArray &line);

// The text that decides a document's shard: one installation's documents
// all go to one shard, and with them every duplicate of a key.
QString shardKey(const QVector<QVariant> &values);
QString shardKey(const QString &installationId, const QString &pid);
// A stable hash of the key, modulo the shards.
int shardOf(const QString &shardKey, int shards);
// "YYYY-MM-DD" (UTC, proleptic Gregorian) of a time in ms since the epoch;
// any thread.
QString dayOf(qint64 ms);
QByteArray dayBytesOf(qint64 ms);

} // namespace QraWarehouseRows

#endif // QRAWAREHOUSEROWS_H
