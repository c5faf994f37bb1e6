/*
 * Builds the label text of one hit and the query of the other from a record, keeping no state
 * between calls. The query has two parallel builders: one assembles a QString, the other writes
 * UTF-8 bytes directly. Both must append the same parameters in the same order under the same
 * conditions, so a change to one belongs in the other too. Values pass through the encoding
 * helpers, while the dimension is only renamed and appended raw.
 */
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

// The same bytes as appendEncoded() gives once the query is UTF-8, without
// the trip through a QString of its own for each value.
void appendEncodedUtf8(QByteArray &query, const QString &value)
{
    // Upper case, as QUrl writes it; lower-case digits would make the two builders differ.
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = value.toUtf8();
    const int start = query.size();
    // Room for the worst case, three output bytes per input byte. The write pointer is taken after
    // this, since resizing may move the buffer.
    query.resize(start + 3 * utf8.size());
    char *out = query.data() + start;
    for (const char c : utf8) {
        // Unsigned, so that a byte above 127 gives a valid index into hex: 0xC3 becomes %C3
        // through hex[12] and hex[3].
        const uchar u = uchar(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
            || u == '.' || u == '_' || u == '~') {
            *out++ = c;
        } else {
            *out++ = '%';
            *out++ = hex[u >> 4];
            *out++ = hex[u & 15];
        }
    }
    // Cuts the unused room: "a b" reserves 9 bytes, writes the 5 of "a%20b" and drops 4.
    query.resize(int(out - query.constData()));
}

void appendParameterUtf8(QByteArray &query, const char *name, const QString &value)
{
    query += name;
    appendEncodedUtf8(query, value);
}
} // namespace

QString qraJoinLabels(const QStringList &labels)
{
    QString joined;
    for (const QString &label : labels) {
        // The test is on the joined text, not on the label: "", "a", "", "b" gives "a__b".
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
    // Works on a copy, so the record stays unchanged: "&cd1=x" becomes "&ep.cd1=x".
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
    // Nothing is put before the dimension, so it has to bring its own leading "&" or it would run
    // into the value of en.
    query += dimension;
    if (!record.keyPoint.isEmpty())
        appendParameter(query, QLatin1String("&ep.key_point="), record.keyPoint);
    if (!record.coreFuncName.isEmpty())
        appendParameter(query, QLatin1String("&ep.core_func_name="), record.coreFuncName);
    // Zero and negative steps leave the parameter out.
    if (record.funcStep > 0)
        query += QLatin1String("&ep.func_step=") + QString::number(record.funcStep);
    return query;
}

QByteArray qraGa4QueryUtf8(const QraBag &record)
{
    QByteArray query;
    // Only saves reallocations; a longer query still grows.
    query.reserve(320);
    appendParameterUtf8(query, "&tid=", record.ga4TrackId);
    appendParameterUtf8(query, "&ep.zu_productname=", record.productName);
    appendParameterUtf8(query, "&ep.zu_productversion=", record.productVersion);
    appendParameterUtf8(query, "&ep.zu_category=", record.category);
    appendParameterUtf8(query, "&ep.zu_action=", record.action);
    // Numbering starts at 1 and counts empty labels, matching qraGa4LabelFragment().
    int n = 1;
    for (const QString &label : record.labels) {
        query += "&ep.zu_label";
        query += QByteArray::number(n++);
        query += '=';
        appendEncodedUtf8(query, label);
    }
    appendParameterUtf8(query, "&en=", record.category);
    // UTF-8 never holds an ASCII byte inside another character: the bytes'
    // replacement is the text's.
    QByteArray dimension = record.dimension.toUtf8();
    query += dimension.replace("&cd", "&ep.cd");
    if (!record.keyPoint.isEmpty())
        appendParameterUtf8(query, "&ep.key_point=", record.keyPoint);
    if (!record.coreFuncName.isEmpty())
        appendParameterUtf8(query, "&ep.core_func_name=", record.coreFuncName);
    if (record.funcStep > 0) {
        query += "&ep.func_step=";
        query += QByteArray::number(record.funcStep);
    }
    return query;
}
