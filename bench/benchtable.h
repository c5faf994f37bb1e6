// The closing table: every figure beside its baseline, the ratio, the
// target and whether it was met.
#ifndef BENCHTABLE_H
#define BENCHTABLE_H

#include <QtCore/QList>
#include <QtCore/QString>

struct BenchRow
{
    QString figure;
    QString unit;
    double value = 0;
    double baseline = 0;
    QString target;
    bool met = false;
    bool measured = true;
    // When not negative: the median of the ratios of paired runs, shown
    // instead of value / baseline (the two medians), which a drift between
    // runs could skew.
    double runRatio = -1;

    double ratio() const
    {
        if (runRatio >= 0)
            return runRatio;
        return baseline != 0 ? value / baseline : 0;
    }
};

class BenchTable
{
public:
    void add(const BenchRow &row) { mRows.append(row); }
    // A figure that could not be taken, with the reason.
    void addMissing(const QString &figure, const QString &why);
    bool allMeasured() const;
    QString text() const;

private:
    QList<BenchRow> mRows;
};

#endif // BENCHTABLE_H
