#include "collectorjson.h"

#include "qrajsonescape_p.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <array>
#include <cmath>

namespace {

void appendText(QByteArray &out, const QString &text)
{
    // Room for the worst case, made once; the size is set to what was written.
    const int at = out.size();
    out.resize(at + QraJsonEscapeMaxBytes * text.size() + 2);
    char *p = out.data() + at;
    *p++ = '"';
    const ushort *src = reinterpret_cast<const ushort *>(text.constData());
    const ushort *const end = src + text.size();
    while (src != end)
        p = qraJsonEscapeUnit(p, src, end);
    *p++ = '"';
    out.resize(int(p - out.constData()));
}

// A number as Qt's writer puts it, asked of the writer itself.
QByteArray qtNumber(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// The small whole numbers most documents are made of, written by Qt once.
constexpr int SmallLowest = -16;
constexpr int SmallCount = 1041;

const std::array<QByteArray, SmallCount> &smallNumbers()
{
    static const std::array<QByteArray, SmallCount> numbers = [] {
        std::array<QByteArray, SmallCount> made;
        for (int i = 0; i < SmallCount; ++i)
            made[size_t(i)] = qtNumber(QJsonValue(SmallLowest + i));
        return made;
    }();
    return numbers;
}

void appendNumber(QByteArray &out, const QJsonValue &value)
{
    const double d = value.toDouble();
    if (d >= SmallLowest && d < SmallLowest + SmallCount && std::floor(d) == d
        && !(d == 0 && std::signbit(d))) {
        out += smallNumbers()[size_t(int(d) - SmallLowest)];
        return;
    }
    out += qtNumber(value);
}

void appendValue(QByteArray &out, const QJsonValue &value);

void appendObject(QByteArray &out, const QJsonObject &object)
{
    out += '{';
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out += ',';
        first = false;
        appendText(out, it.key());
        out += ':';
        appendValue(out, it.value());
    }
    out += '}';
}

void appendArray(QByteArray &out, const QJsonArray &array)
{
    out += '[';
    bool first = true;
    for (const QJsonValue &value : array) {
        if (!first)
            out += ',';
        first = false;
        appendValue(out, value);
    }
    out += ']';
}

void appendValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        out += "null";
        return;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QJsonValue::Double:
        appendNumber(out, value);
        return;
    case QJsonValue::String:
        appendText(out, value.toString());
        return;
    case QJsonValue::Array:
        appendArray(out, value.toArray());
        return;
    case QJsonValue::Object:
        appendObject(out, value.toObject());
        return;
    case QJsonValue::Undefined:
        break;
    }
    // Nothing a parsed document holds: Qt's writer decides.
    out += qtNumber(value);
}

} // namespace

QByteArray CollectorJson::compact(const QJsonDocument &document)
{
    QByteArray out;
    if (document.isObject()) {
        out.reserve(1024);
        appendObject(out, document.object());
    } else if (document.isArray()) {
        out.reserve(1024);
        appendArray(out, document.array());
    } else {
        out = document.toJson(QJsonDocument::Compact);
    }
    return out;
}
