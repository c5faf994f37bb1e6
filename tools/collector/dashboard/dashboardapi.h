// The dashboard's JSON API: each endpoint is one SQL query over the store's
// documents table that runs unchanged on SQLite and PostgreSQL. Values from
// the query string are always bound, never written into the SQL text.
#ifndef DASHBOARDAPI_H
#define DASHBOARDAPI_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtSql/QSqlDatabase>

#include <limits>

class DashboardApi
{
public:
    // What every endpoint is filtered by: a product (empty: all) and a range
    // of first-attempt times, [fromMs, toMs).
    struct Filter
    {
        QString product;
        qint64 fromMs = 0;
        qint64 toMs = std::numeric_limits<qint64>::max();
        int limit = 10; // top lists and the tail
        qint64 afterId = 0; // the tail: only documents with a larger id
    };

    struct Query
    {
        QString sql;
        QVariantList values; // bound in order to the '?' placeholders
    };

    struct Answer
    {
        int status = 200;
        QByteArray body; // JSON
    };

    explicit DashboardApi(const QSqlDatabase &database);

    // path: "/api/daily" and so on; query: the raw text after '?'.
    Answer answer(const QByteArray &path, const QByteArray &query) const;

    // The endpoints that take a filter, without "/api/".
    static QStringList endpoints();
    // Parses product, from, to (YYYY-MM-DD, UTC, both days included), limit
    // and after; false with a reason on a malformed value.
    static bool parseFilter(const QByteArray &query, Filter *filter, QString *error);
    // The SQL of one endpoint, for the API itself and for those who want to
    // run the same query directly (the benchmark).
    static Query query(const QString &endpoint, const Filter &filter);

private:
    mutable QSqlDatabase m_database; // a handle: reopened after a lost connection
};

#endif // DASHBOARDAPI_H
