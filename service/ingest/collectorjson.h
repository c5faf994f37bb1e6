// A parsed JSON document back to its compact text, byte for byte what
// QJsonDocument::toJson(QJsonDocument::Compact) writes, without the trip
// through Qt's writer: the keys in the object's (sorted) order. The
// collector writes one such text for every document it records.
#ifndef COLLECTORJSON_H
#define COLLECTORJSON_H

#include <QtCore/QByteArray>

class QJsonDocument;

namespace CollectorJson {

QByteArray compact(const QJsonDocument &document);

} // namespace CollectorJson

#endif // COLLECTORJSON_H
