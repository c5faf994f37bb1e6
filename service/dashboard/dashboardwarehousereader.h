// The dashboard's reading of a ClickHouse warehouse: each endpoint one
// statement that counts in the warehouse, so that only the answer's rows
// travel, written out by the API as the store's would be. The shipped table
// replaces a key's duplicates only when it merges its parts: every statement
// reads it FINAL, so that a key counts once. ClickHouse 18.16 binds no
// parameters: the filter's texts go in as quoted literals, its numbers as
// numbers made here.
#ifndef DASHBOARDWAREHOUSEREADER_H
#define DASHBOARDWAREHOUSEREADER_H

#include "dashboardapi.h"
#include "qrawarehouse.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

class QraClickHouseClient;

class DashboardWarehouseReader
{
public:
    explicit DashboardWarehouseReader(const QraWarehouse &warehouse, int timeoutMs = 30000);
    ~DashboardWarehouseReader();
    DashboardWarehouseReader(const DashboardWarehouseReader &) = delete;
    DashboardWarehouseReader &operator=(const DashboardWarehouseReader &) = delete;

    // A 503 with an error body when no server answers in time.
    DashboardApi::Answer answer(const QString &endpoint, const DashboardApi::Filter &filter);

    // The table every statement reads: the Distributed one over the cluster,
    // or a single shard's own. Empty: a warehouse of several shards that
    // names no cluster, which cannot be read as a whole.
    static QByteArray tableOf(const QraWarehouse &warehouse);
    // The statement of an endpoint (not latest), for the API and for the
    // benchmark; `table` as tableOf() names it.
    static QByteArray statement(const QString &endpoint, const DashboardApi::Filter &filter,
                                const QByteArray &table);
    // A text as a ClickHouse string literal: in quotes, with the quote, the
    // backslash and every control byte escaped.
    static QByteArray quoted(const QString &text);

private:
    QraWarehouse m_warehouse;
    QByteArray m_table;
    int m_timeoutMs;
    std::unique_ptr<QraClickHouseClient> m_client;
    int m_next = 0; // the server asked first, moved on past one that failed
};

#endif // DASHBOARDWAREHOUSEREADER_H
