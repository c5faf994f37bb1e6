#include "dashboardapi.h"

#include "dashboardsqlitereader_p.h"

#include <QtCore/QDate>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr qint64 DayMs = 86400000;
constexpr int DefaultTopLimit = 10;
constexpr int DefaultTailLimit = 50;
constexpr int MaxLimit = 1000;
constexpr int MaxPrepared = 128;

// How a result column becomes JSON: a day number as "YYYY-MM-DD", a count or
// time as a number (0 when missing), a text, or a number that may be missing.
enum class Column { Day, Number, Text, Optional };

struct Endpoint
{
    const char *name;
    const char *listKey; // null: one object, not a list
    QVector<QPair<const char *, Column>> columns;
    // What goes before each column's value: its name, and the comma before
    // all but the first. Made once, with the table.
    QVector<QByteArray> keys = {};
};

const QVector<Endpoint> &endpointTable()
{
    static const QVector<Endpoint> table = [] {
        QVector<Endpoint> endpoints = {
            {"summary",
             nullptr,
             {{"events", Column::Number},
              {"users", Column::Number},
              {"firstStarts", Column::Number},
              {"firstMs", Column::Optional},
              {"lastMs", Column::Optional}}},
            {"products", "products", {{"product", Column::Text}, {"events", Column::Number}}},
            {"daily",
             "days",
             {{"day", Column::Day},
              {"events", Column::Number},
              {"users", Column::Number},
              {"firstStarts", Column::Number}}},
            {"launches",
             "days",
             {{"day", Column::Day},
              {"install", Column::Number},
              {"update", Column::Number},
              {"icon", Column::Number}}},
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
            {"corefuncs",
             "functions",
             {{"name", Column::Text},
              {"starts", Column::Number},
              {"ends", Column::Number},
              {"completed", Column::Number},
              {"meanMs", Column::Optional},
              {"minMs", Column::Optional},
              {"maxMs", Column::Optional}}},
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
        };
        for (Endpoint &endpoint : endpoints) {
            for (int i = 0; i < endpoint.columns.size(); ++i)
                endpoint.keys.append((i > 0 ? ",\"" : "\"")
                                     + QByteArray(endpoint.columns.at(i).first) + "\":");
        }
        return endpoints;
    }();
    return table;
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

// The conditions of a filter, joined with AND; only those the caller set, so
// that the planner sees the plainest query that answers it.
QString conditions(const DashboardApi::Filter &filter, bool withProduct, QVariantList *values)
{
    QStringList parts;
    if (withProduct && !filter.product.isNull()) {
        parts << QStringLiteral("product = ?");
        values->append(filter.product);
    }
    if (filter.fromMs > 0) {
        parts << QStringLiteral("first_attempt_ms >= ?");
        values->append(filter.fromMs);
    }
    if (filter.toMs < std::numeric_limits<qint64>::max()) {
        parts << QStringLiteral("first_attempt_ms < ?");
        values->append(filter.toMs);
    }
    return parts.join(QLatin1String(" AND "));
}

QString where(const QString &conditionText)
{
    return conditionText.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditionText;
}

QString andAlso(const QString &conditionText)
{
    return conditionText.isEmpty() ? QString() : QStringLiteral(" AND ") + conditionText;
}

// JSON text written straight from the rows: Qt's QJsonObject costs about a
// microsecond a value, more than the query itself for a short answer.
// Through a pointer into room made ahead, too: QByteArray's append checks
// its sharing and its room and terminates the text at every call, which for
// an answer of a few hundred short values costs as much as the query.
class TextOut
{
public:
    explicit TextOut(qsizetype room)
    {
        m_text.resize(int(room));
        m_at = m_text.data();
        m_end = m_at + room;
    }

    // Room for at least n more bytes; write there, then move to the end of
    // what was written.
    char *room(qsizetype n)
    {
        if (m_end - m_at < n)
            grow(n);
        return m_at;
    }
    void moveTo(char *end) { m_at = end; }

    void put(char c)
    {
        *room(1) = c;
        ++m_at;
    }
    void put(const char *bytes, qsizetype n)
    {
        std::memcpy(room(n), bytes, size_t(n));
        m_at += n;
    }
    void put(const QByteArray &bytes) { put(bytes.constData(), bytes.size()); }
    template<size_t N> void put(const char (&literal)[N]) { put(literal, qsizetype(N - 1)); }

    QByteArray take()
    {
        m_text.resize(int(m_at - m_text.constData()));
        m_at = m_end = nullptr;
        return std::move(m_text);
    }

private:
    void grow(qsizetype n)
    {
        const qsizetype used = m_at - m_text.constData();
        m_text.resize(int(qMax(2 * qsizetype(m_text.size()), used + n)));
        m_at = m_text.data() + used;
        m_end = m_text.data() + m_text.size();
    }

    QByteArray m_text;
    char *m_at = nullptr;
    char *m_end = nullptr;
};

bool needsEscape(char c)
{
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

void appendEscaped(TextOut &out, const char *bytes, qsizetype size)
{
    static const char hex[] = "0123456789abcdef";
    // Nearly every stored text needs no escape: copied as it is.
    qsizetype clean = 0;
    while (clean < size && !needsEscape(bytes[clean]))
        ++clean;
    out.put(bytes, clean);
    if (clean == size)
        return;
    bytes += clean;
    size -= clean;
    // Room for the worst case, made once.
    char *p = out.room(6 * size);
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = c;
        } else if (byte < 0x20) {
            *p++ = '\\';
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = hex[byte >> 4];
            *p++ = hex[byte & 15];
        } else {
            *p++ = c;
        }
    }
    out.moveTo(p);
}

void appendString(TextOut &out, const QString &text)
{
    // Plain ASCII, what nearly every stored value is, is copied in one pass
    // into room made once; the first other character sends the rest through
    // the UTF-8 encoder.
    const QChar *const begin = text.constData();
    const qsizetype length = text.size();
    char *p = out.room(length + 2);
    *p++ = '"';
    qsizetype i = 0;
    for (; i < length; ++i) {
        const ushort u = begin[i].unicode();
        if (u >= 0x80 || u < 0x20 || u == '"' || u == '\\')
            break;
        *p++ = char(u);
    }
    if (i == length) {
        *p++ = '"';
        out.moveTo(p);
        return;
    }
    out.moveTo(p);
    const QByteArray rest = QStringView(begin + i, length - i).toUtf8();
    appendEscaped(out, rest.constData(), rest.size());
    out.put('"');
}

void appendNumber(TextOut &out, qint64 value)
{
    char *const p = out.room(24);
    out.moveTo(std::to_chars(p, p + 24, value).ptr);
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
    }
}

// The answer's text from its rows, whichever way they are read.
template<typename Rows> QByteArray writeBody(const Endpoint &endpoint, Rows &rows)
{
    TextOut body(16384);
    if (endpoint.listKey) {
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
        if (!endpoint.listKey)
            break; // one object
    }
    if (endpoint.listKey)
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
                out.put('"');
                appendEscaped(out, text, size);
                out.put('"');
                return;
            }
        }
        appendValue(out, reader.variant(column), as);
    }
};

} // namespace

DashboardApi::DashboardApi(const QSqlDatabase &database, Reading reading)
    : m_database(database)
    , m_reading(reading)
{ }

DashboardApi::~DashboardApi() = default;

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
    const auto day = [&](const char *key, qint64 *ms) {
        const QString text = value(key);
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (text.size() != 10 || !date.isValid() || date.year() < 1970) {
            *error = QStringLiteral("%1 wants a day as YYYY-MM-DD").arg(QLatin1String(key));
            return false;
        }
        *ms = QDate(1970, 1, 1).daysTo(date) * DayMs;
        return true;
    };

    *filter = Filter();
    filter->limit = -1;
    if (has("product") && !value("product").isEmpty())
        filter->product = value("product");
    if (has("from") && !value("from").isEmpty() && !day("from", &filter->fromMs))
        return false;
    if (has("to") && !value("to").isEmpty()) {
        qint64 lastDay = 0;
        if (!day("to", &lastDay))
            return false;
        filter->toMs = lastDay + DayMs;
    }
    if (filter->toMs <= filter->fromMs) {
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
    return true;
}

DashboardApi::Query DashboardApi::query(const QString &endpoint, const Filter &filter)
{
    Query q;
    const int top = filter.limit > 0 ? filter.limit : DefaultTopLimit;
    const QString isNew = QStringLiteral("SUM(CASE WHEN is_new = 1 THEN 1 ELSE 0 END)");
    const auto topList = [&](const QString &keys, int keyCount) {
        // COALESCE keeps NULL and '' in one group and sorts the same on both engines.
        QStringList selected;
        for (const QString &key : keys.split(QLatin1Char(',')))
            selected << QStringLiteral("COALESCE(%1, '')").arg(key);
        QString groups;
        for (int i = 1; i <= keyCount; ++i)
            groups += (i > 1 ? QStringLiteral(", ") : QString()) + QString::number(i);
        q.sql = QStringLiteral("SELECT %1, COUNT(*), COUNT(DISTINCT pid) FROM documents%2"
                               " GROUP BY %3 ORDER BY %4 DESC, %3 LIMIT ?")
                    .arg(selected.join(QLatin1String(", ")),
                         where(conditions(filter, true, &q.values)), groups,
                         QString::number(keyCount + 1));
        q.values.append(top);
    };

    if (endpoint == QLatin1String("summary")) {
        q.sql = QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT pid), %1, MIN(first_attempt_ms),"
                               " MAX(first_attempt_ms) FROM documents%2")
                    .arg(isNew, where(conditions(filter, true, &q.values)));
    } else if (endpoint == QLatin1String("products")) {
        q.sql = QStringLiteral("SELECT product, COUNT(*) FROM documents%1"
                               " GROUP BY product ORDER BY 2 DESC, 1")
                    .arg(where(conditions(filter, false, &q.values)));
    } else if (endpoint == QLatin1String("daily")) {
        q.sql = QStringLiteral("SELECT first_attempt_ms / %1, COUNT(*), COUNT(DISTINCT pid), %2"
                               " FROM documents%3 GROUP BY 1 ORDER BY 1")
                    .arg(QString::number(DayMs), isNew, where(conditions(filter, true, &q.values)));
    } else if (endpoint == QLatin1String("launches")) {
        q.sql = QStringLiteral("SELECT first_attempt_ms / %1,"
                               " SUM(CASE WHEN entry = 'install' THEN 1 ELSE 0 END),"
                               " SUM(CASE WHEN entry = 'update' THEN 1 ELSE 0 END),"
                               " SUM(CASE WHEN entry = 'icon' THEN 1 ELSE 0 END)"
                               " FROM documents WHERE entry IS NOT NULL%2 GROUP BY 1 ORDER BY 1")
                    .arg(QString::number(DayMs), andAlso(conditions(filter, true, &q.values)));
    } else if (endpoint == QLatin1String("versions")) {
        topList(QStringLiteral("product_version"), 1);
    } else if (endpoint == QLatin1String("brands")) {
        topList(QStringLiteral("brand"), 1);
    } else if (endpoint == QLatin1String("models")) {
        topList(QStringLiteral("brand,model"), 2);
    } else if (endpoint == QLatin1String("categories")) {
        topList(QStringLiteral("category"), 1);
    } else if (endpoint == QLatin1String("actions")) {
        topList(QStringLiteral("category,action"), 2);
    } else if (endpoint == QLatin1String("corefuncs")) {
        // The plug-in marks a core function by a start and an end document of
        // one pid; a start pairs with the very next mark of the same product,
        // pid and function when that mark is an end.
        const QString paired
            = QStringLiteral("CASE WHEN action = 'CoreFuncStart' AND next_action = 'CoreFuncEnd'"
                             " THEN next_ms - first_attempt_ms END");
        q.sql = QStringLiteral("SELECT core_func_name,"
                               " SUM(CASE WHEN action = 'CoreFuncStart' THEN 1 ELSE 0 END),"
                               " SUM(CASE WHEN action = 'CoreFuncEnd' THEN 1 ELSE 0 END),"
                               " COUNT(%1), AVG(%1), MIN(%1), MAX(%1)"
                               " FROM (SELECT core_func_name, action, first_attempt_ms,"
                               " LEAD(action) OVER marks AS next_action,"
                               " LEAD(first_attempt_ms) OVER marks AS next_ms"
                               " FROM documents WHERE event_type = 'CoreFuncEvent'"
                               " AND action IN ('CoreFuncStart', 'CoreFuncEnd')"
                               " AND core_func_name IS NOT NULL%2"
                               " WINDOW marks AS (PARTITION BY product, pid, core_func_name"
                               " ORDER BY first_attempt_ms, id)) AS marks"
                               " GROUP BY core_func_name ORDER BY 2 DESC, 1 LIMIT ?")
                    .arg(paired, andAlso(conditions(filter, true, &q.values)));
        q.values.append(top);
    } else if (endpoint == QLatin1String("latest")) {
        q.sql = QStringLiteral("SELECT id, received_ms, first_attempt_ms, product, product_version,"
                               " category, action, event_type, pid, entry FROM documents"
                               " WHERE id > ?%1 ORDER BY id DESC LIMIT ?")
                    .arg(andAlso(conditions(filter, true, &q.values)));
        q.values.prepend(filter.afterId);
        q.values.append(filter.limit > 0 ? filter.limit : DefaultTailLimit);
    }
    return q;
}

DashboardApi::Answer DashboardApi::answer(const QByteArray &path, const QByteArray &queryText) const
{
    const QString name = QString::fromUtf8(path.mid(int(sizeof "/api/") - 1));
    const Endpoint *endpoint = path.startsWith("/api/") ? findEndpoint(name) : nullptr;
    if (!endpoint)
        return {404,
                errorBody(QStringLiteral("no such endpoint; there are: ")
                          + endpoints().join(QLatin1String(", ")))};
    Filter filter;
    QString error;
    if (!parseFilter(queryText, &filter, &error))
        return {400, errorBody(error)};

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
            return failed(endpoint->name, error, false);
        SqliteRows rows {*m_sqlite};
        const QByteArray body = writeBody(*endpoint, rows);
        m_sqlite->finish();
        if (!m_sqlite->error().isEmpty())
            return failed(endpoint->name, m_sqlite->error(), false);
        return {200, body};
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
            return failed(endpoint->name, fresh.lastError());
        cached = m_prepared.insert(q.sql, fresh);
    }
    QSqlQuery &sql = cached.value();
    for (int i = 0; i < q.values.size(); ++i)
        sql.bindValue(i, q.values.at(i));
    if (!sql.exec())
        return failed(endpoint->name, sql.lastError());
    QtSqlRows rows {sql};
    const QByteArray body = writeBody(*endpoint, rows);
    // Ends SQLite's read of the file now, not at the next use of the text.
    sql.finish();
    return {200, body};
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
