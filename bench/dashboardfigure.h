// The dashboard's figure: the API's answer time over a million stored
// documents against the same SQL run directly on the store.
#ifndef DASHBOARDFIGURE_H
#define DASHBOARDFIGURE_H

#include "figures.h"

class QProcess;
class QSqlDatabase;

QList<BenchRow> dashboardApiFigure(const BenchContext &context);
// The page in headless Chromium over 10k, 100k and 1M documents: the time
// until every chart is drawn, and each of its API requests.
QList<BenchRow> dashboardPageFigure(const BenchContext &context);

// Starts `program` (qra-collector) on the store with its dashboard on a
// loopback port of its choice; the dashboard's address, as it printed it.
// Throws Measure::Failure when it does not come up.
QString startDashboardService(QProcess &service, const QString &program, const QString &store);

// Stores `documents` spread evenly over `days` days from day0Ms, of four
// products, three versions and 20000 installations.
void seedDashboardStore(QSqlDatabase &db, int documents, qint64 day0Ms, int days);

#endif // DASHBOARDFIGURE_H
