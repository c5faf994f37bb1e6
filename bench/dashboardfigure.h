// The dashboard's figure: the API's answer time over a million stored
// documents against the same SQL run directly on the store.
#ifndef DASHBOARDFIGURE_H
#define DASHBOARDFIGURE_H

#include "figures.h"

class QSqlDatabase;

QList<BenchRow> dashboardApiFigure(const BenchContext &context);
// The page in headless Chromium over 10k, 100k and 1M documents: the time
// until every chart is drawn, and each of its API requests.
QList<BenchRow> dashboardPageFigure(const BenchContext &context);

// Stores `documents` spread evenly over `days` days from day0Ms, of four
// products, three versions and 20000 installations.
void seedDashboardStore(QSqlDatabase &db, int documents, qint64 day0Ms, int days);

#endif // DASHBOARDFIGURE_H
