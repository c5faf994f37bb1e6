// 6. The receiving service's store: documents stored per second through the
// collector (HTTP, parse, group commit) against the plain floor of the same
// approach in the same engine: the same rows inserted with the store's
// statements (multi-row on SQLite, arrays on PostgreSQL) in batches of the
// mean size the service formed, through the engine's own client library,
// on as many connections as the service's writer, each batch its own
// transaction; for SQLite and, where a PostgreSQL server can be started,
// PostgreSQL. Both sides stamp their rows alike, so that the time indexes
// grow the same way.
#ifndef STOREFIGURE_H
#define STOREFIGURE_H

#include "benchtable.h"
#include "figures.h"

QList<BenchRow> storeFigure(const BenchContext &context);

#endif // STOREFIGURE_H
