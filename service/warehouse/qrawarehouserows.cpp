#include "qrawarehouserows.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QtEndian>

namespace {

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

static_assert(ColumnCount == QraWarehouseRows::CellCount, "one cell a shipped column");

// A JSON string of UTF-8 bytes: quotes, backslashes and control characters
// escaped, everything else as it is.
void appendJsonString(QByteArray *line, const char *utf8, int size)
{
    static const char hex[] = "0123456789abcdef";
    *line += '"';
    int plain = 0; // start of the run of bytes that need no escape
    for (int i = 0; i < size; ++i) {
        const uchar c = uchar(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        line->append(utf8 + plain, i - plain);
        plain = i + 1;
        if (c == '"' || c == '\\') {
            *line += '\\';
            *line += char(c);
        } else if (c == '\n') {
            *line += "\\n";
        } else {
            *line += "\\u00";
            *line += hex[c >> 4];
            *line += hex[c & 15];
        }
    }
    line->append(utf8 + plain, size - plain);
    *line += '"';
}

void appendNumber(QByteArray *line, qint64 value)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--p = '-';
    line->append(p, int(end - p));
}

// `{"name":` for the first column, `,"name":` for the others.
const QVector<QByteArray> &fieldPrefixes()
{
    static const QVector<QByteArray> prefixes = [] {
        QVector<QByteArray> all;
        for (int i = 0; i < ColumnCount; ++i)
            all << (i == 0 ? "{\"" : ",\"") + QByteArray(columns[i].name) + "\":";
        return all;
    }();
    return prefixes;
}

} // namespace

namespace QraWarehouseRows {

QStringList localColumns()
{
    QStringList names;
    for (const auto &column : columns)
        names << QLatin1String(column.name);
    return names;
}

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

QByteArray distributedTableDdl(const QString &database, const QString &cluster)
{
    const QByteArray db = database.toUtf8();
    return "CREATE TABLE IF NOT EXISTS " + db + ".documents AS " + db
        + ".documents_local ENGINE = Distributed(" + cluster.toUtf8() + ", " + db
        + ", documents_local)";
}

QByteArray jsonLine(const QVector<QVariant> &values, const QString &fallbackKey)
{
    QVector<QByteArray> texts(ColumnCount);
    Cell cells[ColumnCount];
    for (int i = 0; i < ColumnCount; ++i) {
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
    appendJsonLine(&line, cells, fallbackKey.toUtf8(),
                   dayOf(firstAttemptOfCells(cells)).toLatin1());
    line.chop(1);
    return line;
}

void appendJsonLine(QByteArray *body, const Cell *cells, const QByteArray &fallbackKey,
                    const QByteArray &day)
{
    const QVector<QByteArray> &prefixes = fieldPrefixes();
    for (int i = 0; i < ColumnCount; ++i) {
        const Cell &cell = cells[i];
        *body += prefixes[i];
        if (i == Key && (cell.kind == Cell::Null || (cell.kind == Cell::Text && cell.size == 0)))
            appendJsonString(body, fallbackKey.constData(), fallbackKey.size());
        else if (cell.kind == Cell::Null)
            *body += "null";
        else if (cell.kind == Cell::Text)
            appendJsonString(body, cell.text, cell.size);
        else
            appendNumber(body, cell.integer);
    }
    *body += ",\"day\":\"";
    *body += day;
    *body += "\"}\n";
}

int shardOfCells(const Cell *cells, int shards)
{
    const Cell &installation = cells[InstallationId];
    const bool byInstallation = installation.kind == Cell::Text && installation.size > 0;
    const Cell &cell = byInstallation ? installation : cells[Pid];
    QByteArray key;
    key.reserve(1 + cell.size);
    key += byInstallation ? 'i' : 'p';
    if (cell.kind == Cell::Text)
        key.append(cell.text, cell.size);
    else if (cell.kind == Cell::Integer)
        key += QByteArray::number(cell.integer);
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
    const quint64 value = qFromBigEndian<quint64>(hash.constData());
    return int(value % quint64(qMax(1, shards)));
}

qint64 firstAttemptOfCells(const Cell *cells)
{
    return cells[FirstAttempt].kind == Cell::Integer ? cells[FirstAttempt].integer : 0;
}

qint64 receivedOfCells(const Cell *cells)
{
    return cells[Received].kind == Cell::Integer ? cells[Received].integer : 0;
}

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

int shardOf(const QString &shardKey, int shards)
{
    const QByteArray hash = QCryptographicHash::hash(shardKey.toUtf8(), QCryptographicHash::Sha256);
    const quint64 value = qFromBigEndian<quint64>(hash.constData());
    return int(value % quint64(qMax(1, shards)));
}

QString dayOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).date().toString(Qt::ISODate);
}

} // namespace QraWarehouseRows
