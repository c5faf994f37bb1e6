/*
 * Writes a parsed JSON document as compact text by walking it recursively. The root picks the
 * object or array writer, which sets the punctuation and passes each value on; nested containers
 * lead back to the same writers. All of them append to one shared output, so the order of the
 * calls is the order of the text.
 */
#include "collectorjson.h"

#include "qrajsonwriter_p.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace {

void appendValue(QraJsonWriter &out, const QJsonValue &value);

// The comma goes before each member but the first, so an empty object gives {} and two members
// give {"a":1,"b":2}.
void appendObject(QraJsonWriter &out, const QJsonObject &object)
{
    out.put('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out.put(',');
        first = false;
        out.string(it.key());
        out.put(':');
        appendValue(out, it.value());
    }
    out.put('}');
}

void appendArray(QraJsonWriter &out, const QJsonArray &array)
{
    out.put('[');
    bool first = true;
    for (const QJsonValue &value : array) {
        if (!first)
            out.put(',');
        first = false;
        appendValue(out, value);
    }
    out.put(']');
}

// Calls itself through the container writers, so the stack grows with the nesting depth of the
// document.
void appendValue(QraJsonWriter &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: // nothing a parsed document holds
        out.put("null");
        return;
    case QJsonValue::Bool:
        if (value.toBool())
            out.put("true");
        else
            out.put("false");
        return;
    case QJsonValue::Double:
        // Qt keeps whole numbers as integers but writes every number as a double.
        out.number(value.toDouble());
        return;
    case QJsonValue::String:
        out.string(value.toString());
        return;
    case QJsonValue::Array:
        appendArray(out, value.toArray());
        return;
    case QJsonValue::Object:
        appendObject(out, value.toObject());
        return;
    }
}

} // namespace

QByteArray CollectorJson::compact(const QJsonDocument &document)
{
    QraJsonWriter out(1024);
    // A document that is neither object nor array has no root to walk and is left to Qt's own
    // writer.
    if (document.isObject())
        appendObject(out, document.object());
    else if (document.isArray())
        appendArray(out, document.array());
    else
        return document.toJson(QJsonDocument::Compact);
    return out.take();
}
