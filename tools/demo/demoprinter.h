#ifndef DEMOPRINTER_H
#define DEMOPRINTER_H

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

// Turns the collector's records into what a person reads: the UA hits as one
// line of parameters, the GA4 requests with one parameter a line, the
// big-data documents pretty-printed.
class DemoPrinter
{
public:
    static QString uaHit(const QJsonObject &record);
    static QString ga4Request(const QJsonObject &record);
    static QString bigDataDocument(const QJsonObject &record);

    // The report a request belongs to, by the action it carries.
    static QString action(const QJsonObject &record);
    static QString sink(const QJsonObject &record);

    static QString section(const QString &title, const QList<QJsonObject> &records);
};

#endif // DEMOPRINTER_H
