// The five figures. Each measures its subject and its baseline in the same
// run, interleaved, and answers the rows of the closing table; one that
// cannot measure throws Measure::Failure.
#ifndef FIGURES_H
#define FIGURES_H

#include "benchtable.h"

#include <QtCore/QString>

struct BenchContext
{
    QString collectorProgram;
    QString benchProgram; // this program, for the figures that run in a child
    QString workDir; // record files of the collectors
    bool keepRecords = false;
    qint64 scaleDocuments = 10000000; // the dashboard at scale
};

QList<BenchRow> asyncReportFigure(const BenchContext &context);
QList<BenchRow> syncReportFigure(const BenchContext &context);
QList<BenchRow> throughputFigure(const BenchContext &context);
QList<BenchRow> backlogFigure(const BenchContext &context);
QList<BenchRow> startStopFigure(const BenchContext &context);
QList<BenchRow> deliveryFigure(const BenchContext &context);
QList<BenchRow> warehouseFigure(const BenchContext &context);
QList<BenchRow> warehouseDashboardFigure(const BenchContext &context);

// One side of the backlog figure in a process of its own, so that memory
// freed by earlier work cannot hide growth: "subject" or "texts". Prints one
// result line and answers the exit code.
int backlogChild(const BenchContext &context, const QString &side);

#endif // FIGURES_H
