#include "dashboardwarehousereader.h"

#include "qraclickhouseclient.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimeZone>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

using Filter = DashboardApi::Filter;
using Rows = QVector<QVector<QVariant>>;

constexpr qint64 DayMs = 86400000;
constexpr int DefaultTopLimit = 10;
// A whole answer is parsed at once; one this large is refused, not read.
constexpr int MaxAnswerBytes = 256 << 20;

// Who a document counts for, its run and its account, as the store's
// queries have them; a document without a run id is a run of its own, known
// by its key (the store knows it by its row's id).
const QByteArray Installation = "ifNull(installation_id, concat('p:', nullIf(pid, '')))";
const QByteArray Run = "ifNull(run_id, idempotency_key)";
const QByteArray Account = "nullIf(pid, '')";
const QByteArray FirstRun = "ifNull(is_new, 0) = 1";
const QByteArray NotMarks = "(event_type IS NULL OR event_type != 'CoreFuncEvent')";

QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

struct Scope
{
    qint64 fromMs = 0;
    qint64 toMs = std::numeric_limits<qint64>::max();
    bool product = true;
    bool marks = true; // false: leave out the core-function marks
};

Scope scopeOf(const Filter &filter)
{
    Scope scope;
    scope.fromMs = filter.fromMs;
    scope.toMs = filter.toMs;
    return scope;
}

QByteArray conditions(const Filter &filter, const Scope &scope)
{
    QList<QByteArray> parts;
    const auto equal = [&parts](const char *column, const QString &value) {
        if (!value.isNull())
            parts << QByteArray(column) + " = " + DashboardWarehouseReader::quoted(value);
    };
    if (scope.product)
        equal("product", filter.product);
    equal("product_version", filter.version);
    equal("brand", filter.brand);
    equal("category", filter.category);
    equal("action", filter.action);
    if (scope.fromMs > 0)
        parts << "first_attempt_ms >= " + number(scope.fromMs);
    if (scope.toMs < std::numeric_limits<qint64>::max())
        parts << "first_attempt_ms < " + number(scope.toMs);
    if (!scope.marks)
        parts << NotMarks;
    return parts.join(" AND ");
}

QByteArray where(const QByteArray &conditionText)
{
    return conditionText.isEmpty() ? QByteArray() : " WHERE " + conditionText;
}

QByteArray andAlso(const QByteArray &conditionText)
{
    return conditionText.isEmpty() ? QByteArray() : " AND " + conditionText;
}

// The day of a first attempt in the filter's zone, as days since 1970-01-01
// there; the zone's offset changes at each of its transitions in the range,
// the latest first, as the store's queries have it.
QByteArray dayOf(const Filter &filter, qint64 fromMs, qint64 toMs)
{
    const QTimeZone &zone = filter.zone;
    toMs = qMin(toMs, QDateTime::currentMSecsSinceEpoch() + 366 * DayMs);
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(qMax<qint64>(fromMs, 0), Qt::UTC);
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(qMax(toMs, fromMs), Qt::UTC);
    const QTimeZone::OffsetDataList transitions
        = zone.hasTransitions() ? zone.transitions(from, to) : QTimeZone::OffsetDataList();
    const qint64 firstOffset = qint64(zone.offsetFromUtc(from)) * 1000;
    if (transitions.isEmpty() && firstOffset == 0)
        return "intDiv(first_attempt_ms, 86400000)";
    if (transitions.isEmpty())
        return "intDiv(first_attempt_ms + (" + number(firstOffset) + "), 86400000)";
    QByteArray branches = "multiIf(";
    for (int i = transitions.size() - 1; i >= 0; --i) {
        const QTimeZone::OffsetData &at = transitions.at(i);
        branches += "first_attempt_ms >= " + number(at.atUtc.toMSecsSinceEpoch()) + ", "
            + number(qint64(at.offsetFromUtc) * 1000) + ", ";
    }
    return "intDiv(first_attempt_ms + " + branches + number(firstOffset) + "), 86400000)";
}

qint64 dayNumber(const QDate &date)
{
    return QDate(1970, 1, 1).daysTo(date);
}

// The servers to ask, in turn: any server of the cluster answers for all.
QVector<QraWarehouse::Replica> serversOf(const QraWarehouse &warehouse)
{
    QVector<QraWarehouse::Replica> servers;
    for (const QVector<QraWarehouse::Replica> &shard : warehouse.shards)
        servers += shard;
    return servers;
}

QVariant cellOf(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Double: {
        const double v = value.toDouble();
        if (std::floor(v) == v && std::fabs(v) < 9007199254740992.0)
            return qint64(v);
        return v;
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return qint64(value.toBool() ? 1 : 0);
    default:
        return QVariant();
    }
}

bool parseRows(const QByteArray &body, Rows *rows)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonValue data = document.object().value(QLatin1String("data"));
    if (!data.isArray())
        return false;
    for (const QJsonValue &line : data.toArray()) {
        QVector<QVariant> row;
        for (const QJsonValue &value : line.toArray())
            row.append(cellOf(value));
        rows->append(row);
    }
    return true;
}

// active: the warehouse's rows of (day, installations seen that day, change
// of the 7-day count, change of the 30-day count), by day; the API's are
// the days with sightings from the filter's first on, with the running sums.
Rows activeRows(const Rows &rows, const Filter &filter)
{
    const qint64 shown
        = filter.fromDay.isValid() ? dayNumber(filter.fromDay) : std::numeric_limits<qint64>::min();
    Rows kept;
    qint64 week = 0, month = 0;
    for (const QVector<QVariant> &row : rows) {
        week += row.value(2).toLongLong();
        month += row.value(3).toLongLong();
        const qint64 day = row.value(0).toLongLong();
        const qint64 seen = row.value(1).toLongLong();
        if (seen > 0 && day >= shown)
            kept.append({day, seen, week, month});
    }
    return kept;
}

// retention: the warehouse's rows of (first week, weeks after, installations)
// for every cohort; the API's take the last week with documents and only
// the cohorts from the filter's first week on.
Rows retentionRows(const Rows &rows, const Filter &filter)
{
    qint64 last = std::numeric_limits<qint64>::min();
    for (const QVector<QVariant> &row : rows)
        last = qMax(last, row.value(0).toLongLong() + row.value(1).toLongLong());
    const qint64 fromWeek = filter.fromDay.isValid() ? (dayNumber(filter.fromDay) + 3) / 7
                                                     : std::numeric_limits<qint64>::min();
    Rows kept;
    for (const QVector<QVariant> &row : rows) {
        if (row.value(0).toLongLong() >= fromWeek)
            kept.append({row.value(0), row.value(1), row.value(2), last});
    }
    return kept;
}

// corefuncs: the warehouse's rows of (name[, version], starts, ends,
// completed, mean, median, p95, min, max); what no completed pair has is
// missing, and the completion rate is worked out here.
Rows coreFunctionRows(const Rows &rows, bool byVersion)
{
    Rows kept;
    const int counts = byVersion ? 2 : 1;
    for (const QVector<QVariant> &row : rows) {
        QVector<QVariant> out = row.mid(0, counts + 3);
        const qint64 starts = row.value(counts).toLongLong();
        const qint64 completed = row.value(counts + 2).toLongLong();
        out.append(starts > 0 ? QVariant(1.0 * double(completed) / double(starts)) : QVariant());
        for (int i = counts + 3; i < counts + 8; ++i)
            out.append(completed > 0 ? row.value(i) : QVariant());
        kept.append(out);
    }
    return kept;
}

QByteArray errorBody(const QString &message)
{
    return QJsonDocument(QJsonObject {{QStringLiteral("error"), message}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

DashboardWarehouseReader::DashboardWarehouseReader(const QraWarehouse &warehouse, int timeoutMs)
    : m_warehouse(warehouse)
    , m_table(tableOf(warehouse))
    , m_timeoutMs(timeoutMs)
    , m_client(std::make_unique<QraClickHouseClient>(warehouse, timeoutMs, nullptr, MaxAnswerBytes))
{ }

DashboardWarehouseReader::~DashboardWarehouseReader() = default;

QByteArray DashboardWarehouseReader::tableOf(const QraWarehouse &warehouse)
{
    const QByteArray database = warehouse.database.toUtf8();
    if (!warehouse.cluster.isEmpty())
        return database + ".documents";
    if (warehouse.shards.size() == 1)
        return database + ".documents_local";
    return QByteArray();
}

QByteArray DashboardWarehouseReader::quoted(const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    QByteArray literal;
    literal.reserve(utf8.size() + 2);
    literal += '\'';
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            literal += "\\x";
            literal += hex[byte >> 4];
            literal += hex[byte & 15];
        } else {
            literal += c;
        }
    }
    literal += '\'';
    return literal;
}

QByteArray DashboardWarehouseReader::statement(const QString &endpoint, const Filter &filter,
                                               const QByteArray &table)
{
    const int top = filter.limit > 0 ? filter.limit : DefaultTopLimit;
    const Scope scope = scopeOf(filter);
    // FINAL counts a key once; on 18.16 it reads each shard in one thread,
    // several times slower. The answers made only of distinct values, of
    // minima and maxima (active, new and returning, retention, adoption,
    // launches) are the same over a key's copies and read without it.
    const QByteArray from = " FROM " + table + " FINAL";
    const QByteArray copies = " FROM " + table;
    const QByteArray day = dayOf(filter, filter.fromMs, filter.toMs);
    const QByteArray filtered = where(conditions(filter, scope));
    const QByteArray name = endpoint.toUtf8();

    if (name == "summary") {
        return "SELECT count(), uniqExact(" + Installation + "), uniqExact(" + Account
            + "), uniqExactIf(" + Run + ", " + FirstRun
            + "), min(first_attempt_ms), max(first_attempt_ms)" + from + filtered;
    }
    if (name == "products") {
        Scope allProducts = scope;
        allProducts.product = false;
        return "SELECT product, count() AS n, uniqExact(" + Installation + ")" + from
            + where(conditions(filter, allProducts)) + " GROUP BY product ORDER BY n DESC, product";
    }
    if (name == "daily") {
        return "SELECT " + day + " AS d, count(), uniqExact(" + Installation + "), uniqExact("
            + Account + "), uniqExactIf(" + Run + ", " + FirstRun + ")" + from + filtered
            + " GROUP BY d ORDER BY d";
    }
    if (name == "launches") {
        // A run counts once, on the day of its first document.
        return "SELECT d, sum(install), sum(upgrade), sum(icon) FROM (SELECT min(" + day
            + ") AS d, max(entry = 'install') AS install, max(entry = 'update') AS upgrade,"
              " max(entry = 'icon') AS icon"
            + copies + " WHERE entry IS NOT NULL" + andAlso(conditions(filter, scope))
            + " GROUP BY " + Run + ") GROUP BY d ORDER BY d";
    }
    if (name == "active") {
        // Each day d of an installation after its day p before keeps it in
        // the 7-day count from max(d, p + 7) to d + 6 (the 30-day one
        // likewise), the days no earlier one covered: the rows are the
        // changes of the counts by day, summed up here. The windows need the
        // 29 days before the range.
        Scope pairs = scope;
        if (filter.fromDay.isValid())
            pairs.fromMs
                = qMax<qint64>(QDateTime(filter.fromDay.addDays(-29), QTime(0, 0), filter.zone)
                                   .toMSecsSinceEpoch(),
                               0);
        return "SELECT e, sum(a), sum(b), sum(c) FROM (SELECT d, if(n > 1, ds[n - 1], d - 30)"
               " AS p FROM (SELECT arraySort(groupUniqArray("
            + dayOf(filter, pairs.fromMs, pairs.toMs) + ")) AS ds" + copies + " WHERE "
            + Installation + " IS NOT NULL" + andAlso(conditions(filter, pairs)) + " GROUP BY "
            + Installation
            + ") ARRAY JOIN ds AS d, arrayEnumerate(ds) AS n) ARRAY JOIN [d, greatest(d, p + 7),"
              " d + 7, greatest(d, p + 30), d + 30] AS e, [1, 0, 0, 0, 0] AS a, [0, 1, -1, 0, 0]"
              " AS b, [0, 0, 0, 1, -1] AS c GROUP BY e ORDER BY e";
    }
    if (name == "newreturning" || name == "retention") {
        // An installation's first day or week is that of its first document
        // ever (of what the filter asks for), however far before the range.
        Scope pairs = scope;
        pairs.fromMs = 0;
        const QByteArray pairDay = dayOf(filter, pairs.fromMs, pairs.toMs);
        const QByteArray unit = name == "retention" ? "intDiv(" + pairDay + " + 3, 7)" : pairDay;
        const QByteArray sightings = "SELECT groupUniqArray(" + unit + ") AS ds, min(" + unit
            + ") AS f" + copies + " WHERE " + Installation + " IS NOT NULL"
            + andAlso(conditions(filter, pairs)) + " GROUP BY " + Installation;
        if (name == "retention") {
            return "SELECT f, d - f AS wa, count() FROM (" + sightings
                + ") ARRAY JOIN ds AS d GROUP BY f, wa ORDER BY f, wa";
        }
        const QByteArray shown = filter.fromDay.isValid()
            ? QByteArray(" WHERE d >= " + number(dayNumber(filter.fromDay)))
            : QByteArray();
        return "SELECT d, countIf(d = f), countIf(d != f) FROM (" + sightings
            + ") ARRAY JOIN ds AS d" + shown + " GROUP BY d ORDER BY d";
    }
    if (name == "adoption") {
        return "SELECT " + day + " AS d, ifNull(product_version, '') AS v, ifNull(uniqExact("
            + Installation + "), 0) AS u" + copies + filtered
            + " GROUP BY d, v ORDER BY d, u DESC, v";
    }
    if (name == "labels") {
        // Taken apart by the API: 18.16 has no way into a JSON array.
        return "SELECT labels AS l, " + Installation + " AS u, count()" + from
            + " WHERE labels IS NOT NULL AND labels != '[]'" + andAlso(conditions(filter, scope))
            + " GROUP BY l, u";
    }
    QList<QByteArray> keys;
    if (name == "versions")
        keys = {"product_version"};
    else if (name == "brands")
        keys = {"brand"};
    else if (name == "models")
        keys = {"brand", "model"};
    else if (name == "categories")
        keys = {"category"};
    else if (name == "actions")
        keys = {"category", "action"};
    if (!keys.isEmpty()) {
        QList<QByteArray> selected, aliases;
        for (int i = 0; i < keys.size(); ++i) {
            aliases << "k" + number(i);
            selected << "ifNull(" + keys.at(i) + ", '') AS " + aliases.last();
        }
        Scope listScope = scope;
        listScope.marks = filter.internal;
        const QByteArray grouped = aliases.join(", ");
        return "SELECT " + selected.join(", ") + ", count() AS n, uniqExact(" + Installation + ")"
            + from + where(conditions(filter, listScope)) + " GROUP BY " + grouped
            + " ORDER BY n DESC, " + grouped + " LIMIT " + number(top);
    }
    if (name == "corefuncs") {
        // A start pairs with the very next mark of the same product,
        // installation and function when that mark is an end: each
        // partition's marks in order of time, then of arrival, in an array.
        // The median is the mean of the two middle durations, the 95th
        // percentile the nearest rank, ceil(0.95 n); an array's element 0
        // is the type's default.
        const QByteArray version = filter.byVersion ? "ifNull(product_version, '')" : "''";
        const QByteArray element = "tupleElement(marks[i%1], %2)";
        const auto at = [&element](const char *offset, int field) {
            return QByteArray(element).replace("%1", offset).replace("%2", number(field));
        };
        const QByteArray paired = "if(" + at("", 3)
            + " = 'CoreFuncStart' AND i < length(marks) AND " + at(" + 1", 3) + " = 'CoreFuncEnd', "
            + at(" + 1", 1) + " - " + at("", 1) + ", -1)";
        const QByteArray marks = "SELECT core_func_name AS name, arraySort(groupArray(("
                                 "first_attempt_ms, received_ms, ifNull(action, ''), "
            + version + "))) AS marks" + from
            + " WHERE event_type = 'CoreFuncEvent' AND action IN ('CoreFuncStart', 'CoreFuncEnd')"
              " AND core_func_name IS NOT NULL"
            + andAlso(conditions(filter, scope)) + " GROUP BY product, " + Installation
            + ", core_func_name";
        const QByteArray each = "SELECT name, tupleElement(m, 1) AS v, tupleElement(m, 2) ="
                                " 'CoreFuncStart' AS s, tupleElement(m, 2) = 'CoreFuncEnd' AS e,"
                                " tupleElement(m, 3) AS ms FROM ("
            + marks + ") ARRAY JOIN arrayMap(i -> (" + at("", 4) + ", " + at("", 3) + ", " + paired
            + "), arrayEnumerate(marks)) AS m";
        const QByteArray totals
            = "SELECT name, v, sum(s) AS starts, sum(e) AS ends, countIf(ms >= 0) AS completed,"
              " avgIf(ms, ms >= 0) AS mean, arraySort(groupArrayIf(ms, ms >= 0)) AS durations,"
              " minIf(ms, ms >= 0) AS least, maxIf(ms, ms >= 0) AS most FROM ("
            + each + ") GROUP BY name, v";
        return "SELECT name, " + QByteArray(filter.byVersion ? "v, " : "")
            + "starts, ends, completed, mean, (durations[intDiv(completed + 1, 2)]"
              " + durations[intDiv(completed + 2, 2)]) / 2, durations[intDiv(95 * completed + 99,"
              " 100)], least, most FROM ("
            + totals + ") ORDER BY starts DESC, name, v LIMIT " + number(top);
    }
    return QByteArray();
}

DashboardApi::Answer DashboardWarehouseReader::answer(const QString &endpoint, const Filter &filter)
{
    const auto unavailable = [&endpoint](const QString &why) {
        std::fprintf(stderr, "qra-collector: dashboard query %s on the warehouse failed: %s\n",
                     qPrintable(endpoint), qPrintable(why));
        return DashboardApi::Answer {503,
                                     errorBody(QStringLiteral("the warehouse cannot be read now"))};
    };
    if (m_table.isEmpty())
        return unavailable(QStringLiteral("a warehouse of several shards is read through its "
                                          "cluster (cluster=NAME)"));
    const QByteArray sql = statement(endpoint, filter, m_table) + " FORMAT JSONCompact";
    const QVector<QraWarehouse::Replica> servers = serversOf(m_warehouse);
    // The server stops a statement that outlives our wait for it.
    const QList<QPair<QByteArray, QByteArray>> settings {
        {"output_format_json_quote_64bit_integers", "0"},
        {"max_execution_time", QByteArray::number(qMax(1, m_timeoutMs / 1000))}};
    QString why;
    // Each server in turn from the one that answered last, each once.
    for (int tried = 0; tried < servers.size(); ++tried) {
        const int server = (m_next + tried) % servers.size();
        const QraClickHouseClient::Reply reply
            = m_client->post(servers.at(server), sql, QByteArray(), settings);
        if (!reply.ok()) {
            why = reply.describe();
            continue;
        }
        m_next = server;
        Rows rows;
        if (reply.body.size() >= MaxAnswerBytes || !parseRows(reply.body, &rows))
            return unavailable(QStringLiteral("an answer that is not JSON or too large"));
        if (endpoint == QLatin1String("summary")) {
            // An empty range: no first or last time.
            if (!rows.isEmpty() && rows.first().value(0).toLongLong() == 0) {
                rows.first()[4] = QVariant();
                rows.first()[5] = QVariant();
            }
        } else if (endpoint == QLatin1String("active")) {
            rows = activeRows(rows, filter);
        } else if (endpoint == QLatin1String("retention")) {
            rows = retentionRows(rows, filter);
        } else if (endpoint == QLatin1String("corefuncs")) {
            rows = coreFunctionRows(rows, filter.byVersion);
        }
        return DashboardApi::answerOfRows(endpoint, filter, rows);
    }
    return unavailable(why);
}
