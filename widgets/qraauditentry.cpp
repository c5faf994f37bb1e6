/*
 * Reads a JSON line of the audit log into an entry and turns a logged request into text for
 * display. parse() cleans and shortens the short fields but keeps the request as it came, because
 * readableRequest() still has to split it at its real line ends and decode it. Form text is
 * escaped only after decoding, so an encoded control character shows up escaped too.
 */
#include "qraauditentry.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace {

// Bounds for what the log's writer never produces, so that a foreign line
// cannot make a cell unreadable.
constexpr int MaxShortText = 64;
constexpr int MaxEndpoint = 2048;

// Line feeds are kept for the caller to handle; other control characters become two hex digits, so
// an escape character (27) shows as "\x1b".
QString visible(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if ((c.unicode() < 0x20 && c != QLatin1Char('\n')) || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// A max of -1 takes the whole text. The cut comes before the escaping, so the result can be longer
// than max.
QString oneLine(const QString &text, int max)
{
    return visible(text.left(max)).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
}

QString decodeFormPart(QString part)
{
    // Each '+' must become a space before the escapes are decoded, or a real plus would be lost:
    // "a+b%2Bc" gives "a b+c".
    return QUrl::fromPercentEncoding(part.replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8());
}

// Splitting comes before decoding, so an encoded '&' or '=' stays inside its value.
QString formPairs(const QString &form)
{
    QStringList lines;
    for (const QString &pair : form.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Only the first '=' separates: "a=b=c" gives "a = b=c", and a bare "a" gives "a = ".
        const int eq = pair.indexOf(QLatin1Char('='));
        const QString name = decodeFormPart(eq < 0 ? pair : pair.left(eq));
        const QString value = eq < 0 ? QString() : decodeFormPart(pair.mid(eq + 1));
        lines.append(oneLine(name, MaxEndpoint) + QStringLiteral(" = ") + oneLine(value, -1));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString QraAuditEntry::host() const
{
    const QString name = QUrl(endpoint).host();
    return name.isEmpty() ? endpoint : name;
}

bool QraAuditEntry::succeeded() const
{
    // A failure's name does not convert to a number, so it counts as not succeeded.
    bool ok = false;
    const int status = outcome.toInt(&ok);
    return ok && status >= 200 && status < 300;
}

bool QraAuditEntry::parse(const QByteArray &line, QraAuditEntry *entry)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    const QJsonValue sink = object.value(QLatin1String("sink"));
    const QJsonValue request = object.value(QLatin1String("request"));
    if (!sink.isString() || sink.toString().isEmpty() || !request.isString())
        return false;

    // Filled aside and copied at the end, so the caller's entry is untouched when the answer is
    // false.
    QraAuditEntry read;
    read.sink = oneLine(sink.toString(), MaxShortText);
    read.request = request.toString();
    read.timeText = oneLine(object.value(QLatin1String("time")).toString(), MaxShortText);
    read.time = QDateTime::fromString(read.timeText, Qt::ISODateWithMs);
    if (read.time.isValid())
        read.time = read.time.toUTC();
    read.endpoint = oneLine(object.value(QLatin1String("endpoint")).toString(), MaxEndpoint);
    const QJsonValue outcome = object.value(QLatin1String("outcome"));
    // A numeric status is stored as text, 204 as "204", which succeeded() converts back.
    if (outcome.isDouble())
        read.outcome = QString::number(outcome.toInt());
    else
        read.outcome = oneLine(outcome.toString(), MaxShortText);
    // A missing or wrongly typed field reads as false here, and as empty text in the string
    // fields.
    read.replay = object.value(QLatin1String("replay")).toBool();
    read.spool = oneLine(object.value(QLatin1String("spool")).toString(), MaxShortText);
    *entry = read;
    return true;
}

QString QraAuditEntry::readableRequest(const QString &sink, const QString &request)
{
    // A document that does not parse is still shown, as escaped raw text.
    if (sink == QLatin1String("bigdata")) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(request.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && !document.isNull())
            return QString::fromUtf8(document.toJson(QJsonDocument::Indented)).trimmed();
        return visible(request);
    }
    // A GA4 batch or a UA body may hold several hits, one a line.
    QStringList hits;
    for (const QString &hit : request.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        hits.append(formPairs(hit.trimmed()));
    return hits.join(QStringLiteral("\n--\n"));
}
