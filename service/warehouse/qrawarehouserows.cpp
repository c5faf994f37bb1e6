/*
 * Encodes stored documents as JSON lines for ClickHouse, writes the DDL of their tables and picks
 * each document's shard. The columns table sets one order for names, types and cells, which the
 * DDL, the field prefixes and the encoder all follow. jsonLine() turns variants into cells and
 * hands them to appendJsonLine(), which callers with cells of their own can use to gather many
 * rows in one body. The shard comes from a hash of the installation or the pid, in a cell form and
 * a string form that must agree, or one document could land on two shards.
 */
#include "qrawarehouserows.h"

#include "qrajsonwriter_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QtEndian>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Positions in columns that the code below uses directly. Whoever moves or inserts a column there
// must correct these by hand.
enum Column {
    Key,
    Received,
    FirstAttempt,
    Pid = 10,
    InstallationId = 24,
};

// name, ClickHouse type; id is the local store's own and stays there.
const struct
{
    const char *name;
    const char *type;
} columns[] = {
    {"idempotency_key", "String"},
    {"received_ms", "Int64"},
    {"first_attempt_ms", "Int64"},
    {"product", "Nullable(String)"},
    {"product_version", "Nullable(String)"},
    {"category", "Nullable(String)"},
    {"action", "Nullable(String)"},
    {"event_type", "Nullable(String)"},
    {"labels", "Nullable(String)"},
    {"is_new", "Nullable(Int16)"},
    {"pid", "Nullable(String)"},
    {"is_login", "Nullable(Int16)"},
    {"is_vip", "Nullable(Int16)"},
    {"entry", "Nullable(String)"},
    {"brand", "Nullable(String)"},
    {"model", "Nullable(String)"},
    {"cross_end_id", "Nullable(String)"},
    {"key_point", "Nullable(String)"},
    {"core_func_name", "Nullable(String)"},
    {"func_step", "Nullable(Int64)"},
    {"email", "Nullable(String)"},
    {"phone", "Nullable(String)"},
    {"source_type", "Nullable(String)"},
    {"raw", "String"},
    {"installation_id", "Nullable(String)"},
    {"run_id", "Nullable(String)"},
};
constexpr int ColumnCount = int(sizeof columns / sizeof columns[0]);

// Catches a change in the number of columns, but not in their order.
static_assert(ColumnCount == QraWarehouseRows::CellCount, "one cell a shipped column");

// `{"name":` for the first column, `,"name":` for the others.
struct FieldPrefixes
{
    QByteArray texts[ColumnCount];
    // The prefixes' share of a row's length, the same for every row.
    int totalLength = 0;
};

// Built on the first call and only read afterwards; C++ lets one thread initialise the static
// while others wait.
const FieldPrefixes &fieldPrefixes()
{
    static const FieldPrefixes prefixes = [] {
        FieldPrefixes all;
        for (int i = 0; i < ColumnCount; ++i) {
            all.texts[i] = (i == 0 ? "{\"" : ",\"") + QByteArray(columns[i].name) + "\":";
            all.totalLength += all.texts[i].size();
        }
        return all;
    }();
    return prefixes;
}

} // namespace

namespace QraWarehouseRows {

// A row selected by this list has its values in the order that jsonLine() expects.
QStringList localColumns()
{
    QStringList names;
    for (const auto &column : columns)
        names << QLatin1String(column.name);
    return names;
}

// The engine drops rows with an equal idempotency_key when it merges, but only within one
// partition of one shard: a document sent again must carry the same day and go to the same shard.
// The shard's number is part of the path, so that its replicas share their data and other shards
// do not; each server fills in {replica} itself. The database goes in unquoted and must be an
// identifier.
QByteArray localTableDdl(const QString &database, int shard)
{
    QByteArray ddl = "CREATE TABLE IF NOT EXISTS " + database.toUtf8() + ".documents_local (";
    for (const auto &column : columns)
        ddl += QByteArray(column.name) + ' ' + column.type + ", ";
    // The day is sent, not computed by the server: a MATERIALIZED column
    // would break synchronous inserts through a Distributed table.
    ddl += "day Date) ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/qra/"
        + database.toUtf8() + "/documents_local/" + QByteArray::number(shard)
        + "', '{replica}') PARTITION BY day ORDER BY idempotency_key";
    return ddl;
}

// The columns are copied from documents_local, so that table must exist first. No sharding key is
// given: rows are placed by the shard functions below, not by this table.
QByteArray distributedTableDdl(const QString &database, const QString &cluster)
{
    const QByteArray db = database.toUtf8();
    return "CREATE TABLE IF NOT EXISTS " + db + ".documents AS " + db
        + ".documents_local ENGINE = Distributed(" + cluster.toUtf8() + ", " + db
        + ", documents_local)";
}

QByteArray jsonLine(const QVector<QVariant> &values, const QString &fallbackKey)
{
    // The cells only point into these texts, which must stay in place until the line is written.
    QVector<QByteArray> texts(ColumnCount);
    Cell cells[ColumnCount];
    for (int i = 0; i < ColumnCount; ++i) {
        // value() gives an invalid variant past the end, so a short row is filled up with nulls.
        const QVariant value = values.value(i);
        if (value.isNull())
            continue;
        if (value.type() == QVariant::String || value.type() == QVariant::ByteArray) {
            texts[i] = value.toString().toUtf8();
            cells[i].kind = Cell::Text;
            cells[i].text = texts[i].constData();
            cells[i].size = texts[i].size();
        } else {
            cells[i].kind = Cell::Integer;
            cells[i].integer = value.toLongLong();
        }
    }
    QByteArray line;
    if (!appendJsonLine(&line, cells, fallbackKey.toUtf8(), dayBytesOf(firstAttemptOfCells(cells))))
        return QByteArray();
    // Takes off the newline that appendJsonLine() puts after each row.
    line.chop(1);
    return line;
}

bool appendJsonLine(QByteArray *body, const Cell *cells, const QByteArray &fallbackKey,
                    const QByteArray &day)
{
    static const char dayPrefix[] = ",\"day\":\"";
    static const char end[] = "\"}\n";
    const FieldPrefixes &prefixes = fieldPrefixes();
    // An empty key counts as missing too: rows sharing it would be merged into one.
    const auto keyMissing = [&](const Cell &cell) {
        return cell.kind == Cell::Null || (cell.kind == Cell::Text && cell.size == 0);
    };
    // Room for the row at its longest, so that its bytes go straight into
    // the body: a call and a capacity check a field were most of the
    // encoding's time. The body is cut to what was written.
    qint64 length
        = prefixes.totalLength + qint64(sizeof dayPrefix - 1) + day.size() + qint64(sizeof end - 1);
    // Must choose the same branch for each cell as the writing loop below, or that loop could run
    // past the reserved room.
    for (int i = 0; i < ColumnCount; ++i) {
        const Cell &cell = cells[i];
        if (i == Key && keyMissing(cell))
            length += QraJsonWriter::maxUtf8String(fallbackKey.size());
        else if (cell.kind == Cell::Null)
            length += 4;
        else if (cell.kind == Cell::Text)
            length += QraJsonWriter::maxUtf8String(cell.size);
        else
            length += QraJsonWriter::MaxInteger;
    }
    const int before = body->size();
    // The length is summed in 64 bits, so it cannot wrap before this test. On false the body is
    // still as it was.
    if (length > std::numeric_limits<int>::max() - 1 - before)
        return false;
    body->resize(before + int(length));
    // Fetched after the resize, which may have moved the buffer.
    char *out = body->data() + before;
    for (int i = 0; i < ColumnCount; ++i) {
        const Cell &cell = cells[i];
        memcpy(out, prefixes.texts[i].constData(), size_t(prefixes.texts[i].size()));
        out += prefixes.texts[i].size();
        if (i == Key && keyMissing(cell)) {
            out = QraJsonWriter::writeUtf8String(out, fallbackKey.constData(), fallbackKey.size());
        } else if (cell.kind == Cell::Null) {
            memcpy(out, "null", 4);
            out += 4;
        } else if (cell.kind == Cell::Text) {
            out = QraJsonWriter::writeUtf8String(out, cell.text, cell.size);
        } else {
            out = QraJsonWriter::writeInteger(out, cell.integer);
        }
    }
    memcpy(out, dayPrefix, sizeof dayPrefix - 1);
    out += sizeof dayPrefix - 1;
    // Copied without escaping, so the day must hold nothing that JSON would escape; dayBytesOf()
    // gives digits and dashes.
    memcpy(out, day.constData(), size_t(day.size()));
    out += day.size();
    memcpy(out, end, sizeof end - 1);
    out += sizeof end - 1;
    body->resize(int(out - body->constData()));
    return true;
}

// Gives the same shard as shardOf(shardKey(...)) without building strings for it. A document with
// neither installation nor pid has the key "p", so all of those share one shard.
int shardOfCells(const Cell *cells, int shards, ShardMemo *memo)
{
    const Cell &installation = cells[InstallationId];
    const bool byInstallation = installation.kind == Cell::Text && installation.size > 0;
    const Cell &cell = byInstallation ? installation : cells[Pid];
    QByteArray key;
    key.reserve(1 + cell.size);
    // The letter keeps an installation "42" and a pid "42" apart.
    key += byInstallation ? 'i' : 'p';
    if (cell.kind == Cell::Text)
        key.append(cell.text, cell.size);
    else if (cell.kind == Cell::Integer)
        key += QByteArray::number(cell.integer);
    // The memo's key does not include the number of shards, so a memo may serve only one such
    // number. Nothing locks it here.
    if (memo) {
        const auto known = memo->shards.constFind(key);
        if (known != memo->shards.constEnd())
            return known.value();
    }
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
    // Takes the hash's first 8 bytes in a fixed byte order, so that machines of either endianness
    // choose the same shard.
    const quint64 value = qFromBigEndian<quint64>(hash.constData());
    // A count of 0 or less is treated as 1, which avoids a division by zero. With 3 shards, a
    // value of 10 goes to shard 1.
    const int shard = int(value % quint64(qMax(1, shards)));
    if (memo) {
        // Emptying the memo bounds its memory; the price is only that some keys are hashed again.
        if (memo->shards.size() >= ShardMemo::MaxKeys)
            memo->shards.clear();
        memo->shards.insert(key, shard);
    }
    return shard;
}

// A missing or textual time counts as 0, which puts the row on 1970-01-01.
qint64 firstAttemptOfCells(const Cell *cells)
{
    return cells[FirstAttempt].kind == Cell::Integer ? cells[FirstAttempt].integer : 0;
}

qint64 receivedOfCells(const Cell *cells)
{
    return cells[Received].kind == Cell::Integer ? cells[Received].integer : 0;
}

// A line that does not parse, or has no textual key, gives an empty string.
QString keyOfLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line)
        .object()
        .value(QLatin1String("idempotency_key"))
        .toString();
}

QString shardKey(const QVector<QVariant> &values)
{
    return shardKey(values.value(InstallationId).toString(), values.value(Pid).toString());
}

QString shardKey(const QString &installationId, const QString &pid)
{
    // A document without the header is its pid's installation, as the
    // dashboard counts it.
    return installationId.isEmpty() ? QLatin1Char('p') + pid : QLatin1Char('i') + installationId;
}

// Must hash and reduce exactly as shardOfCells() does.
int shardOf(const QString &shardKey, int shards)
{
    const QByteArray hash = QCryptographicHash::hash(shardKey.toUtf8(), QCryptographicHash::Sha256);
    const quint64 value = qFromBigEndian<quint64>(hash.constData());
    return int(value % quint64(qMax(1, shards)));
}

// Rounds down to whole days before 1970 too: -1 ms is day -1, hence 1969-12-31. Adding 1 before
// the negation keeps the smallest qint64 from overflowing.
QByteArray dayBytesOf(qint64 ms)
{
    // Days to the civil date in integers: Qt 5.15's calendars are set up
    // lazily without a lock, and a formation's readers, starting together,
    // were handed null dates (or crashed) on their first rows.
    const qint64 days = ms >= 0 ? ms / 86400000 : -((-(ms + 1)) / 86400000) - 1;
    // Years are counted from March, so that the leap day comes last and does not shift the months.
    // For ms = 0, z is 719468.
    const qint64 z = days + 719468; // from 0000-03-01
    // An era is 400 years, always 146097 days; the subtraction makes the division round down for
    // negative z. For 719468 the era is 4 and dayOfEra 135080.
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    // Takes out the leap days before dividing by 365: 135080 - 92 + 3 - 0 = 134991, which gives
    // year 369 of the era.
    const qint64 yearOfEra
        = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March on have 153 days, and the formula spreads the 30s and 31s among them.
    // Day 306 of the year gives month 10, which is January, and day 1.
    const qint64 monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month = int(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    // January and February still belong to the March year before, hence the 1: 369 + 1600 + 1 =
    // 1970.
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // Even the largest qint64 gives a year of nine digits, so the text fits.
    char text[32];
    const int size
        = std::snprintf(text, sizeof text, "%04lld-%02d-%02d", qlonglong(year), month, day);
    return QByteArray(text, size);
}

QString dayOf(qint64 ms)
{
    return QString::fromLatin1(dayBytesOf(ms));
}

} // namespace QraWarehouseRows
