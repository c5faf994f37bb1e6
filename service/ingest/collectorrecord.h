// The JSON line the collector writes for one request. Written by hand rather
// than through QJsonObject: the benchmarks push tens of thousands of requests
// a second through one thread, and building the object costs several times
// more than the rest of a request. The line parses to what QJsonDocument
// would have written, with the keys in the documented order.
#ifndef COLLECTORRECORD_H
#define COLLECTORRECORD_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

struct HttpRequest;

namespace CollectorRecord {

struct Fields
{
    qint64 seq = 0;
    QString sink;
    int connection = 0;
    int status = 0;
    bool formBody = false; // the body holds form lines, decoded into the pairs
    QByteArray bodyJson; // the body as compact JSON, or empty for none
    // Written as rawBody in place of the body that came: under a
    // pseudonymiser, the document as it is stored, or nothing of a body that
    // is not one.
    bool rawBodyReplaced = false;
    QByteArray rawBody;
    // What the store made of it: "new", "duplicate", "unavailable"; empty
    // when nothing was stored.
    QByteArray stored;
};

// One compact JSON object and its '\n'. Keys in this order: seq, sink,
// method, path, target, params, pairs, body (when JSON), rawBody,
// contentType, connection, status, idempotencyKey and firstAttempt (the
// headers, null when absent), stored (when a store took part).
QByteArray line(const HttpRequest &request, const Fields &fields);

// The decoded parameters (query, then form lines of the body when formBody)
// as one compact JSON object, the last value of a name winning; `tid` gets
// the value of "tid".
QByteArray paramsJson(const HttpRequest &request, bool formBody, QByteArray *tid);

// The body as compact JSON if it is exactly one JSON value (a lone scalar
// included), otherwise empty.
QByteArray compactJson(const QByteArray &body);

} // namespace CollectorRecord

#endif // COLLECTORRECORD_H
