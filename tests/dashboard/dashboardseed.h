// The documents the dashboard's tests look at: seventeen of two products
// over three days, with the counts the tests expect written out beside them.
#ifndef DASHBOARDSEED_H
#define DASHBOARDSEED_H

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

// 2026-12-20 00:00 UTC.
constexpr qint64 SeedDay0Ms = 1797724800000;

// Creates the schema through the store and inserts the documents; false
// with a reason.
bool seedDashboardStore(QSqlDatabase &db, QString *error);

#endif // DASHBOARDSEED_H
