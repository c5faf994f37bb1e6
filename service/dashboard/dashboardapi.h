// The dashboard's JSON (or CSV) API: each endpoint is one SQL query over the
// store's documents table that runs unchanged on SQLite and PostgreSQL; the
// distinct counts, the windows of days, the runs and the core functions'
// pairs are taken here from the query's rows, one scan of an index, not left
// to the engines' sorts. Values
// from the query string are always bound, never written into the SQL text;
// days are those of the asked-for time zone, their bounds worked out here.
#ifndef DASHBOARDAPI_H
#define DASHBOARDAPI_H

#include <QtCore/QByteArray>
#include <QtCore/QDate>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTimeZone>
#include <QtCore/QVariantList>
#include <QtCore/QVector>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <limits>
#include <memory>

class DashboardSqliteReader;
class DashboardWarehouseReader;
struct QraWarehouse;

class DashboardApi
{
public:
    // What every endpoint is filtered by: a product, version, brand,
    // category and action (null: any) and a range of first-attempt times,
    // [fromMs, toMs), the bounds of the days fromDay to toDay in zone.
    struct Filter
    {
        QString product;
        QString version;
        QString brand;
        QString category;
        QString action;
        qint64 fromMs = 0;
        qint64 toMs = std::numeric_limits<qint64>::max();
        QDate fromDay; // null: no bound
        QDate toDay;
        QTimeZone zone = QTimeZone::utc();
        int limit = 10; // top lists and the tail
        qint64 afterId = 0; // the tail: only documents with a larger id
        bool internal = false; // top lists keep the plug-in's core-function marks
        bool byVersion = false; // corefuncs: a row per function and version
        bool csv = false;
    };

    struct Query
    {
        QString sql;
        QVariantList values; // bound in order to the '?' placeholders
    };

    struct Answer
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
    };

    // How rows are read: a SQLite store through the engine's own interface
    // on the same connection (the stored UTF-8 as it is), or every engine
    // through Qt SQL's driver. Both write the same answers.
    enum class Reading { Native, QtSql };

    explicit DashboardApi(const QSqlDatabase &database, Reading reading = Reading::Native);
    ~DashboardApi();
    DashboardApi(const DashboardApi &) = delete;
    DashboardApi &operator=(const DashboardApi &) = delete;

    // From now on every endpoint but the tail (latest: the newest documents,
    // which the store keeps until they are shipped) is read from the
    // warehouse, counted there; the answers stay the same.
    void readWarehouse(const QraWarehouse &warehouse, int timeoutMs = 30000);

    // path: "/api/daily" and so on; query: the raw text after '?'.
    Answer answer(const QByteArray &path, const QByteArray &query) const;

    // The endpoints that take a filter, without "/api/".
    static QStringList endpoints();
    // Parses product, version, brand, category, action, from, to
    // (YYYY-MM-DD, both days included), tz (an IANA name; UTC without),
    // limit, after, internal, by and format; false with a reason on a
    // malformed value.
    static bool parseFilter(const QByteArray &query, Filter *filter, QString *error);
    // The SQL of one endpoint, for the API itself and for those who want to
    // run the same query directly (the benchmark).
    static Query query(const QString &endpoint, const Filter &filter);
    // An endpoint's answer (JSON or CSV, as the filter asks) from rows
    // counted elsewhere, in the order of its columns; retention takes rows
    // of (first week, weeks after, installations, last week), labels rows of
    // (labels as a JSON array, installation, documents).
    static Answer answerOfRows(const QString &endpoint, const Filter &filter,
                               const QVector<QVector<QVariant>> &rows);

private:
    Answer failed(const char *endpoint, const QSqlError &error) const;
    Answer failed(const char *endpoint, const QString &message, bool connectionLost) const;

    mutable QSqlDatabase m_database; // a handle: reopened after a lost connection
    const Reading m_reading;
    // Both by connection: dropped before it closes.
    mutable QHash<QString, QSqlQuery> m_prepared; // by text
    mutable std::unique_ptr<DashboardSqliteReader> m_sqlite;
    std::unique_ptr<DashboardWarehouseReader> m_warehouse;
};

#endif // DASHBOARDAPI_H
