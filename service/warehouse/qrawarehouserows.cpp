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

// A JSON string of the text in UTF-8: quotes, backslashes and control
// characters escaped, everything else as it is.
void appendJsonString(QByteArray *line, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    *line += '"';
    int plain = 0; // start of the run of bytes that need no escape
    for (int i = 0; i < utf8.size(); ++i) {
        const uchar c = uchar(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        line->append(utf8.constData() + plain, i - plain);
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
    line->append(utf8.constData() + plain, utf8.size() - plain);
    *line += '"';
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
    QByteArray line;
    line.reserve(512);
    line += '{';
    for (int i = 0; i < ColumnCount; ++i) {
        const QVariant value = values.value(i);
        line += '"';
        line += columns[i].name;
        line += "\":";
        if (i == Key && (value.isNull() || value.toString().isEmpty()))
            appendJsonString(&line, fallbackKey);
        else if (value.isNull())
            line += "null";
        else if (value.type() == QVariant::String || value.type() == QVariant::ByteArray)
            appendJsonString(&line, value.toString());
        else
            line += QByteArray::number(value.toLongLong());
        line += ',';
    }
    line += "\"day\":";
    appendJsonString(&line, dayOf(values.value(FirstAttempt).toLongLong()));
    line += '}';
    return line;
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
