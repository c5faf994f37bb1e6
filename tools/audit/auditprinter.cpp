/*
 * Turns a log into numbered blocks of text. print() reads the file in chunks, puts the lines
 * together and hands each to entry(), which checks the JSON and builds a head line followed by the
 * indented request. How the request is laid out depends on the sink: a bigdata text is treated as
 * a JSON document, and other sinks' texts as lines of name=value pairs. A line that cannot be used
 * still takes a number and gives a note, so the numbering shows where it stood.
 */
#include "auditprinter.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace {

// Empty lines are dropped and each remaining one ends in '\n', so an empty text yields nothing at
// all.
QString indented(const QString &text, int spaces)
{
    const QString pad(spaces, QLatin1Char(' '));
    QString out;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.isEmpty())
            out += pad + line + QLatin1Char('\n');
    }
    return out;
}

// Control characters shown, so that a line cannot move the terminal about.
QString visible(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // An escape character (27) becomes the four characters \x1b. Newline and tab are replaced
        // too, so the result stays on one line.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// name = value per pair of a query or form, decoded.
QString formPairs(const QString &form, const QString &separator)
{
    QStringList lines;
    // Split before decoding, so that an encoded %26 stays part of its value.
    for (const QString &pair : form.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Only the first '=' separates; later ones belong to the value. Without any, the whole
        // pair is the name.
        const int eq = pair.indexOf(QLatin1Char('='));
        // '+' has to be replaced before percent-decoding: a%2Bb+c gives "a+b c", while the other
        // order would turn the encoded plus into a space as well. The part is taken by value
        // because replace() changes it.
        auto decode = [](QString part) {
            return QUrl::fromPercentEncoding(
                part.replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8());
        };
        lines.append(visible(decode(eq < 0 ? pair : pair.left(eq))) + separator
                     + visible(eq < 0 ? QString() : decode(pair.mid(eq + 1))));
    }
    return lines.join(QLatin1Char('\n'));
}

QString request(const QString &sink, const QString &text)
{
    if (sink == QLatin1String("bigdata")) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError)
            return QString::fromUtf8(document.toJson(QJsonDocument::Indented));
        return visible(text);
    }
    // GA4 batches and UA bodies may hold several hits, one per line.
    QStringList hits;
    for (const QString &hit : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        hits.append(formPairs(hit.trimmed(), QStringLiteral(" = ")));
    return hits.join(QStringLiteral("\n--\n"));
}

QString outcome(const QJsonValue &value)
{
    if (value.isDouble())
        return QString::number(value.toInt());
    // Cut before the characters are made visible, so that the cut cannot fall inside a \x1b
    // sequence; the printed text may be longer than 40.
    if (value.isString())
        return visible(value.toString().left(40));
    return QStringLiteral("?");
}

QString unreadable(int number, const QString &why)
{
    return QStringLiteral("[%1] (%2: skipped)\n").arg(number).arg(why);
}

} // namespace

QString AuditPrinter::entry(const QByteArray &line, int number, bool *readable)
{
    // Stays false on each early return below and turns true only once the line has passed the
    // checks.
    if (readable)
        *readable = false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return unreadable(number, QStringLiteral("not an audit entry, %1 bytes").arg(line.size()));
    const QJsonObject object = document.object();
    const QString sink = object.value(QLatin1String("sink")).toString();
    // toString() gives an empty string for a missing sink and for one of another type, so one test
    // covers both.
    if (sink.isEmpty() || !object.value(QLatin1String("request")).isString())
        return unreadable(number, QStringLiteral("an entry without sink or request"));

    if (readable)
        *readable = true;
    QStringList notes;
    if (object.value(QLatin1String("replay")).toBool())
        notes.append(QStringLiteral("replay"));
    const QJsonValue spool = object.value(QLatin1String("spool"));
    if (spool.isString())
        notes.append(visible(spool.toString().left(40)));
    // The four texts go into a single arg() call, which replaces their markers in one pass.
    // Chained calls would search text already inserted, and an endpoint containing %5 would be
    // taken for the outcome's marker.
    QString head = QStringLiteral("[%1] %2 %3 %4 -> %5")
                       .arg(number)
                       .arg(visible(object.value(QLatin1String("time")).toString().left(40)),
                            visible(sink.left(20)),
                            visible(object.value(QLatin1String("endpoint")).toString().left(2048)),
                            outcome(object.value(QLatin1String("outcome"))));
    if (!notes.isEmpty())
        head += QStringLiteral(" (") + notes.join(QStringLiteral(", ")) + QLatin1Char(')');
    return head + QLatin1Char('\n')
        + indented(request(sink, object.value(QLatin1String("request")).toString()), 6);
}

int AuditPrinter::print(const QString &path, std::FILE *out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "qra-audit: %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return 1;
    }
    int number = 0;
    int skipped = 0;
    QByteArray line;
    bool oversized = false;
    // Ends the current line, whether at a '\n' or at the end of the file, and resets both line and
    // oversized for the next. Blank lines take no number.
    auto emitLine = [&] {
        if (oversized) {
            ++number;
            ++skipped;
            const QString text = unreadable(
                number, QStringLiteral("a line over %1 MiB").arg(MaxLineSize / (1024 * 1024)));
            std::fputs(text.toUtf8().constData(), out);
        } else if (!line.trimmed().isEmpty()) {
            ++number;
            bool readable = false;
            const QString text = entry(line, number, &readable);
            if (!readable)
                ++skipped;
            std::fputs(text.toUtf8().constData(), out);
        }
        line.clear();
        oversized = false;
    };
    // Read in chunks, so that a file without any newline costs no more
    // memory than the longest line kept.
    constexpr qint64 Chunk = 64 * 1024;
    QByteArray chunk;
    while (!(chunk = file.read(Chunk)).isEmpty()) {
        qsizetype from = 0;
        while (from < chunk.size()) {
            const int lf = chunk.indexOf('\n', int(from));
            const qsizetype to = lf < 0 ? chunk.size() : lf;
            if (!oversized) {
                // Checked before appending, so line never grows past the limit; a line of exactly
                // MaxLineSize bytes is still kept. Once over, the remaining bytes are passed by
                // until the next '\n'.
                if (line.size() + (to - from) > MaxLineSize) {
                    oversized = true;
                    line.clear();
                } else {
                    line.append(chunk.constData() + from, int(to - from));
                }
            }
            // The line goes on in the next chunk, so line and oversized are carried over: one of
            // 100 KiB at the start of the file is joined from 64 KiB and 36 KiB.
            if (lf < 0)
                break;
            emitLine();
            from = lf + 1;
        }
    }
    if (oversized || !line.isEmpty())
        emitLine(); // a last line without '\n': torn by a crash, or read while written
    // number counts the notes too: five blocks of which two are notes print "3 entries, 2 lines
    // skipped".
    std::fprintf(out, "%d entries", number - skipped);
    if (skipped > 0)
        std::fprintf(out, ", %d lines skipped", skipped);
    std::fputs("\n", out);
    std::fflush(out);
    return 0;
}
