/*
 * Formats recorded requests as text and finds the action each one carries. section() prints a
 * numbered head line for each record and picks the body format by sink: UA and GA4 requests come
 * from the record's list of name and value pairs, everything else is printed as the JSON body. The
 * functions keep no state, and a missing field yields empty text instead of an error.
 */
#include "demoprinter.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

namespace {
QString indented(const QString &text, int spaces)
{
    const QString pad(spaces, QLatin1Char(' '));
    QString out;
    // Empty lines are dropped, so text with or without a final newline comes out the same: each
    // line that is left gets the padding and one newline.
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.isEmpty())
            out += pad + line + QLatin1Char('\n');
    }
    return out;
}

// An array of two-element arrays, not an object, so parameters print in the array's order and a
// repeated name is kept.
QJsonArray pairs(const QJsonObject &record)
{
    return record.value(QLatin1String("pairs")).toArray();
}
} // namespace

QString DemoPrinter::sink(const QJsonObject &record)
{
    return record.value(QLatin1String("sink")).toString();
}

QString DemoPrinter::action(const QJsonObject &record)
{
    const QString kind = sink(record);
    if (kind == QLatin1String("ua"))
        return record.value(QLatin1String("params"))
            .toObject()
            .value(QLatin1String("ea"))
            .toString();
    if (kind == QLatin1String("ga4"))
        return record.value(QLatin1String("params"))
            .toObject()
            .value(QLatin1String("ep.zu_action"))
            .toString();
    // Any sink other than ua and ga4 is read as a big-data document. A missing level gives an
    // empty object and in the end an empty action.
    return record.value(QLatin1String("body"))
        .toObject()
        .value(QLatin1String("actions"))
        .toObject()
        .value(QLatin1String("event_action"))
        .toString();
}

QString DemoPrinter::uaHit(const QJsonObject &record)
{
    QStringList fields;
    // The pairs v, 1 and t, event become the single line v=1 t=event.
    for (const QJsonValue &pair : pairs(record)) {
        const QJsonArray nameValue = pair.toArray();
        fields << nameValue.at(0).toString() + QLatin1Char('=') + nameValue.at(1).toString();
    }
    return fields.join(QLatin1Char(' '));
}

QString DemoPrinter::ga4Request(const QJsonObject &record)
{
    QString out;
    for (const QJsonValue &pair : pairs(record)) {
        const QJsonArray nameValue = pair.toArray();
        out += nameValue.at(0).toString() + QLatin1String(" = ") + nameValue.at(1).toString()
            + QLatin1Char('\n');
    }
    return out;
}

QString DemoPrinter::bigDataDocument(const QJsonObject &record)
{
    const QJsonObject body = record.value(QLatin1String("body")).toObject();
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented));
}

QString DemoPrinter::section(const QString &title, const QList<QJsonObject> &records)
{
    QString out = QStringLiteral("== %1 (%2) ==\n").arg(title).arg(records.size());
    int n = 1;
    // Numbering starts at 1 in each section. The head is indented by 2 and the body by 6, so the
    // body stands visibly below its request.
    for (const QJsonObject &record : records) {
        const QString kind = sink(record);
        const QString head = QStringLiteral("[%1] %2 %3, status %4\n")
                                 .arg(n++)
                                 .arg(record.value(QLatin1String("method")).toString(),
                                      record.value(QLatin1String("path")).toString())
                                 .arg(record.value(QLatin1String("status")).toInt());
        out += indented(head, 2);
        if (kind == QLatin1String("ua"))
            out += indented(uaHit(record), 6);
        else if (kind == QLatin1String("ga4"))
            out += indented(ga4Request(record), 6);
        else
            out += indented(bigDataDocument(record), 6);
    }
    return out;
}
