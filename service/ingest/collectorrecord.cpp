#include "collectorrecord.h"

#include "httprequest.h"
#include "qrajsonwriter_p.h"

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QPair>
#include <QtCore/QVector>

#include <cstring>

namespace {

using Pair = QPair<QByteArray, QByteArray>;

// Bytes as QString::fromUtf8 reads them, so the line is valid UTF-8 and two
// names that read the same are the same bytes.
QByteArray validUtf8(const QByteArray &bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return QString::fromUtf8(bytes).toUtf8();
    }
    return bytes;
}

// Percent-decoding that keeps a '%' not followed by two hex digits as it is,
// as browsers do, instead of dropping the pair.
QByteArray decoded(const char *begin, const char *end, bool plusIsSpace)
{
    const char *p = begin;
    while (p != end && *p != '%' && !(plusIsSpace && *p == '+'))
        ++p;
    if (p == end)
        return validUtf8(QByteArray(begin, int(end - begin)));
    QByteArray bytes;
    bytes.reserve(int(end - begin));
    bytes.append(begin, int(p - begin));
    for (; p != end; ++p) {
        if (*p == '+' && plusIsSpace) {
            bytes += ' ';
        } else if (*p == '%' && end - p >= 3 && httpHexValue(p[1]) >= 0
                   && httpHexValue(p[2]) >= 0) {
            bytes += char(httpHexValue(p[1]) * 16 + httpHexValue(p[2]));
            p += 2;
        } else {
            bytes += *p;
        }
    }
    return validUtf8(bytes);
}

// Calls visit(name, value) for every pair of a form, decoded.
template<typename Visit>
void forEachPair(const char *p, const char *end, bool plusIsSpace, const Visit &visit)
{
    while (p < end) {
        const char *amp = static_cast<const char *>(std::memchr(p, '&', size_t(end - p)));
        const char *stop = amp ? amp : end;
        if (stop != p) {
            const char *eq = static_cast<const char *>(std::memchr(p, '=', size_t(stop - p)));
            visit(decoded(p, eq ? eq : stop, plusIsSpace),
                  eq ? decoded(eq + 1, stop, plusIsSpace) : QByteArray());
        }
        p = stop + 1;
    }
}

// The query's pairs, then those of the body's form lines (GA4 batches send
// one form per line). Pairs are decoded again on every walk rather than
// kept: a 16 MiB body of "a&a&..." would otherwise hold millions of them.
template<typename Visit>
void forEachPair(const HttpRequest &request, bool formBody, const Visit &visit)
{
    forEachPair(request.query.constData(), request.query.constData() + request.query.size(), false,
                visit);
    if (!formBody)
        return;
    const char *p = request.body.constData();
    const char *const end = p + request.body.size();
    while (p < end) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const char *stop = lf ? lf : end;
        forEachPair(p, (stop != p && stop[-1] == '\r') ? stop - 1 : stop, true, visit);
        p = stop + 1;
    }
}

// Unique names in the order they first came, each with its last value. A
// short list is searched; a long one gets an index.
QVector<Pair> lastWins(const HttpRequest &request, bool formBody)
{
    constexpr int LinearLimit = 16;
    QVector<Pair> params;
    QHash<QByteArray, int> index;
    forEachPair(request, formBody, [&](const QByteArray &name, const QByteArray &value) {
        int at = -1;
        if (index.isEmpty()) {
            for (int i = 0; i < params.size() && at < 0; ++i) {
                if (params.at(i).first == name)
                    at = i;
            }
        } else {
            at = index.value(name, -1);
        }
        if (at >= 0) {
            params[at].second = value;
            return;
        }
        params.append(qMakePair(name, value));
        if (!index.isEmpty()) {
            index.insert(name, params.size() - 1);
        } else if (params.size() > LinearLimit) {
            for (int i = 0; i < params.size(); ++i)
                index.insert(params.at(i).first, i);
        }
    });
    return params;
}

void appendString(QraJsonWriter &out, const QByteArray &bytes)
{
    const QByteArray utf8 = validUtf8(bytes);
    out.utf8String(utf8.constData(), utf8.size());
}

} // namespace

QByteArray CollectorRecord::line(const HttpRequest &request, const Fields &fields)
{
    const QVector<Pair> params = lastWins(request, fields.formBody);

    QraJsonWriter out(512 + request.target.size() + request.body.size() + fields.bodyJson.size());
    out.put("{\"seq\":");
    out.integer(fields.seq);
    out.put(",\"sink\":");
    appendString(out, fields.sink.toUtf8());
    out.put(",\"method\":");
    appendString(out, request.method);
    out.put(",\"path\":");
    appendString(out, request.path);
    out.put(",\"target\":");
    appendString(out, request.target);
    out.put(",\"params\":{");
    for (int i = 0; i < params.size(); ++i) {
        if (i > 0)
            out.put(',');
        appendString(out, params.at(i).first);
        out.put(':');
        appendString(out, params.at(i).second);
    }
    out.put("},\"pairs\":[");
    bool first = true;
    forEachPair(request, fields.formBody, [&](const QByteArray &name, const QByteArray &value) {
        if (!first)
            out.put(',');
        out.put('[');
        first = false;
        appendString(out, name);
        out.put(',');
        appendString(out, value);
        out.put(']');
    });
    out.put(']');
    if (!fields.bodyJson.isEmpty()) {
        out.put(",\"body\":");
        out.put(fields.bodyJson);
    }
    out.put(",\"rawBody\":");
    appendString(out, fields.rawBodyReplaced ? fields.rawBody : request.body);
    out.put(",\"contentType\":");
    appendString(out, request.header("Content-Type"));
    out.put(",\"connection\":");
    out.integer(fields.connection);
    out.put(",\"status\":");
    out.integer(fields.status);
    for (const char *header : {"Idempotency-Key", "First-Attempt"}) {
        if (header[0] == 'I')
            out.put(",\"idempotencyKey\":");
        else
            out.put(",\"firstAttempt\":");
        const QByteArray value = request.header(header);
        if (value.isEmpty())
            out.put("null");
        else
            appendString(out, value);
    }
    if (!fields.stored.isEmpty()) {
        out.put(",\"stored\":");
        appendString(out, fields.stored);
    }
    out.put("}\n");
    return out.take();
}

QByteArray CollectorRecord::paramsJson(const HttpRequest &request, bool formBody, QByteArray *tid)
{
    const QVector<Pair> params = lastWins(request, formBody);
    QraJsonWriter out(64 + request.query.size() + (formBody ? request.body.size() : 0));
    out.put('{');
    for (int i = 0; i < params.size(); ++i) {
        if (i > 0)
            out.put(',');
        appendString(out, params.at(i).first);
        out.put(':');
        appendString(out, params.at(i).second);
        if (params.at(i).first == "tid")
            *tid = params.at(i).second;
    }
    out.put('}');
    return out.take();
}

QByteArray CollectorRecord::compactJson(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError)
        return document.toJson(QJsonDocument::Compact);
    // QJsonDocument holds objects and arrays only; a lone scalar is still one
    // JSON document, so it is read as the single element of an array.
    QByteArray wrapped;
    wrapped.reserve(body.size() + 2);
    wrapped.append('[').append(body).append(']');
    const QJsonDocument array = QJsonDocument::fromJson(wrapped, &error);
    if (error.error != QJsonParseError::NoError || array.array().size() != 1)
        return QByteArray();
    const QByteArray text = array.toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}
