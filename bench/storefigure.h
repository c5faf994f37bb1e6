// 6. The receiving service's store: documents stored per second through the
// collector (HTTP, parse, group commit) against inserting the same rows
// directly in batches with the store's own statements (multi-row on SQLite,
// arrays on PostgreSQL) into the same engine, for SQLite and, where a
// PostgreSQL server can be started, PostgreSQL. Both sides stamp their rows
// alike, so that the time indexes grow the same way.
#ifndef STOREFIGURE_H
#define STOREFIGURE_H

#include "benchtable.h"
#include "figures.h"

QList<BenchRow> storeFigure(const BenchContext &context);

#endif // STOREFIGURE_H
