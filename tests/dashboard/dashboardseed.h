// The documents the dashboard's tests look at: seventeen of two products
// over three days, with the counts the tests expect written out beside them.
#ifndef DASHBOARDSEED_H
#define DASHBOARDSEED_H

#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtSql/QSqlDatabase>

// 2026-12-20 00:00 UTC.
constexpr qint64 SeedDay0Ms = 1797724800000;

// Creates the schema through the store and inserts the documents; false
// with a reason.
bool seedDashboardStore(QSqlDatabase &db, QString *error);

// 2027-03-01 00:00 UTC, a Monday; the clocks of America/New_York move on the
// 14th, those of Europe/Berlin on the 28th.
constexpr qint64 IdentityDay0Ms = 1803859200000;

// A document of the store that knows installations and runs, as the tests
// count it themselves.
struct SeedDocument
{
    qint64 firstAttemptMs = 0;
    QString product;
    QString version;
    QString brand;
    QString category;
    QString action;
    QString eventType;
    QString coreFunc; // null: none
    QString labels; // a JSON array
    QString pid; // null: none
    QString installation; // null: sent without Installation-Id
    QString run; // null: sent without Run-Id
    QString entry; // null: none
    int isNew = 0;
};

// Twelve installations of two products over six weeks: first runs of nine
// events, runs spooled with their entry on every document, accounts shared
// by two installations or missing, one installation known by its pid only
// and one without run ids, core functions and labels, times on every hour.
QVector<SeedDocument> identitySeed();

struct SeedOptions
{
    bool keyed = false; // idempotency keys key-00000, key-00001, ...; else none
    qint64 receivedMs = 0; // 0: each document 50 ms after its first attempt
};
bool seedDocuments(QSqlDatabase &db, const QVector<SeedDocument> &documents, QString *error,
                   const SeedOptions &options = {});
bool seedIdentityStore(QSqlDatabase &db, QString *error);

#endif // DASHBOARDSEED_H
