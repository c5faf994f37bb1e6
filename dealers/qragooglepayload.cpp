#include "qragooglepayload.h"

#include "qrabag.h"

QString qraJoinLabels(const QStringList &labels)
{
    QString joined;
    for (const QString &label : labels) {
        if (!joined.isEmpty())
            joined += QLatin1Char('_');
        joined += label;
    }
    return joined;
}

QString qraGa4LabelFragment(const QStringList &labels)
{
    // Appending gives the same text as substituting "%1&ep.zu_label%2=%3"
    // label by label, without copying the fragment once per label.
    QString fragment;
    int n = 1;
    for (const QString &label : labels) {
        fragment += QLatin1String("&ep.zu_label") + QString::number(n++) + QLatin1Char('=') + label;
    }
    return fragment;
}

QString qraGa4Query(const QraBag &record)
{
    QString dimension = record.dimension;
    dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"), Qt::CaseSensitive);

    // One pass over the pattern: a value that holds "%1" is not scanned again.
    QString query
        = QStringLiteral("&tid=%1&ep.zu_productname=%2&ep.zu_productversion=%3"
                         "&ep.zu_category=%4&ep.zu_action=%5%6&en=%7%8")
              .arg(record.ga4TrackId, record.productName, record.productVersion, record.category,
                   record.action, qraGa4LabelFragment(record.labels), record.category, dimension);
    if (!record.keyPoint.isEmpty())
        query += QLatin1String("&ep.key_point=") + record.keyPoint;
    if (!record.coreFuncName.isEmpty())
        query += QLatin1String("&ep.core_func_name=") + record.coreFuncName;
    if (record.funcStep > 0)
        query += QLatin1String("&ep.func_step=") + QString::number(record.funcStep);
    return query;
}
