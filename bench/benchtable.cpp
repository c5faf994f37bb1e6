/*
 * Collects the figures' rows and lays them out as a plain text table, in the order they were
 * added. text() works in two passes: it first turns each row into six cells, then pads them,
 * because a column's width is known only once its longest cell is. A figure that could not be
 * taken keeps a row of dashes and makes allMeasured() false.
 */
#include "benchtable.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace {

QString number(double value)
{
    // Keeps large values out of exponent form: 123456.7 prints as 123457, not 1.235e+05.
    if (value != 0 && (value >= 1e5 || value <= -1e5))
        return QString::number(value, 'f', 0);
    return QString::number(value, 'g', 4);
}

} // namespace

void BenchTable::addMissing(const QString &figure, const QString &why)
{
    BenchRow row;
    row.figure = figure;
    // The reason borrows the target column, which text() prints for unmeasured rows too.
    row.target = why;
    row.measured = false;
    mRows.append(row);
}

bool BenchTable::allMeasured() const
{
    // An empty table counts as measured.
    return std::all_of(mRows.cbegin(), mRows.cend(),
                       [](const BenchRow &row) { return row.measured; });
}

QString BenchTable::text() const
{
    const QStringList header {QStringLiteral("figure"),   QStringLiteral("value"),
                              QStringLiteral("baseline"), QStringLiteral("ratio"),
                              QStringLiteral("target"),   QStringLiteral("met")};
    QList<QStringList> lines {header};
    for (const BenchRow &row : mRows) {
        if (!row.measured) {
            lines.append({row.figure, QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"),
                          row.target, QStringLiteral("NOT MEASURED")});
            continue;
        }
        const QString unit = row.unit.isEmpty() ? QString() : QLatin1Char(' ') + row.unit;
        // The verdict comes from row.met, not from the rounded ratio: 1.2504 against a limit of
        // 1.25 prints as 1.250 beside NO.
        lines.append({row.figure, number(row.value) + unit, number(row.baseline) + unit,
                      QString::number(row.ratio(), 'f', 3), row.target,
                      row.met ? QStringLiteral("yes") : QStringLiteral("NO")});
    }

    // Sized by the header, so no line may have more cells than it.
    QVector<int> widths(header.size(), 0);
    for (const QStringList &line : lines) {
        for (int i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], int(line.at(i).size()));
    }
    QString out;
    for (int n = 0; n < lines.size(); ++n) {
        const QStringList &line = lines.at(n);
        QStringList cells;
        for (int i = 0; i < line.size(); ++i)
            cells.append(line.at(i).leftJustified(widths[i]));
        out += cells.join(QLatin1String(" | ")).trimmed() + QLatin1Char('\n');
        if (n == 0) {
            QStringList rule;
            for (int width : widths)
                rule.append(QString(width, QLatin1Char('-')));
            out += rule.join(QLatin1String("-+-")) + QLatin1Char('\n');
        }
    }
    return out;
}
