#include "qragooglepayload.h"

#include "qrabag.h"

#include <QtCore/QUrl>

namespace {
// The unreserved characters stay, every other byte of the UTF-8 becomes %XX:
// QUrl's default, and a plain value comes out unchanged.
void appendEncoded(QString &query, const QString &value)
{
    query += QLatin1String(QUrl::toPercentEncoding(value));
}

void appendParameter(QString &query, QLatin1String name, const QString &value)
{
    query += name;
    appendEncoded(query, value);
}
} // namespace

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
    QString fragment;
    int n = 1;
    for (const QString &label : labels) {
        fragment += QLatin1String("&ep.zu_label") + QString::number(n++) + QLatin1Char('=');
        appendEncoded(fragment, label);
    }
    return fragment;
}

QString qraGa4Query(const QraBag &record)
{
    QString dimension = record.dimension;
    dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"), Qt::CaseSensitive);

    // Appended piece by piece: a value is never scanned for placeholders or
    // separators, whatever "%1", "&" or "=" it holds.
    QString query;
    appendParameter(query, QLatin1String("&tid="), record.ga4TrackId);
    appendParameter(query, QLatin1String("&ep.zu_productname="), record.productName);
    appendParameter(query, QLatin1String("&ep.zu_productversion="), record.productVersion);
    appendParameter(query, QLatin1String("&ep.zu_category="), record.category);
    appendParameter(query, QLatin1String("&ep.zu_action="), record.action);
    query += qraGa4LabelFragment(record.labels);
    appendParameter(query, QLatin1String("&en="), record.category);
    query += dimension;
    if (!record.keyPoint.isEmpty())
        appendParameter(query, QLatin1String("&ep.key_point="), record.keyPoint);
    if (!record.coreFuncName.isEmpty())
        appendParameter(query, QLatin1String("&ep.core_func_name="), record.coreFuncName);
    if (record.funcStep > 0)
        query += QLatin1String("&ep.func_step=") + QString::number(record.funcStep);
    return query;
}
