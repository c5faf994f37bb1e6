// The dashboard's figure: the API's answer time over a million stored
// documents against the same SQL run directly on the store.
#ifndef DASHBOARDFIGURE_H
#define DASHBOARDFIGURE_H

#include "figures.h"

QList<BenchRow> dashboardApiFigure(const BenchContext &context);

#endif // DASHBOARDFIGURE_H
