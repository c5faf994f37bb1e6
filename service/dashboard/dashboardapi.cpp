#include "dashboardapi.h"

#include "dashboardsqlitereader_p.h"
#include "dashboardwarehousereader.h"
#include "qrajsonwriter_p.h"

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtCore/QUrlQuery>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr qint64 DayMs = 86400000;
constexpr int DefaultTopLimit = 10;
constexpr int DefaultTailLimit = 50;
constexpr int MaxLimit = 1000;
constexpr int MaxPrepared = 128;

// How a result column becomes JSON: a day number as "YYYY-MM-DD", a count or
// time as a number (0 when missing), a text, a number that may be missing,
// or a fraction from 0 to 1 that may be missing.
enum class Column { Day, Number, Text, Optional, Fraction };

// How an endpoint's rows make its answer: one object, a list of objects, a
// list of objects that each hold a list of the rows that share their first
// columns, or rows that the answer puts together itself.
enum class Shape { Object, List, Nested, Retention, Labels };

struct Endpoint
{
    const char *name;
    const char *listKey;
    QVector<QPair<const char *, Column>> columns;
    Shape shape = Shape::List;
    int outerColumns = 0; // Nested: the columns of the outer object
    const char *innerKey = nullptr; // Nested: the inner list's name
    // What goes before each column's value: its name, and the comma before
    // all but the first. Made once, with the table.
    QVector<QByteArray> keys = {};
};

QVector<QPair<const char *, Column>> coreFunctionColumns(bool byVersion)
{
    QVector<QPair<const char *, Column>> columns {{"name", Column::Text}};
    if (byVersion)
        columns.append({"version", Column::Text});
    columns += {{"starts", Column::Number},    {"ends", Column::Number},
                {"completed", Column::Number}, {"completionRate", Column::Fraction},
                {"meanMs", Column::Optional},  {"medianMs", Column::Optional},
                {"p95Ms", Column::Optional},   {"minMs", Column::Optional},
                {"maxMs", Column::Optional}};
    return columns;
}

QVector<Endpoint> makeKeys(QVector<Endpoint> endpoints)
{
    for (Endpoint &endpoint : endpoints) {
        for (int i = 0; i < endpoint.columns.size(); ++i)
            endpoint.keys.append((i > 0 ? ",\"" : "\"") + QByteArray(endpoint.columns.at(i).first)
                                 + "\":");
    }
    return endpoints;
}

const QVector<Endpoint> &endpointTable()
{
    static const QVector<Endpoint> table = makeKeys({
        {"summary",
         nullptr,
         {{"events", Column::Number},
          {"users", Column::Number},
          {"accounts", Column::Number},
          {"firstStarts", Column::Number},
          {"firstMs", Column::Optional},
          {"lastMs", Column::Optional}},
         Shape::Object},
        {"products",
         "products",
         {{"product", Column::Text}, {"events", Column::Number}, {"users", Column::Number}}},
        {"daily",
         "days",
         {{"day", Column::Day},
          {"events", Column::Number},
          {"users", Column::Number},
          {"accounts", Column::Number},
          {"firstStarts", Column::Number}}},
        {"launches",
         "days",
         {{"day", Column::Day},
          {"install", Column::Number},
          {"update", Column::Number},
          {"icon", Column::Number}}},
        {"active",
         "days",
         {{"day", Column::Day},
          {"dau", Column::Number},
          {"wau", Column::Number},
          {"mau", Column::Number}}},
        {"newreturning",
         "days",
         {{"day", Column::Day}, {"new", Column::Number}, {"returning", Column::Number}}},
        {"retention",
         "cohorts",
         {{"week", Column::Day}, {"size", Column::Number}, {"active", Column::Number}},
         Shape::Retention},
        {"adoption",
         "days",
         {{"day", Column::Day}, {"version", Column::Text}, {"users", Column::Number}},
         Shape::Nested,
         1,
         "versions"},
        {"versions",
         "versions",
         {{"version", Column::Text}, {"events", Column::Number}, {"users", Column::Number}}},
        {"brands",
         "brands",
         {{"brand", Column::Text}, {"events", Column::Number}, {"users", Column::Number}}},
        {"models",
         "models",
         {{"brand", Column::Text},
          {"model", Column::Text},
          {"events", Column::Number},
          {"users", Column::Number}}},
        {"categories",
         "categories",
         {{"category", Column::Text}, {"events", Column::Number}, {"users", Column::Number}}},
        {"actions",
         "actions",
         {{"category", Column::Text},
          {"action", Column::Text},
          {"events", Column::Number},
          {"users", Column::Number}}},
        {"labels",
         "labels",
         {{"label", Column::Text}, {"events", Column::Number}, {"users", Column::Number}},
         Shape::Labels},
        {"corefuncs", "functions", coreFunctionColumns(false)},
        {"latest",
         "documents",
         {{"id", Column::Number},
          {"receivedMs", Column::Number},
          {"firstAttemptMs", Column::Number},
          {"product", Column::Text},
          {"version", Column::Text},
          {"category", Column::Text},
          {"action", Column::Text},
          {"eventType", Column::Text},
          {"pid", Column::Text},
          {"entry", Column::Text}}},
    });
    return table;
}

// corefuncs with by=version: a column more.
const Endpoint &coreFunctionsByVersion()
{
    static const Endpoint endpoint
        = makeKeys({{"corefuncs", "functions", coreFunctionColumns(true)}}).first();
    return endpoint;
}

const Endpoint *findEndpoint(const QString &name)
{
    for (const Endpoint &endpoint : endpointTable()) {
        if (name == QLatin1String(endpoint.name))
            return &endpoint;
    }
    return nullptr;
}

QByteArray errorBody(const QString &message)
{
    return QJsonDocument(QJsonObject {{QStringLiteral("error"), message}})
        .toJson(QJsonDocument::Compact);
}

// A piece of SQL and the values of its placeholders, in order.
struct Piece
{
    QString text;
    QVariantList values;
};

// Fills the {name} slots of a form with pieces, in the order they appear, so
// that the values line up with their placeholders however the text is laid
// out. The forms hold no other braces.
DashboardApi::Query compose(const QString &form, const QHash<QString, Piece> &pieces)
{
    DashboardApi::Query q;
    int at = 0;
    for (;;) {
        const int open = form.indexOf(QLatin1Char('{'), at);
        if (open < 0)
            break;
        const int close = form.indexOf(QLatin1Char('}'), open);
        q.sql += form.midRef(at, open - at);
        const auto piece = pieces.constFind(form.mid(open + 1, close - open - 1));
        Q_ASSERT(piece != pieces.constEnd());
        q.sql += piece->text;
        q.values += piece->values;
        at = close + 1;
    }
    q.sql += form.midRef(at);
    return q;
}

// Who a document counts for: its installation, else (sent without the
// header) its pid; a document with neither is nobody's. Its run, else the
// document alone. Its account, a pid that is not empty.
const QString Installation = QStringLiteral("COALESCE(installation_id, 'p:' || NULLIF(pid, ''))");
const QString Run = QStringLiteral("COALESCE(run_id, CAST(id AS TEXT))");
const QString Account = QStringLiteral("NULLIF(pid, '')");
// The plug-in's own marks of a core function, which top lists leave out.
const QString NotMarks = QStringLiteral("(event_type IS NULL OR event_type <> 'CoreFuncEvent')");

// Which of a filter's conditions a query takes, and the range of times.
struct Scope
{
    bool product = true;
    qint64 fromMs = 0;
    qint64 toMs = std::numeric_limits<qint64>::max();
    bool marks = true; // false: leave out the core-function marks
    // The times compared in a way no index serves: a query that walks ids
    // backwards to its first rows must not be planned as a sort of the range.
    bool timeUnindexed = false;
};

Scope scopeOf(const DashboardApi::Filter &filter)
{
    Scope scope;
    scope.fromMs = filter.fromMs;
    scope.toMs = filter.toMs;
    return scope;
}

// The conditions of a filter, joined with AND; only those the caller set, so
// that the planner sees the plainest query that answers it.
Piece conditions(const DashboardApi::Filter &filter, const Scope &scope)
{
    QStringList parts;
    Piece piece;
    const auto equal = [&](const char *column, const QString &value) {
        if (value.isNull())
            return;
        parts << QLatin1String(column) + QStringLiteral(" = ?");
        piece.values.append(value);
    };
    if (scope.product)
        equal("product", filter.product);
    equal("product_version", filter.version);
    equal("brand", filter.brand);
    equal("category", filter.category);
    equal("action", filter.action);
    const QString time = scope.timeUnindexed ? QStringLiteral("+first_attempt_ms")
                                             : QStringLiteral("first_attempt_ms");
    if (scope.fromMs > 0) {
        parts << time + QStringLiteral(" >= ?");
        piece.values.append(scope.fromMs);
    }
    if (scope.toMs < std::numeric_limits<qint64>::max()) {
        parts << time + QStringLiteral(" < ?");
        piece.values.append(scope.toMs);
    }
    if (!scope.marks)
        parts << NotMarks;
    piece.text = parts.join(QLatin1String(" AND "));
    return piece;
}

Piece where(Piece conditionPiece)
{
    if (!conditionPiece.text.isEmpty())
        conditionPiece.text.prepend(QStringLiteral(" WHERE "));
    return conditionPiece;
}

Piece andAlso(Piece conditionPiece)
{
    if (!conditionPiece.text.isEmpty())
        conditionPiece.text.prepend(QStringLiteral(" AND "));
    return conditionPiece;
}

Piece bound(qint64 value)
{
    return {QStringLiteral("?"), {value}};
}

// The day of a first attempt in the filter's zone, as a number of days since
// 1970-01-01 there, for the documents of [fromMs, toMs). A zone's offset
// changes at its transitions: each one in the range is a branch, the latest
// first, as the newest documents are the most. UTC needs none.
Piece dayOf(const DashboardApi::Filter &filter, qint64 fromMs, qint64 toMs)
{
    const QString day
        = QStringLiteral("((first_attempt_ms%1) / ") + QString::number(DayMs) + QLatin1Char(')');
    const QTimeZone &zone = filter.zone;
    // Nothing is stored after its arrival; a year's margin for a clock
    // that was ahead.
    toMs = qMin(toMs, QDateTime::currentMSecsSinceEpoch() + 366 * DayMs);
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(qMax<qint64>(fromMs, 0), Qt::UTC);
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(qMax(toMs, fromMs), Qt::UTC);
    const QTimeZone::OffsetDataList transitions
        = zone.hasTransitions() ? zone.transitions(from, to) : QTimeZone::OffsetDataList();
    const qint64 firstOffset = qint64(zone.offsetFromUtc(from)) * 1000;
    if (transitions.isEmpty() && firstOffset == 0)
        return {day.arg(QString()), {}};
    if (transitions.isEmpty())
        return {day.arg(QStringLiteral(" + CAST(? AS BIGINT)")), {firstOffset}};
    Piece piece;
    QString branches = QStringLiteral(" + CASE");
    for (int i = transitions.size() - 1; i >= 0; --i) {
        const QTimeZone::OffsetData &at = transitions.at(i);
        branches += QStringLiteral(" WHEN first_attempt_ms >= ? THEN CAST(? AS BIGINT)");
        piece.values << at.atUtc.toMSecsSinceEpoch() << qint64(at.offsetFromUtc) * 1000;
    }
    branches += QStringLiteral(" ELSE CAST(? AS BIGINT) END");
    piece.values << firstOffset;
    piece.text = day.arg(branches);
    return piece;
}

// The day number of a date, as dayOf() counts.
qint64 dayNumber(const QDate &date)
{
    return QDate(1970, 1, 1).daysTo(date);
}

// JSON text written straight from the rows: Qt's QJsonObject costs about a
// microsecond a value, more than the query itself for a short answer.
using TextOut = QraJsonWriter;

void appendString(TextOut &out, const QString &text)
{
    out.string(text);
}

void appendNumber(TextOut &out, qint64 value)
{
    out.integer(value);
}

// Four decimals: what a rate shows, the same value from both engines' sums.
double fraction(double value)
{
    return std::round(value * 10000) / 10000;
}

QByteArray fractionText(double value)
{
    return QByteArray::number(fraction(value), 'g', 15);
}

void appendValue(TextOut &out, const QVariant &value, Column column)
{
    switch (column) {
    case Column::Day:
        appendString(out, QDate(1970, 1, 1).addDays(value.toLongLong()).toString(Qt::ISODate));
        return;
    case Column::Number:
        appendNumber(out, value.isNull() ? 0 : value.toLongLong());
        return;
    case Column::Text:
        if (value.isNull())
            out.put("null");
        else
            appendString(out, value.toString());
        return;
    case Column::Optional:
        // PostgreSQL's AVG is NUMERIC, which the driver hands over as text.
        if (value.isNull())
            out.put("null");
        else
            appendNumber(out, qint64(std::llround(value.toDouble())));
        return;
    case Column::Fraction:
        if (value.isNull())
            out.put("null");
        else
            out.number(fraction(value.toDouble()));
        return;
    }
}

// The answer's text from its rows, whichever way they are read.
template<typename Rows> QByteArray writeBody(const Endpoint &endpoint, Rows &rows)
{
    TextOut body(16384);
    const bool list = endpoint.shape != Shape::Object;
    if (list) {
        body.put("{\"");
        body.put(endpoint.listKey, qsizetype(std::strlen(endpoint.listKey)));
        body.put("\":[");
    }
    int count = 0;
    while (rows.next()) {
        if (count++ > 0)
            body.put(',');
        body.put('{');
        for (int i = 0; i < endpoint.columns.size(); ++i) {
            body.put(endpoint.keys.at(i));
            rows.append(body, i, endpoint.columns.at(i).second);
        }
        body.put('}');
        if (!list)
            break; // one object
    }
    if (list)
        body.put("]}");
    else if (count == 0)
        body.put("{}");
    return body.take();
}

struct QtSqlRows
{
    QSqlQuery &query;
    bool next() { return query.next(); }
    void append(TextOut &out, int column, Column as) { appendValue(out, query.value(column), as); }
    QVariant value(int column) const { return query.value(column); }
    qint64 integer(int column) const { return query.value(column).toLongLong(); }
    bool isNull(int column) const { return query.isNull(column); }
    void key(int column, std::string *into) const
    {
        const QByteArray text = query.value(column).toString().toUtf8();
        into->assign(text.constData(), size_t(text.size()));
    }
};

struct SqliteRows
{
    DashboardSqliteReader &reader;
    bool next() { return reader.next(); }
    void append(TextOut &out, int column, Column as)
    {
        // The two values nearly every cell is go straight in; anything else
        // takes the way Qt's driver would hand it over, so that both ways
        // write the same text.
        const DashboardSqliteReader::Kind kind = reader.kind(column);
        if (kind == DashboardSqliteReader::Kind::Integer && as == Column::Number) {
            appendNumber(out, reader.integer(column));
            return;
        }
        if (kind == DashboardSqliteReader::Kind::Text && as == Column::Text) {
            int size = 0;
            bool wellFormed = false;
            const char *text = reader.utf8(column, &size, &wellFormed);
            if (wellFormed) {
                out.utf8String(text, size);
                return;
            }
        }
        appendValue(out, reader.variant(column), as);
    }
    QVariant value(int column) const { return reader.variant(column); }
    qint64 integer(int column) const
    {
        return reader.kind(column) == DashboardSqliteReader::Kind::Integer
            ? reader.integer(column)
            : reader.variant(column).toLongLong();
    }
    bool isNull(int column) const
    {
        return reader.kind(column) == DashboardSqliteReader::Kind::Null;
    }
    // The stored bytes, as the engine tells texts apart.
    void key(int column, std::string *into) const
    {
        // Asking for another kind's text would convert the value in place.
        if (reader.kind(column) != DashboardSqliteReader::Kind::Text) {
            const QByteArray text = reader.variant(column).toString().toUtf8();
            into->assign(text.constData(), size_t(text.size()));
            return;
        }
        int size = 0;
        bool wellFormed = false;
        const char *text = reader.utf8(column, &size, &wellFormed);
        into->assign(text ? text : "", size_t(text ? size : 0));
    }
};

// Rows read ahead, for the answers put together here and for CSV.
using Cells = QVector<QVector<QVariant>>;

template<typename Rows> Cells readAll(Rows &rows, int columns)
{
    Cells cells;
    while (rows.next()) {
        QVector<QVariant> row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.append(rows.value(i));
        cells.append(row);
    }
    return cells;
}

struct CellRows
{
    const Cells &cells;
    int at = -1;
    bool next() { return ++at < cells.size(); }
    void append(TextOut &out, int column, Column as)
    {
        appendValue(out, cells.at(at).at(column), as);
    }
};

// A text seen in a group: an installation on a day, the installations
// numbered as they come.
struct Sighting
{
    int user;
    qint64 day;
    bool operator<(const Sighting &other) const
    {
        return user != other.user ? user < other.user : day < other.day;
    }
    bool operator==(const Sighting &other) const { return user == other.user && day == other.day; }
};

// Distinct texts in groups (days, or one group): each text numbered as it
// comes, the sightings made unique at the end.
class Distinct
{
public:
    void add(const std::string &text, qint64 group)
    {
        const auto found = m_ids.try_emplace(text, int(m_ids.size()));
        const int id = found.first->second;
        // A text's rows of one group come mostly one after another.
        if (found.second)
            m_last.push_back(group);
        else if (m_last[size_t(id)] == group)
            return;
        m_last[size_t(id)] = group;
        m_sightings.push_back({id, group});
    }
    // Sorted by text and group, each once: placed by text in one pass (the
    // texts are numbered densely), then each text's few groups sorted.
    std::vector<Sighting> take()
    {
        std::vector<size_t> starts(m_ids.size() + 1);
        for (const Sighting &sighting : m_sightings)
            ++starts[size_t(sighting.user) + 1];
        for (size_t i = 1; i < starts.size(); ++i)
            starts[i] += starts[i - 1];
        std::vector<Sighting> placed(m_sightings.size());
        std::vector<size_t> at(starts.begin(), starts.end() - 1);
        for (const Sighting &sighting : m_sightings)
            placed[at[size_t(sighting.user)]++] = sighting;
        for (size_t i = 0; i + 1 < starts.size(); ++i)
            std::sort(placed.begin() + qsizetype(starts[i]),
                      placed.begin() + qsizetype(starts[i + 1]));
        placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
        m_sightings.clear();
        return placed;
    }
    // How many texts each group has: each group's texts counted once by a
    // mark of the last group that counted them.
    std::map<qint64, qint64> counts() const
    {
        std::unordered_map<qint64, std::vector<int>> byGroup;
        for (const Sighting &sighting : m_sightings)
            byGroup[sighting.day].push_back(sighting.user);
        std::vector<int> counted(m_ids.size(), -1);
        std::map<qint64, qint64> counts;
        int mark = 0;
        for (const auto &group : byGroup) {
            qint64 n = 0;
            for (const int user : group.second) {
                if (counted[size_t(user)] != mark) {
                    counted[size_t(user)] = mark;
                    ++n;
                }
            }
            counts[group.first] = n;
            ++mark;
        }
        return counts;
    }

private:
    std::unordered_map<std::string, int> m_ids;
    std::vector<qint64> m_last;
    std::vector<Sighting> m_sightings;
};

// Rows of (day, installation).
template<typename Rows> std::vector<Sighting> sightingsOf(Rows &rows)
{
    Distinct distinct;
    std::string key;
    while (rows.next()) {
        rows.key(1, &key);
        distinct.add(key, rows.integer(0));
    }
    return distinct.take();
}

// summary and daily: rows of (day or time, installation, account, first
// run), the last two NULL when there is none; each group's documents and
// distinct installations, accounts and first runs. summary: one group,
// with the first and last time.
template<typename Rows> Cells tallyCells(Rows &rows, bool summary)
{
    std::map<qint64, qint64> events;
    Distinct users, accounts, firstRuns;
    qint64 first = std::numeric_limits<qint64>::max();
    qint64 last = std::numeric_limits<qint64>::min();
    std::string key;
    while (rows.next()) {
        const qint64 at = rows.integer(0);
        const qint64 group = summary ? 0 : at;
        first = qMin(first, at);
        last = qMax(last, at);
        ++events[group];
        if (!rows.isNull(1)) {
            rows.key(1, &key);
            users.add(key, group);
        }
        if (!rows.isNull(2)) {
            rows.key(2, &key);
            accounts.add(key, group);
        }
        if (!rows.isNull(3)) {
            rows.key(3, &key);
            firstRuns.add(key, group);
        }
    }
    const std::map<qint64, qint64> userCounts = users.counts();
    const std::map<qint64, qint64> accountCounts = accounts.counts();
    const std::map<qint64, qint64> firstRunCounts = firstRuns.counts();
    const auto count = [](const std::map<qint64, qint64> &counts, qint64 group) {
        const auto found = counts.find(group);
        return found == counts.end() ? 0 : found->second;
    };
    Cells cells;
    if (summary) {
        const bool any = !events.empty();
        cells.append({any ? events.begin()->second : 0, count(userCounts, 0),
                      count(accountCounts, 0), count(firstRunCounts, 0),
                      any ? QVariant(first) : QVariant(), any ? QVariant(last) : QVariant()});
        return cells;
    }
    for (const auto &day : events) {
        cells.append({day.first, day.second, count(userCounts, day.first),
                      count(accountCounts, day.first), count(firstRunCounts, day.first)});
    }
    return cells;
}

// The days that have sightings, sorted, and where a time falls among them:
// the first of them on or after it.
class Days
{
public:
    explicit Days(const std::vector<Sighting> &sightings)
    {
        for (const Sighting &sighting : sightings)
            m_days.push_back(sighting.day);
        std::sort(m_days.begin(), m_days.end());
        m_days.erase(std::unique(m_days.begin(), m_days.end()), m_days.end());
    }
    int size() const { return int(m_days.size()); }
    qint64 at(int i) const { return m_days.at(size_t(i)); }
    int firstFrom(qint64 day) const
    {
        return int(std::lower_bound(m_days.begin(), m_days.end(), day) - m_days.begin());
    }

private:
    std::vector<qint64> m_days;
};

qint64 firstShownDay(const DashboardApi::Filter &filter)
{
    return filter.fromDay.isValid() ? dayNumber(filter.fromDay)
                                    : std::numeric_limits<qint64>::min();
}

// active: each day d of an installation after its day p before keeps it in
// the 7-day count from max(d, p + 7) to d + 6 (the 30-day one likewise),
// the days no earlier one covered; the counts are running sums of where
// those spans begin and end.
Cells activeCells(const std::vector<Sighting> &sightings, const DashboardApi::Filter &filter)
{
    const Days days(sightings);
    std::vector<qint64> dau(size_t(days.size()) + 1), wau(dau.size()), mau(dau.size());
    const auto span = [&days](std::vector<qint64> &counts, qint64 from, qint64 to) {
        ++counts[size_t(days.firstFrom(from))];
        --counts[size_t(days.firstFrom(to))];
    };
    for (size_t i = 0; i < sightings.size(); ++i) {
        const qint64 d = sightings[i].day;
        const bool again = i > 0 && sightings[i - 1].user == sightings[i].user;
        const qint64 p = again ? sightings[i - 1].day : d - 30;
        ++dau[size_t(days.firstFrom(d))];
        span(wau, qMax(d, p + 7), d + 7);
        span(mau, qMax(d, p + 30), d + 30);
    }
    Cells cells;
    const qint64 shown = firstShownDay(filter);
    qint64 week = 0, month = 0;
    for (int i = 0; i < days.size(); ++i) {
        week += wau[size_t(i)];
        month += mau[size_t(i)];
        if (days.at(i) >= shown)
            cells.append({days.at(i), dau[size_t(i)], week, month});
    }
    return cells;
}

// newreturning: an installation is new on the day of its first sighting.
Cells newReturningCells(const std::vector<Sighting> &sightings, const DashboardApi::Filter &filter)
{
    const Days days(sightings);
    std::vector<qint64> fresh(size_t(days.size())), returning(fresh.size());
    for (size_t i = 0; i < sightings.size(); ++i) {
        const bool again = i > 0 && sightings[i - 1].user == sightings[i].user;
        ++(again ? returning : fresh)[size_t(days.firstFrom(sightings[i].day))];
    }
    Cells cells;
    const qint64 shown = firstShownDay(filter);
    for (int i = 0; i < days.size(); ++i) {
        if (days.at(i) >= shown)
            cells.append({days.at(i), fresh[size_t(i)], returning[size_t(i)]});
    }
    return cells;
}

// retention: the rows cohortsOf() takes, (first week, weeks after,
// installations, last week), the weeks counted as (day + 3) / 7.
Cells retentionCells(const std::vector<Sighting> &sightings, const DashboardApi::Filter &filter)
{
    std::map<qint64, std::map<qint64, qint64>> cohorts;
    qint64 last = std::numeric_limits<qint64>::min();
    const qint64 fromWeek = filter.fromDay.isValid() ? (dayNumber(filter.fromDay) + 3) / 7
                                                     : std::numeric_limits<qint64>::min();
    std::map<qint64, qint64> *cohort = nullptr;
    qint64 first = 0, previous = 0;
    for (size_t i = 0; i < sightings.size(); ++i) {
        const qint64 week = (sightings[i].day + 3) / 7;
        last = qMax(last, week);
        if (i == 0 || sightings[i - 1].user != sightings[i].user) {
            first = week;
            cohort = week >= fromWeek ? &cohorts[week] : nullptr;
        } else if (week == previous) {
            continue;
        }
        previous = week;
        if (cohort)
            ++(*cohort)[week - first];
    }
    Cells cells;
    for (const auto &byWeek : cohorts) {
        for (const auto &after : byWeek.second)
            cells.append({byWeek.first, after.first, after.second, last});
    }
    return cells;
}

// The top lists: rows of (keys..., installation); each set of keys with its
// documents and distinct installations, the most documents first, then the
// keys in the order of their bytes (SQLite's own order of texts, a NULL
// before any text), as many as the limit.
template<typename Rows> Cells topCells(Rows &rows, int keyCount, int limit)
{
    struct Group
    {
        std::vector<std::pair<bool, std::string>> keys; // false: NULL
        QVector<QVariant> values;
        qint64 events = 0;
    };
    std::unordered_map<std::string, int> ids;
    std::vector<Group> groups;
    Distinct users;
    std::string key;
    std::string part;
    while (rows.next()) {
        key.clear();
        // Each part after its length: texts may hold any byte. A NULL (the
        // products' list keeps it apart from '') has a length no text has.
        for (int i = 0; i < keyCount; ++i) {
            const bool null = rows.isNull(i);
            if (null)
                part.clear();
            else
                rows.key(i, &part);
            const quint32 size = null ? std::numeric_limits<quint32>::max() : quint32(part.size());
            key.append(reinterpret_cast<const char *>(&size), sizeof size);
            key += part;
        }
        const auto found = ids.try_emplace(key, int(groups.size()));
        if (found.second) {
            Group group;
            for (int i = 0; i < keyCount; ++i) {
                const bool null = rows.isNull(i);
                if (null)
                    part.clear();
                else
                    rows.key(i, &part);
                group.keys.emplace_back(!null, part);
                group.values.append(rows.value(i));
            }
            groups.push_back(std::move(group));
        }
        const int id = found.first->second;
        ++groups[size_t(id)].events;
        if (!rows.isNull(keyCount)) {
            rows.key(keyCount, &part);
            users.add(part, id);
        }
    }
    const std::map<qint64, qint64> userCounts = users.counts();
    std::vector<int> order(groups.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    const auto before = [&groups](int a, int b) {
        const Group &x = groups[size_t(a)];
        const Group &y = groups[size_t(b)];
        return x.events != y.events ? x.events > y.events : x.keys < y.keys;
    };
    const size_t kept = qMin(order.size(), size_t(limit));
    std::partial_sort(order.begin(), order.begin() + qsizetype(kept), order.end(), before);
    Cells cells;
    for (size_t i = 0; i < kept; ++i) {
        const Group &group = groups[size_t(order[i])];
        const auto found = userCounts.find(order[i]);
        QVector<QVariant> row = group.values;
        row << group.events << (found == userCounts.end() ? 0 : found->second);
        cells.append(row);
    }
    return cells;
}

// adoption: rows of (day, version, installation); each day's versions with
// their distinct installations, the most first, then the versions in the
// order of their bytes, as the top lists are.
template<typename Rows> Cells adoptionCells(Rows &rows)
{
    struct Group
    {
        qint64 day;
        std::string version;
        QVariant value;
    };
    std::unordered_map<std::string, int> ids;
    std::vector<Group> groups;
    Distinct users;
    std::string key;
    std::string version;
    while (rows.next()) {
        const qint64 day = rows.integer(0);
        rows.key(1, &version);
        key.assign(reinterpret_cast<const char *>(&day), sizeof day);
        key += version;
        const auto found = ids.try_emplace(key, int(groups.size()));
        if (found.second)
            groups.push_back({day, version, rows.value(1)});
        if (!rows.isNull(2)) {
            rows.key(2, &key);
            users.add(key, found.first->second);
        }
    }
    const std::map<qint64, qint64> userCounts = users.counts();
    const auto usersOf = [&userCounts](int id) {
        const auto found = userCounts.find(id);
        return found == userCounts.end() ? qint64(0) : found->second;
    };
    std::vector<int> order(groups.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const Group &x = groups[size_t(a)];
        const Group &y = groups[size_t(b)];
        if (x.day != y.day)
            return x.day < y.day;
        if (usersOf(a) != usersOf(b))
            return usersOf(a) > usersOf(b);
        return x.version < y.version;
    });
    Cells cells;
    for (const int id : order)
        cells.append({groups[size_t(id)].day, groups[size_t(id)].value, usersOf(id)});
    return cells;
}

// launches: rows of (day, entry, run); a run counts once, on its first day,
// as each kind of entry any of its documents carries.
template<typename Rows> Cells launchCells(Rows &rows)
{
    enum : unsigned { Install = 1, Update = 2, Icon = 4 };
    struct Launch
    {
        qint64 day;
        unsigned kinds;
    };
    std::unordered_map<std::string, Launch> runs;
    std::string entry;
    std::string run;
    while (rows.next()) {
        const qint64 day = rows.integer(0);
        rows.key(1, &entry);
        rows.key(2, &run);
        const unsigned kind = entry == "install" ? Install
            : entry == "update"                  ? Update
            : entry == "icon"                    ? Icon
                                                 : 0u;
        const auto found = runs.try_emplace(run, Launch {day, kind});
        if (!found.second) {
            Launch &launch = found.first->second;
            launch.day = qMin(launch.day, day);
            launch.kinds |= kind;
        }
    }
    std::map<qint64, std::array<qint64, 3>> days;
    for (const auto &launch : runs) {
        std::array<qint64, 3> &counts = days[launch.second.day];
        counts[0] += (launch.second.kinds & Install) ? 1 : 0;
        counts[1] += (launch.second.kinds & Update) ? 1 : 0;
        counts[2] += (launch.second.kinds & Icon) ? 1 : 0;
    }
    Cells cells;
    for (const auto &day : days)
        cells.append({day.first, day.second[0], day.second[1], day.second[2]});
    return cells;
}

// corefuncs: rows of (product, installation, name, action, time, id,
// version) of the marks. A start pairs with the very next mark of its
// product, installation and function, in the order of time and id, when
// that mark is an end. Each function (and version: a mark's own, a pair's
// that of its start) with its starts, ends and completed pairs, their mean,
// median (the mean of the two middle ones when even), 95th percentile by
// nearest rank (ceil(0.95 n)) and extremes; the most starts first, then name
// and version in the order of their bytes, as many as the limit.
template<typename Rows> Cells coreFunctionCells(Rows &rows, bool byVersion, int limit)
{
    struct Mark
    {
        int sequence; // product, installation and function
        qint64 ms;
        qint64 id;
        int function; // name and version
        bool start;
        bool operator<(const Mark &other) const
        {
            if (sequence != other.sequence)
                return sequence < other.sequence;
            return ms != other.ms ? ms < other.ms : id < other.id;
        }
    };
    struct Function
    {
        std::string name;
        std::string version;
        QVector<QVariant> values;
        qint64 starts = 0;
        qint64 ends = 0;
        std::vector<qint64> durations;
    };
    std::unordered_map<std::string, int> sequences;
    std::unordered_map<std::string, int> ids;
    std::vector<Function> functions;
    std::vector<Mark> marks;
    std::string key;
    std::string part;
    std::string name;
    std::string version;
    while (rows.next()) {
        key.clear();
        // Product and installation may be NULL, a group of their own.
        for (int i = 0; i < 3; ++i) {
            const bool null = rows.isNull(i);
            if (null)
                part.clear();
            else
                rows.key(i, &part);
            const quint32 size = null ? std::numeric_limits<quint32>::max() : quint32(part.size());
            key.append(reinterpret_cast<const char *>(&size), sizeof size);
            key += part;
            if (i == 2)
                name = part;
        }
        const int sequence = sequences.try_emplace(key, int(sequences.size())).first->second;
        if (byVersion)
            rows.key(6, &version);
        const quint32 nameSize = quint32(name.size());
        key.assign(reinterpret_cast<const char *>(&nameSize), sizeof nameSize);
        key += name;
        key += version;
        const auto found = ids.try_emplace(key, int(functions.size()));
        if (found.second) {
            Function function;
            function.name = name;
            function.version = version;
            function.values.append(rows.value(2));
            if (byVersion)
                function.values.append(rows.value(6));
            functions.push_back(std::move(function));
        }
        rows.key(3, &part);
        marks.push_back({sequence, rows.integer(4), rows.integer(5), found.first->second,
                         part == "CoreFuncStart"});
    }
    std::sort(marks.begin(), marks.end());
    for (size_t i = 0; i < marks.size(); ++i) {
        const Mark &mark = marks[i];
        Function &function = functions[size_t(mark.function)];
        if (!mark.start) {
            ++function.ends;
            continue;
        }
        ++function.starts;
        if (i + 1 < marks.size() && marks[i + 1].sequence == mark.sequence && !marks[i + 1].start)
            function.durations.push_back(marks[i + 1].ms - mark.ms);
    }

    std::vector<int> order(functions.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    const auto before = [&functions](int a, int b) {
        const Function &x = functions[size_t(a)];
        const Function &y = functions[size_t(b)];
        if (x.starts != y.starts)
            return x.starts > y.starts;
        return x.name != y.name ? x.name < y.name : x.version < y.version;
    };
    const size_t kept = qMin(order.size(), size_t(limit));
    std::partial_sort(order.begin(), order.begin() + qsizetype(kept), order.end(), before);
    Cells cells;
    for (size_t i = 0; i < kept; ++i) {
        Function &function = functions[size_t(order[i])];
        std::vector<qint64> &durations = function.durations;
        const size_t n = durations.size();
        QVector<QVariant> row = function.values;
        row << function.starts << function.ends << qint64(n)
            << (function.starts > 0 ? QVariant(double(n) / double(function.starts)) : QVariant());
        if (n == 0) {
            row << QVariant() << QVariant() << QVariant() << QVariant() << QVariant();
            cells.append(row);
            continue;
        }
        std::sort(durations.begin(), durations.end());
        // The sum wider than a duration: as the engines' AVG, exact.
        long double sum = 0;
        for (const qint64 duration : durations)
            sum += duration;
        const double median = n % 2
            ? double(durations[n / 2])
            : double((static_cast<long double>(durations[n / 2 - 1]) + durations[n / 2]) / 2);
        const size_t p95 = (95 * n + 99) / 100 - 1;
        row << double(double(sum) / double(n)) << median << durations[p95] << durations.front()
            << durations.back();
        cells.append(row);
    }
    return cells;
}

// RFC 4180: a field with a comma, quote or line break in quotes, its quotes
// doubled; a missing value is an empty field.
void appendCsvField(QByteArray *out, const QVariant &value, Column column)
{
    if (value.isNull() && column != Column::Number)
        return;
    QByteArray text;
    switch (column) {
    case Column::Day:
        text = QDate(1970, 1, 1).addDays(value.toLongLong()).toString(Qt::ISODate).toLatin1();
        break;
    case Column::Number:
        text = QByteArray::number(value.isNull() ? 0 : value.toLongLong());
        break;
    case Column::Optional:
        text = QByteArray::number(qint64(std::llround(value.toDouble())));
        break;
    case Column::Fraction:
        text = fractionText(value.toDouble());
        break;
    case Column::Text:
        text = value.toString().toUtf8();
        // A stored text is anybody's: one that a spreadsheet would read as a
        // formula is given a leading apostrophe, which shows it as text.
        if (!text.isEmpty() && text.at(0) != 0 && std::strchr("=+-@\t\r", text.at(0)))
            text.prepend('\'');
        break;
    }
    if (text.contains(',') || text.contains('"') || text.contains('\n') || text.contains('\r')) {
        text.replace('"', "\"\"");
        text = '"' + text + '"';
    }
    *out += text;
}

QByteArray csvLine(const QVector<QVariant> &row, const QVector<Column> &kinds)
{
    QByteArray line;
    for (int i = 0; i < kinds.size(); ++i) {
        if (i > 0)
            line += ',';
        if (i < row.size())
            appendCsvField(&line, row.at(i), kinds.at(i));
    }
    return line + "\r\n";
}

QByteArray csvBody(const QList<QByteArray> &header, const Cells &cells,
                   const QVector<Column> &kinds)
{
    QByteArray body = header.join(',') + "\r\n";
    for (const QVector<QVariant> &row : cells)
        body += csvLine(row, kinds);
    return body;
}

QByteArray csvBody(const Endpoint &endpoint, const Cells &cells)
{
    QList<QByteArray> header;
    QVector<Column> kinds;
    for (const auto &column : endpoint.columns) {
        header << column.first;
        kinds << column.second;
    }
    return csvBody(header, cells, kinds);
}

// adoption: {"days":[{"day":…,"versions":[{"version":…,"users":N}]}]}, the
// rows sorted by their outer columns.
QByteArray nestedBody(const Endpoint &endpoint, const Cells &cells)
{
    TextOut body(16384);
    body.put("{\"");
    body.put(endpoint.listKey, qsizetype(std::strlen(endpoint.listKey)));
    body.put("\":[");
    const int outer = endpoint.outerColumns;
    for (int i = 0; i < cells.size();) {
        if (i > 0)
            body.put(',');
        body.put('{');
        for (int c = 0; c < outer; ++c) {
            body.put(endpoint.keys.at(c));
            appendValue(body, cells.at(i).at(c), endpoint.columns.at(c).second);
        }
        body.put(",\"");
        body.put(endpoint.innerKey, qsizetype(std::strlen(endpoint.innerKey)));
        body.put("\":[");
        const QVector<QVariant> group = cells.at(i).mid(0, outer);
        for (int first = i; i < cells.size() && cells.at(i).mid(0, outer) == group; ++i) {
            if (i > first)
                body.put(',');
            body.put('{');
            for (int c = outer; c < endpoint.columns.size(); ++c) {
                body.put(c > outer ? endpoint.keys.at(c) : endpoint.keys.at(c).mid(1));
                appendValue(body, cells.at(i).at(c), endpoint.columns.at(c).second);
            }
            body.put('}');
        }
        body.put("]}");
    }
    body.put("]}");
    return body.take();
}

// retention: rows of (first week, weeks after, installations, last week),
// the weeks counted as (day + 3) / 7 (1970-01-01 was a Thursday); a cohort's
// list runs to the last week with documents, its weeks without any 0.
struct Cohort
{
    qint64 week = 0;
    QVector<qint64> active;
};

QVector<Cohort> cohortsOf(const Cells &cells)
{
    QVector<Cohort> cohorts;
    for (const QVector<QVariant> &row : cells) {
        const qint64 week = row.at(0).toLongLong();
        const qint64 after = row.at(1).toLongLong();
        const qint64 last = row.at(3).toLongLong();
        if (cohorts.isEmpty() || cohorts.last().week != week) {
            Cohort cohort;
            cohort.week = week;
            cohort.active.fill(0, int(qBound<qint64>(1, last - week + 1, 100000)));
            cohorts.append(cohort);
        }
        if (after >= 0 && after < cohorts.last().active.size())
            cohorts.last().active[int(after)] = row.at(2).toLongLong();
    }
    return cohorts;
}

qint64 mondayOf(qint64 week)
{
    return week * 7 - 3;
}

QByteArray retentionBody(const Cells &cells, bool csv)
{
    const QVector<Cohort> cohorts = cohortsOf(cells);
    if (csv) {
        int longest = 0;
        for (const Cohort &cohort : cohorts)
            longest = qMax(longest, cohort.active.size());
        QList<QByteArray> header {"week", "size"};
        QVector<Column> kinds {Column::Day, Column::Number};
        for (int k = 0; k < longest; ++k) {
            header << "active" + QByteArray::number(k);
            kinds << Column::Optional;
        }
        Cells rows;
        for (const Cohort &cohort : cohorts) {
            QVector<QVariant> row {mondayOf(cohort.week), cohort.active.first()};
            for (const qint64 n : cohort.active)
                row << n;
            rows << row;
        }
        return csvBody(header, rows, kinds);
    }
    TextOut body(4096);
    body.put("{\"cohorts\":[");
    for (int i = 0; i < cohorts.size(); ++i) {
        const Cohort &cohort = cohorts.at(i);
        if (i > 0)
            body.put(',');
        body.put("{\"week\":");
        appendValue(body, mondayOf(cohort.week), Column::Day);
        body.put(",\"size\":");
        appendNumber(body, cohort.active.first());
        body.put(",\"active\":[");
        for (int k = 0; k < cohort.active.size(); ++k) {
            if (k > 0)
                body.put(',');
            appendNumber(body, cohort.active.at(k));
        }
        body.put("]}");
    }
    body.put("]}");
    return body.take();
}

// labels: rows of (labels as a JSON array, installation, documents); each
// value of the arrays with the documents that carry it and their
// installations, most documents first.
Cells labelRows(const Cells &cells, int limit)
{
    struct Count
    {
        qint64 events = 0;
        QSet<QString> users;
    };
    QHash<QString, Count> counts;
    for (const QVector<QVariant> &row : cells) {
        const QJsonArray labels = QJsonDocument::fromJson(row.at(0).toString().toUtf8()).array();
        QSet<QString> seen;
        for (const QJsonValue &label : labels) {
            const QString text = label.isString()
                ? label.toString()
                : QString::fromUtf8(QJsonDocument(QJsonArray {label})
                                        .toJson(QJsonDocument::Compact)
                                        .mid(1)
                                        .chopped(1));
            if (label.isNull() || seen.contains(text))
                continue;
            seen.insert(text);
            Count &count = counts[text];
            count.events += row.at(2).toLongLong();
            if (!row.at(1).isNull())
                count.users.insert(row.at(1).toString());
        }
    }
    Cells rows;
    rows.reserve(counts.size());
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        rows.append({it.key(), it->events, qint64(it->users.size())});
    std::sort(rows.begin(), rows.end(), [](const QVector<QVariant> &a, const QVector<QVariant> &b) {
        if (a.at(1).toLongLong() != b.at(1).toLongLong())
            return a.at(1).toLongLong() > b.at(1).toLongLong();
        return a.at(0).toString() < b.at(0).toString();
    });
    if (rows.size() > limit)
        rows.resize(limit);
    return rows;
}

} // namespace

DashboardApi::DashboardApi(const QSqlDatabase &database, Reading reading)
    : m_database(database)
    , m_reading(reading)
{ }

DashboardApi::~DashboardApi() = default;

void DashboardApi::readWarehouse(const QraWarehouse &warehouse, int timeoutMs)
{
    m_warehouse = std::make_unique<DashboardWarehouseReader>(warehouse, timeoutMs);
}

QStringList DashboardApi::endpoints()
{
    QStringList names;
    for (const Endpoint &endpoint : endpointTable())
        names << QLatin1String(endpoint.name);
    return names;
}

bool DashboardApi::parseFilter(const QByteArray &query, Filter *filter, QString *error)
{
    // A form's '+' is a space; a literal plus arrives as %2B.
    QByteArray text = query;
    text.replace('+', "%20");
    const QUrlQuery items(QString::fromUtf8(text));
    const auto value = [&items](const char *key) {
        return items.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
    };
    const auto has = [&items](const char *key) { return items.hasQueryItem(QLatin1String(key)); };
    const auto day = [&](const char *key, QDate *date) {
        const QString text = value(key);
        *date = QDate::fromString(text, Qt::ISODate);
        if (text.size() != 10 || !date->isValid() || date->year() < 1970) {
            *error = QStringLiteral("%1 wants a day as YYYY-MM-DD").arg(QLatin1String(key));
            return false;
        }
        return true;
    };

    *filter = Filter();
    filter->limit = -1;
    // Empty is any, as a form sends a field left blank.
    const auto optional = [&](const char *key, QString *into) {
        if (has(key) && !value(key).isEmpty())
            *into = value(key);
    };
    optional("product", &filter->product);
    optional("version", &filter->version);
    optional("brand", &filter->brand);
    optional("category", &filter->category);
    optional("action", &filter->action);
    if (has("tz") && !value("tz").isEmpty()) {
        const QByteArray name = value("tz").toUtf8();
        filter->zone = name.size() <= 64 && QTimeZone::isTimeZoneIdAvailable(name) ? QTimeZone(name)
                                                                                   : QTimeZone();
        if (!filter->zone.isValid()) {
            *error = QStringLiteral("tz wants a time zone's IANA name, such as Europe/Berlin");
            return false;
        }
    }
    const auto startOf = [filter](const QDate &date) {
        return QDateTime(date, QTime(0, 0), filter->zone).toMSecsSinceEpoch();
    };
    if (has("from") && !value("from").isEmpty()) {
        if (!day("from", &filter->fromDay))
            return false;
        filter->fromMs = qMax<qint64>(startOf(filter->fromDay), 0);
    }
    if (has("to") && !value("to").isEmpty()) {
        if (!day("to", &filter->toDay))
            return false;
        filter->toMs = startOf(filter->toDay.addDays(1));
    }
    if (filter->toDay.isValid() && filter->fromDay.isValid() && filter->toDay < filter->fromDay) {
        *error = QStringLiteral("to is before from");
        return false;
    }
    if (has("limit")) {
        bool ok = false;
        filter->limit = value("limit").toInt(&ok);
        if (!ok || filter->limit < 1 || filter->limit > MaxLimit) {
            *error = QStringLiteral("limit wants a number from 1 to %1").arg(MaxLimit);
            return false;
        }
    }
    if (has("after")) {
        bool ok = false;
        filter->afterId = value("after").toLongLong(&ok);
        if (!ok || filter->afterId < 0) {
            *error = QStringLiteral("after wants a document id");
            return false;
        }
    }
    if (has("internal")) {
        if (value("internal") != QLatin1String("0") && value("internal") != QLatin1String("1")) {
            *error = QStringLiteral("internal wants 0 or 1");
            return false;
        }
        filter->internal = value("internal") == QLatin1String("1");
    }
    if (has("by")) {
        if (value("by") != QLatin1String("version")) {
            *error = QStringLiteral("by wants version");
            return false;
        }
        filter->byVersion = true;
    }
    if (has("format")) {
        if (value("format") != QLatin1String("json") && value("format") != QLatin1String("csv")) {
            *error = QStringLiteral("format wants json or csv");
            return false;
        }
        filter->csv = value("format") == QLatin1String("csv");
    }
    return true;
}

DashboardApi::Query DashboardApi::query(const QString &endpoint, const Filter &filter)
{
    const Scope scope = scopeOf(filter);
    const Piece day = dayOf(filter, filter.fromMs, filter.toMs);
    const auto topList = [&](const QString &keys) {
        // COALESCE keeps NULL and '' in one group and sorts the same on both engines.
        QStringList selected;
        for (const QString &key : keys.split(QLatin1Char(',')))
            selected << QStringLiteral("COALESCE(%1, '')").arg(key);
        Scope listScope = scope;
        listScope.marks = filter.internal;
        // Counted apart here, as summary and daily are.
        return compose(QStringLiteral("SELECT %1, %2 FROM documents{where}")
                           .arg(selected.join(QLatin1String(", ")), Installation),
                       {{QStringLiteral("where"), where(conditions(filter, listScope))}});
    };

    // summary and daily: each document's installation, account and first
    // run, counted apart here (the engines' COUNT(DISTINCT) sorts each in a
    // temporary B-tree, several times slower than the scan).
    const QString tallied = QStringLiteral(", %1, %2, CASE WHEN is_new = 1 THEN %3 END"
                                           " FROM documents{where}")
                                .arg(Installation, Account, Run);
    if (endpoint == QLatin1String("summary")) {
        return compose(QStringLiteral("SELECT first_attempt_ms") + tallied,
                       {{QStringLiteral("where"), where(conditions(filter, scope))}});
    }
    if (endpoint == QLatin1String("products")) {
        // Counted apart here, as the top lists are; every product, NULL
        // apart from ''.
        Scope allProducts = scope;
        allProducts.product = false;
        return compose(QStringLiteral("SELECT product, %1 FROM documents{where}").arg(Installation),
                       {{QStringLiteral("where"), where(conditions(filter, allProducts))}});
    }
    if (endpoint == QLatin1String("daily")) {
        return compose(QStringLiteral("SELECT {day}") + tallied,
                       {{QStringLiteral("day"), day},
                        {QStringLiteral("where"), where(conditions(filter, scope))}});
    }
    if (endpoint == QLatin1String("launches")) {
        // A run counts once, on the day of its first document: every
        // document a run spooled before it got through carries its entry.
        // Each document's day, entry and run, the runs put together here.
        return compose(QStringLiteral("SELECT {day}, entry, %1 FROM documents"
                                      " WHERE entry IS NOT NULL{and}")
                           .arg(Run),
                       {{QStringLiteral("day"), day},
                        {QStringLiteral("and"), andAlso(conditions(filter, scope))}});
    }
    if (endpoint == QLatin1String("active") || endpoint == QLatin1String("newreturning")
        || endpoint == QLatin1String("retention")) {
        // The (day, installation) of each document, made unique and swept
        // here in one pass (an engine's GROUP BY sorts them in a temporary
        // B-tree, several times slower than the scan): the 7- and
        // 30-day windows need the 29 days before the range, an installation's
        // first day or week that of its first document ever (of what the
        // filter asks for), however far before the range.
        Scope pairs = scope;
        if (endpoint != QLatin1String("active"))
            pairs.fromMs = 0;
        else if (filter.fromDay.isValid())
            pairs.fromMs
                = qMax<qint64>(QDateTime(filter.fromDay.addDays(-29), QTime(0, 0), filter.zone)
                                   .toMSecsSinceEpoch(),
                               0);
        return compose(QStringLiteral("SELECT {day}, %1 FROM documents"
                                      " WHERE %1 IS NOT NULL{and}")
                           .arg(Installation),
                       {{QStringLiteral("day"), dayOf(filter, pairs.fromMs, pairs.toMs)},
                        {QStringLiteral("and"), andAlso(conditions(filter, pairs))}});
    }
    if (endpoint == QLatin1String("adoption")) {
        // Counted apart here, as the top lists are.
        return compose(QStringLiteral("SELECT {day}, COALESCE(product_version, ''), %1"
                                      " FROM documents{where}")
                           .arg(Installation),
                       {{QStringLiteral("day"), day},
                        {QStringLiteral("where"), where(conditions(filter, scope))}});
    }
    if (endpoint == QLatin1String("labels")) {
        // Taken apart here: the engines share no way into a JSON array.
        return compose(QStringLiteral("SELECT labels, %1, COUNT(*) FROM documents"
                                      " WHERE labels IS NOT NULL AND labels <> '[]'{and}"
                                      " GROUP BY 1, 2")
                           .arg(Installation),
                       {{QStringLiteral("and"), andAlso(conditions(filter, scope))}});
    }
    if (endpoint == QLatin1String("versions"))
        return topList(QStringLiteral("product_version"));
    if (endpoint == QLatin1String("brands"))
        return topList(QStringLiteral("brand"));
    if (endpoint == QLatin1String("models"))
        return topList(QStringLiteral("brand,model"));
    if (endpoint == QLatin1String("categories"))
        return topList(QStringLiteral("category"));
    if (endpoint == QLatin1String("actions"))
        return topList(QStringLiteral("category,action"));
    if (endpoint == QLatin1String("corefuncs")) {
        // The plug-in marks a core function by a start and an end document
        // of one installation; the marks are paired and their durations
        // ranked here (the engines' window functions sort every mark twice).
        const QString version = filter.byVersion ? QStringLiteral("COALESCE(product_version, '')")
                                                 : QStringLiteral("''");
        return compose(
            QStringLiteral("SELECT product, %1, core_func_name, action, first_attempt_ms,"
                           " id, %2 FROM documents WHERE event_type = 'CoreFuncEvent'"
                           " AND action IN ('CoreFuncStart', 'CoreFuncEnd')"
                           " AND core_func_name IS NOT NULL{and}")
                .arg(Installation, version),
            {{QStringLiteral("and"), andAlso(conditions(filter, scope))}});
    }
    if (endpoint == QLatin1String("latest")) {
        // The newest documents: ids walked backwards (through the product's
        // index when one is asked for) until the limit is reached, not the
        // whole range of times found and sorted.
        Scope tail = scope;
        tail.timeUnindexed = true;
        return compose(
            QStringLiteral("SELECT id, received_ms, first_attempt_ms, product,"
                           " product_version, category, action, event_type, pid, entry"
                           " FROM documents WHERE id > {after}{and}"
                           " ORDER BY id DESC LIMIT {limit}"),
            {{QStringLiteral("after"), bound(filter.afterId)},
             {QStringLiteral("and"), andAlso(conditions(filter, tail))},
             {QStringLiteral("limit"), bound(filter.limit > 0 ? filter.limit : DefaultTailLimit)}});
    }
    return Query();
}

namespace {

// The answer of an endpoint put together from its rows, and every CSV.
QByteArray assembled(const Endpoint &endpoint, const DashboardApi::Filter &filter,
                     const Cells &cells)
{
    switch (endpoint.shape) {
    case Shape::Retention:
        return retentionBody(cells, filter.csv);
    case Shape::Labels: {
        const Cells rows = labelRows(cells, filter.limit > 0 ? filter.limit : DefaultTopLimit);
        if (filter.csv)
            return csvBody(endpoint, rows);
        CellRows reader {rows};
        return writeBody(endpoint, reader);
    }
    case Shape::Nested:
        return filter.csv ? csvBody(endpoint, cells) : nestedBody(endpoint, cells);
    case Shape::Object:
    case Shape::List:
        break;
    }
    return csvBody(endpoint, cells);
}

bool isSwept(const QString &name)
{
    return name == QLatin1String("active") || name == QLatin1String("newreturning")
        || name == QLatin1String("retention");
}

bool isTallied(const QString &name)
{
    return name == QLatin1String("summary") || name == QLatin1String("daily");
}

// The answers put together here from each document's keys.
bool isPaired(const QString &name)
{
    return name == QLatin1String("products") || name == QLatin1String("launches")
        || name == QLatin1String("corefuncs");
}

// The top lists and how many keys each has.
int topKeys(const QString &name)
{
    if (name == QLatin1String("versions") || name == QLatin1String("brands")
        || name == QLatin1String("categories"))
        return 1;
    if (name == QLatin1String("models") || name == QLatin1String("actions"))
        return 2;
    return 0;
}

// The answer of an endpoint counted here from its rows.
template<typename Rows>
QByteArray countedBody(const Endpoint &endpoint, const DashboardApi::Filter &filter, Rows &rows)
{
    const QString name = QLatin1String(endpoint.name);
    if (endpoint.shape == Shape::Nested) {
        const Cells cells = adoptionCells(rows);
        return filter.csv ? csvBody(endpoint, cells) : nestedBody(endpoint, cells);
    }
    if (isTallied(name) || isPaired(name) || topKeys(name) > 0) {
        const int limit = filter.limit > 0 ? filter.limit : DefaultTopLimit;
        const Cells cells = topKeys(name) > 0   ? topCells(rows, topKeys(name), limit)
            : name == QLatin1String("products") ? topCells(rows, 1, std::numeric_limits<int>::max())
            : name == QLatin1String("launches") ? launchCells(rows)
            : name == QLatin1String("corefuncs")
            ? coreFunctionCells(rows, filter.byVersion, limit)
            : tallyCells(rows, endpoint.shape == Shape::Object);
        if (filter.csv)
            return csvBody(endpoint, cells);
        CellRows reader {cells};
        return writeBody(endpoint, reader);
    }
    const std::vector<Sighting> sightings = sightingsOf(rows);
    if (endpoint.shape == Shape::Retention)
        return retentionBody(retentionCells(sightings, filter), filter.csv);
    const Cells cells = std::strcmp(endpoint.name, "active") == 0
        ? activeCells(sightings, filter)
        : newReturningCells(sightings, filter);
    if (filter.csv)
        return csvBody(endpoint, cells);
    CellRows reader {cells};
    return writeBody(endpoint, reader);
}

int rawColumns(const Endpoint &endpoint)
{
    return endpoint.shape == Shape::Retention ? 4 : int(endpoint.columns.size());
}

} // namespace

DashboardApi::Answer DashboardApi::answerOfRows(const QString &name, const Filter &filter,
                                                const QVector<QVector<QVariant>> &rows)
{
    const Endpoint *found = findEndpoint(name);
    if (!found)
        return {404, errorBody(QStringLiteral("no such endpoint"))};
    const Endpoint &endpoint = filter.byVersion ? coreFunctionsByVersion() : *found;
    Answer answer;
    if (filter.csv || (endpoint.shape != Shape::Object && endpoint.shape != Shape::List)) {
        answer.body = assembled(endpoint, filter, rows);
    } else {
        CellRows reader {rows};
        answer.body = writeBody(endpoint, reader);
    }
    if (filter.csv)
        answer.contentType = "text/csv; charset=utf-8";
    return answer;
}

DashboardApi::Answer DashboardApi::answer(const QByteArray &path, const QByteArray &queryText) const
{
    const QString name = QString::fromUtf8(path.mid(int(sizeof "/api/") - 1));
    const Endpoint *found = path.startsWith("/api/") ? findEndpoint(name) : nullptr;
    if (!found)
        return {404,
                errorBody(QStringLiteral("no such endpoint; there are: ")
                          + endpoints().join(QLatin1String(", ")))};
    Filter filter;
    QString error;
    if (!parseFilter(queryText, &filter, &error))
        return {400, errorBody(error)};
    if (filter.byVersion && name != QLatin1String("corefuncs"))
        return {400, errorBody(QStringLiteral("by=version goes with corefuncs"))};
    if (name == QLatin1String("adoption") && filter.product.isNull())
        return {400, errorBody(QStringLiteral("adoption needs a product"))};
    if (name == QLatin1String("labels") && filter.category.isNull())
        return {400, errorBody(QStringLiteral("labels needs a category"))};
    if (m_warehouse && name != QLatin1String("latest"))
        return m_warehouse->answer(name, filter);
    const Endpoint &endpoint = filter.byVersion ? coreFunctionsByVersion() : *found;
    const bool counted = isSwept(name) || isTallied(name) || isPaired(name) || topKeys(name) > 0
        || name == QLatin1String("adoption");
    const bool direct
        = !filter.csv && (endpoint.shape == Shape::Object || endpoint.shape == Shape::List);
    const auto done = [&filter](const QByteArray &body) {
        Answer answer {200, body};
        if (filter.csv)
            answer.contentType = "text/csv; charset=utf-8";
        return answer;
    };

    // A connection lost with the database is opened again by the next request.
    if (!m_database.isOpen()) {
        // Made on the connection that was lost.
        m_sqlite.reset();
        m_prepared.clear();
    }
    if (!m_database.isOpen() && !m_database.open()) {
        std::fprintf(stderr, "qra-collector: the dashboard cannot open the store: %s\n",
                     qPrintable(m_database.lastError().text()));
        return {503, errorBody(QStringLiteral("the store cannot be read now"))};
    }
    const Query q = query(name, filter);
    if (!m_sqlite && m_reading == Reading::Native)
        m_sqlite = DashboardSqliteReader::forConnection(m_database);
    if (m_sqlite) {
        QString error;
        if (!m_sqlite->exec(q.sql, q.values, &error))
            return failed(endpoint.name, error, false);
        SqliteRows rows {*m_sqlite};
        const QByteArray body = counted ? countedBody(endpoint, filter, rows)
            : direct                    ? writeBody(endpoint, rows)
                     : assembled(endpoint, filter, readAll(rows, rawColumns(endpoint)));
        m_sqlite->finish();
        if (!m_sqlite->error().isEmpty())
            return failed(endpoint.name, m_sqlite->error(), false);
        return done(body);
    }

    // Each text is prepared once a connection: the planning would cost more
    // than the short answers take to run. There are a few dozen texts at most
    // (an endpoint and which filters are set).
    auto cached = m_prepared.find(q.sql);
    if (cached == m_prepared.end()) {
        if (m_prepared.size() >= MaxPrepared)
            m_prepared.clear();
        QSqlQuery fresh(m_database);
        fresh.setForwardOnly(true);
        if (!fresh.prepare(q.sql))
            return failed(endpoint.name, fresh.lastError());
        cached = m_prepared.insert(q.sql, fresh);
    }
    QSqlQuery &sql = cached.value();
    for (int i = 0; i < q.values.size(); ++i)
        sql.bindValue(i, q.values.at(i));
    if (!sql.exec())
        return failed(endpoint.name, sql.lastError());
    QtSqlRows rows {sql};
    const QByteArray body = counted ? countedBody(endpoint, filter, rows)
        : direct                    ? writeBody(endpoint, rows)
                 : assembled(endpoint, filter, readAll(rows, rawColumns(endpoint)));
    // Ends SQLite's read of the file now, not at the next use of the text.
    sql.finish();
    return done(body);
}

DashboardApi::Answer DashboardApi::failed(const char *endpoint, const QSqlError &error) const
{
    return failed(endpoint, error.text(),
                  error.type() == QSqlError::ConnectionError || !m_database.isOpen());
}

DashboardApi::Answer DashboardApi::failed(const char *endpoint, const QString &message,
                                          bool connectionLost) const
{
    std::fprintf(stderr, "qra-collector: dashboard query %s failed: %s\n", endpoint,
                 qPrintable(message));
    m_prepared.clear();
    if (connectionLost) {
        m_sqlite.reset();
        m_database.close();
    }
    return {503, errorBody(QStringLiteral("the store cannot be read now"))};
}
