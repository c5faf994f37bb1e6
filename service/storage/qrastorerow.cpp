/*
 * Turns arrived documents and hits into rows of column values, and makes the SQL and the encoded
 * texts with which the two engines take them. document() and hit() fill values; the thread that
 * submits a row then calls prepareArrayElements() for PostgreSQL or prepareUtf8Texts() for SQLite,
 * so the writer's thread only joins or binds what is ready. The position of a value is the
 * contract between all parts: columns(), columnTypes(), the row builders and the offsets in
 * elementEnds and utf8Spans count in the same order. The prepared forms are taken from values at
 * the time of the call, so they have to be made after the last change to it.
 */
#include "qrastorerow.h"

#include "qrapseudonymiser.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QVariant>

#include <cmath>

namespace {

// PostgreSQL refuses NUL in text; nothing else of Unicode needs care.
QString storable(QString text)
{
    // One unit replaces one unit, so the text keeps its length.
    return text.replace(QChar(0), QChar(QChar::ReplacementCharacter));
}

// A null variant that still carries the string type. The writer tests isNull() on a document's key
// before it reads the variant's data as a QString, so a missing key has to be null, not an empty
// text.
QVariant nullText()
{
    return QVariant(QVariant::String);
}

QVariant text(const QJsonValue &value)
{
    if (value.isString())
        return storable(value.toString());
    // 17 significant digits are enough to tell any two doubles apart. A whole number comes out
    // without a fraction, 3.0 as "3", while 0.1 shows its binary value, "0.10000000000000001".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, a missing member, an array and an object all end here, so a column never holds a
    // nested value.
    return nullText();
}

// A whole number within [minimum, maximum], else NULL: a value the column
// cannot hold must not make the engine refuse the whole batch.
QVariant integer(const QJsonValue &value, double minimum, double maximum)
{
    double number = 0;
    if (value.isBool())
        number = value.toBool() ? 1 : 0;
    else if (value.isDouble())
        number = value.toDouble();
    else
        return QVariant(QVariant::Int);
    // Written as a negated "inside" test so that a NaN, which fails both comparisons, is refused
    // too. 1.5 is refused because its floor is 1; the cast below therefore never rounds or
    // overflows, given limits within int.
    if (!(number >= minimum && number <= maximum) || std::floor(number) != number)
        return QVariant(QVariant::Int);
    return int(number);
}

// The variant still holds an int; only the range is that of the column. 40000 gives NULL, true
// gives 1.
QVariant smallint(const QJsonValue &value)
{
    return integer(value, -32768, 32767);
}

// Unlike text(), an empty string becomes NULL here, so an e-mail or phone sent empty is stored
// like one that was not sent.
QVariant personal(const QJsonValue &value)
{
    const QVariant clear = text(value);
    if (clear.isNull() || clear.toString().isEmpty())
        return nullText();
    return clear;
}

// The event_labelN values ordered by N, as a JSON array.
QString labels(const QJsonObject &actions)
{
    static const QString prefix = QStringLiteral("event_label");
    // Sorted by number, not by name: as text "event_label10" would come before "event_label2". Two
    // names with one number, such as "event_label01" and "event_label1", share an entry, and the
    // later one in the object's order stays.
    QMap<int, QJsonValue> byNumber;
    for (auto it = actions.begin(); it != actions.end(); ++it) {
        if (!it.key().startsWith(prefix))
            continue;
        bool ok = false;
        const int n = it.key().midRef(prefix.size()).toInt(&ok);
        // A name with no number, zero or something other than digits after the prefix is left out.
        // Gaps are closed: labels 1 and 3 make an array of two.
        if (ok && n > 0)
            byNumber.insert(n, it.value());
    }
    QJsonArray array;
    for (const QJsonValue &value : qAsConst(byNumber))
        array.append(value);
    return storable(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
}

} // namespace

// The order here fixes the order of values in document() and hit() and of the types in
// columnTypes(). A column added in one place only would shift each later value into its
// neighbour's column.
QStringList QraStoreRow::columns(Table table)
{
    if (table == Table::Documents) {
        // The key has to stay first: the writer sorts documents and matches the returned keys by
        // the first value of the row.
        return {QStringLiteral("idempotency_key"),
                QStringLiteral("received_ms"),
                QStringLiteral("first_attempt_ms"),
                QStringLiteral("product"),
                QStringLiteral("product_version"),
                QStringLiteral("category"),
                QStringLiteral("action"),
                QStringLiteral("event_type"),
                QStringLiteral("labels"),
                QStringLiteral("pid"),
                QStringLiteral("is_new"),
                QStringLiteral("is_login"),
                QStringLiteral("is_vip"),
                QStringLiteral("entry"),
                QStringLiteral("brand"),
                QStringLiteral("model"),
                QStringLiteral("cross_end_id"),
                QStringLiteral("key_point"),
                QStringLiteral("core_func_name"),
                QStringLiteral("func_step"),
                QStringLiteral("email"),
                QStringLiteral("phone"),
                QStringLiteral("source_type"),
                QStringLiteral("raw"),
                QStringLiteral("installation_id"),
                QStringLiteral("run_id")};
    }
    return {QStringLiteral("received_ms"), QStringLiteral("tid"), QStringLiteral("params"),
            QStringLiteral("raw")};
}

int QraStoreRow::nextChunk(int rows)
{
    if (rows >= ChunkRows)
        return ChunkRows;
    // Clearing the low four bits rounds down to a multiple of 16. 300 waiting rows go as 256, then
    // 44 & ~15 = 32, then 12. Below 16 the rest goes whole, since rounding would give 0 and the
    // writer's loop would never finish.
    return rows >= 16 ? rows & ~15 : rows;
}

QString QraStoreRow::insertStatement(Table table, int rows)
{
    // With 26 document columns a full chunk binds 26 * 256 = 6656 values.
    Q_ASSERT(rows >= 1 && rows <= ChunkRows);
    const QStringList names = columns(table);
    QString tuple = QStringLiteral("(?");
    for (int i = 1; i < names.size(); ++i)
        tuple += QStringLiteral(", ?");
    tuple += QLatin1Char(')');
    const QString name = table == Table::Documents ? QStringLiteral("documents")
        : table == Table::Ga4Hits                  ? QStringLiteral("ga4_hits")
                                                   : QStringLiteral("ua_hits");
    QString statement = QStringLiteral("INSERT INTO ") + name + QStringLiteral(" (")
        + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES ");
    // Room for each tuple with its ", " and, in the 80, for the conflict clause, so that a long
    // statement grows without being copied again.
    statement.reserve(statement.size() + rows * (tuple.size() + 2) + 80);
    for (int row = 0; row < rows; ++row) {
        if (row > 0)
            statement += QStringLiteral(", ");
        statement += tuple;
    }
    // RETURNING gives back only rows really inserted, which is how the writer tells a stored
    // document from a duplicate. NULL keys don't conflict with each other under UNIQUE, so
    // documents without a key all go in.
    if (table == Table::Documents)
        statement += QStringLiteral(
            " ON CONFLICT (idempotency_key) DO NOTHING RETURNING idempotency_key");
    return statement;
}

namespace {
// The columns' types, in the order of columns(): what unnest() is told of
// each array.
QStringList columnTypes(QraStoreRow::Table table)
{
    const QString text = QStringLiteral("text");
    const QString bigint = QStringLiteral("bigint");
    const QString smallint = QStringLiteral("smallint");
    if (table == QraStoreRow::Table::Documents) {
        // Laid out five to a line to be counted against columns(): the three smallints are values
        // 11 to 13, the integer is func_step, value 20.
        return {text,     bigint,   bigint,   text, text,
                text,     text,     text,     text, text,
                smallint, smallint, smallint, text, text,
                text,     text,     text,     text, QStringLiteral("integer"),
                text,     text,     text,     text, text,
                text};
    }
    return {bigint, text, text, text};
}
} // namespace

QString QraStoreRow::arrayInsertStatement(Table table)
{
    const QStringList names = columns(table);
    const QStringList types = columnTypes(table);
    // Equal counts are all this checks; two types in the wrong order would pass.
    Q_ASSERT(names.size() == types.size());
    QStringList arrays;
    // The cast tells the server each array's type, as the writer prepares the statement without
    // naming parameter types. The writer also turns every '?' of the text into $1, $2 and so on,
    // so a '?' may stand here for a placeholder only.
    for (const QString &type : types)
        arrays.append(QStringLiteral("?::") + type + QStringLiteral("[]"));
    const QString name = table == Table::Documents ? QStringLiteral("documents")
        : table == Table::Ga4Hits                  ? QStringLiteral("ga4_hits")
                                                   : QStringLiteral("ua_hits");
    // SELECT * hands over the arrays by position. unnest() fills up shorter arrays with NULL, so
    // all of them need one element per row.
    QString statement = QStringLiteral("INSERT INTO ") + name + QStringLiteral(" (")
        + names.join(QStringLiteral(", ")) + QStringLiteral(") SELECT * FROM unnest(")
        + arrays.join(QStringLiteral(", ")) + QLatin1Char(')');
    if (table == Table::Documents)
        statement += QStringLiteral(
            " ON CONFLICT (idempotency_key) DO NOTHING RETURNING idempotency_key");
    return statement;
}

namespace {

// PostgreSQL's array input: an element is NULL, a number, or a text in
// double quotes in which only the quote and the backslash are escaped.
// Written straight into room made for the longest it can be.
const QString *textOf(const QVariant &value)
{
    // Read where it is, not copied out of its variant: the row may have been
    // built in another thread, and a copy's reference count would pull the
    // text's header over to this one, twice.
    return value.userType() == QMetaType::QString ? static_cast<const QString *>(value.constData())
                                                  : nullptr;
}

// These types are written bare; any other value that isn't null goes through its text and is
// quoted.
bool isInteger(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

// The longest element a value can make: every character escaped, in quotes.
qsizetype elementBound(const QVariant &value)
{
    if (value.isNull() || isInteger(value))
        return 20; // NULL, or the digits of a 64-bit number and its sign
    const QString *text = textOf(value);
    // Two units a character and the two quotes: a text of 3 characters gets room for 8.
    return 2 * (text ? text->size() : value.toString().size()) + 2;
}

// Writes one element at out and returns the place after it. Nothing checks the room: the caller
// has to have reserved at least elementBound() of the same value.
QChar *writeElement(QChar *out, const QVariant &value)
{
    // Unquoted, NULL is the null value. A text that reads NULL goes through the quoted branch
    // below and stays a text.
    if (value.isNull()) {
        for (const char c : {'N', 'U', 'L', 'L'})
            *out++ = QLatin1Char(c);
        return out;
    }
    if (isInteger(value)) {
        // Read as signed, an unsigned value above the signed 64-bit maximum would come out
        // negative.
        const QByteArray digits = value.userType() == QMetaType::ULongLong
            ? QByteArray::number(value.toULongLong())
            : QByteArray::number(value.toLongLong());
        for (const char c : digits)
            *out++ = QLatin1Char(c);
        return out;
    }
    const QString *inPlace = textOf(value);
    // Kept in a variable of its own because text below only refers to it until the end of the
    // function.
    const QString converted = inPlace ? QString() : value.toString();
    const QString &text = inPlace ? *inPlace : converted;
    *out++ = QLatin1Char('"');
    const QChar *c = text.constData();
    const QChar *const end = c + text.size();
    for (; c != end; ++c) {
        // In a valid surrogate pair the branch takes the high half and steps on, and the loop's
        // own step then passes the low half.
        const ushort u = c->unicode();
        if (Q_LIKELY(u != '"' && u != '\\' && !QChar::isSurrogate(u))) {
            *out++ = *c;
        } else if (!QChar::isSurrogate(u)) {
            *out++ = QLatin1Char('\\');
            *out++ = *c;
        } else if (QChar::isHighSurrogate(u) && end - c > 1 && c[1].isLowSurrogate()) {
            *out++ = *c++;
            *out++ = *c;
        } else {
            // A lone one would reach the engine as '?', the driver's
            // conversion to UTF-8; U+FFFD is what a reader expects.
            *out++ = QChar(QChar::ReplacementCharacter);
        }
    }
    *out++ = QLatin1Char('"');
    return out;
}

} // namespace

// Every row must have a value at column. The values 5 and NULL give {5,NULL}; no rows give {}.
QString QraStoreRow::arrayLiteral(const QVector<const QVector<QVariant> *> &rows, int column)
{
    // Two braces and a comma for each row, one more than is needed.
    qsizetype bound = 2 + rows.size();
    for (const QVector<QVariant> *row : rows)
        bound += elementBound(row->at(column));
    QString array(int(bound), Qt::Uninitialized);
    QChar *const begin = array.data();
    QChar *out = begin;
    *out++ = QLatin1Char('{');
    for (int i = 0; i < rows.size(); ++i) {
        if (i > 0)
            *out++ = QLatin1Char(',');
        out = writeElement(out, rows.at(i)->at(column));
    }
    *out++ = QLatin1Char('}');
    // The string was made without being initialised, so what lies beyond the last written
    // character has to be cut off.
    array.truncate(int(out - begin));
    return array;
}

// Elements stand back to back without separators. The values 7, NULL and "ab" make 7NULL"ab" with
// the ends 1, 5 and 9. The writer refuses a row whose number of ends differs from its number of
// columns.
void QraStoreRow::prepareArrayElements()
{
    qsizetype bound = 0;
    for (const QVariant &value : qAsConst(values))
        bound += elementBound(value);
    arrayElements = QString(int(bound), Qt::Uninitialized);
    elementEnds.clear();
    elementEnds.reserve(values.size());
    QChar *const begin = arrayElements.data();
    QChar *out = begin;
    for (const QVariant &value : qAsConst(values)) {
        out = writeElement(out, value);
        elementEnds.append(int(out - begin));
    }
    arrayElements.truncate(int(out - begin));
}

QString QraStoreRow::joinArrayElements(const QVector<const QraStoreRow *> &rows, int column)
{
    // An element begins where the one before it ends: in the row 7NULL"ab", column 2 starts at 5
    // and is 9 - 5 = 4 units long. The view points into the row, which has to outlive it.
    const auto element = [column](const QraStoreRow *row) {
        const int from = column > 0 ? row->elementEnds.at(column - 1) : 0;
        return QStringView(row->arrayElements).mid(from, row->elementEnds.at(column) - from);
    };
    // The exact size: two braces and one comma fewer than rows, where qMax() keeps an empty list
    // from counting -1.
    qsizetype size = 2 + qMax(0, rows.size() - 1);
    for (const QraStoreRow *row : rows)
        size += element(row).size();
    QString array;
    array.reserve(int(size));
    array += QLatin1Char('{');
    for (int i = 0; i < rows.size(); ++i) {
        if (i > 0)
            array += QLatin1Char(',');
        const QStringView piece = element(rows.at(i));
        // Copied as it is; the element was quoted and escaped when the row was prepared, and a
        // second escaping would change the text.
        array.append(piece.data(), int(piece.size()));
    }
    array += QLatin1Char('}');
    return array;
}

namespace {

// UTF-16 to UTF-8 into room for three bytes a unit. A lone surrogate, which
// the engine's own conversion would store as bytes that are not UTF-8,
// becomes U+FFFD, three bytes too.
void writeUtf8(const QString &text, char **out)
{
    // Advances *out past the last byte written. Three bytes a unit always suffice, as a surrogate
    // pair takes four bytes for its two units.
    auto *to = reinterpret_cast<uchar *>(*out);
    const ushort *from = text.utf16();
    const ushort *const end = from + text.size();
    while (from != end) {
        // from already points at the next unit, so the surrogate test below compares it with end
        // before reading it.
        const uint u = *from++;
        if (Q_LIKELY(u < 0x80)) {
            *to++ = uchar(u);
        } else if (u < 0x800) {
            *to++ = uchar(0xc0 | (u >> 6));
            *to++ = uchar(0x80 | (u & 0x3f));
        } else if (u < 0xd800 || u > 0xdfff) {
            *to++ = uchar(0xe0 | (u >> 12));
            *to++ = uchar(0x80 | ((u >> 6) & 0x3f));
            *to++ = uchar(0x80 | (u & 0x3f));
        } else if (u > 0xdbff || from == end || *from < 0xdc00 || *from > 0xdfff) {
            *to++ = uchar(0xef);
            *to++ = uchar(0xbf);
            *to++ = uchar(0xbd);
        } else {
            // Ten bits from each half: D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
            // The low half is consumed here too.
            const uint c = 0x10000 + ((u - 0xd800) << 10) + (*from++ - 0xdc00);
            *to++ = uchar(0xf0 | (c >> 18));
            *to++ = uchar(0x80 | ((c >> 12) & 0x3f));
            *to++ = uchar(0x80 | ((c >> 6) & 0x3f));
            *to++ = uchar(0x80 | (c & 0x3f));
        }
    }
    *out = reinterpret_cast<char *>(to);
}

} // namespace

// Leaves two entries in utf8Spans for each value, so the span of value i is at 2 * i and 2 * i +
// 1.
void QraStoreRow::prepareUtf8Texts()
{
    qsizetype bound = 0;
    for (const QVariant &value : qAsConst(values)) {
        if (const QString *text = textOf(value))
            bound += 3 * text->size();
    }
    utf8Texts = QByteArray(int(bound), Qt::Uninitialized);
    utf8Spans.clear();
    utf8Spans.reserve(2 * values.size());
    char *const begin = utf8Texts.data();
    char *out = begin;
    for (const QVariant &value : qAsConst(values)) {
        // A null string counts as no text, so that it is bound as NULL. An empty one that is not
        // null gets a span whose begin and end are equal.
        const QString *text = value.isNull() ? nullptr : textOf(value);
        char *const from = out;
        if (text) {
            writeUtf8(*text, &out);
            // Offsets, not pointers, so they stay right when the row is moved into the queue or
            // its buffer is copied.
            utf8Spans.append(int(from - begin));
            utf8Spans.append(int(out - begin));
        } else {
            utf8Spans.append(-1);
            utf8Spans.append(-1);
        }
    }
    utf8Texts.truncate(int(out - begin));
}

QraStoreRow QraStoreRow::document(const QJsonDocument &document, const QByteArray &raw,
                                  const QString &idempotencyKey, qint64 receivedMs,
                                  qint64 firstAttemptMs, const QraPseudonymiser *pseudonymiser,
                                  const Origin &origin)
{
    // A document that is not a JSON object gives an empty one here: the columns taken from it
    // become NULL, and labels an empty array.
    QJsonObject top = document.object();
    QString rawText;
    if (pseudonymiser && document.isObject()) {
        // The raw text must not keep what the columns hide.
        top = pseudonymised(top, *pseudonymiser);
        // Written anew from the changed object, so under a pseudonymiser the stored text is not
        // byte for byte what arrived.
        rawText = QString::fromUtf8(QJsonDocument(top).toJson(QJsonDocument::Compact));
    } else {
        rawText = QString::fromUtf8(raw);
    }
    // If "actions" is missing or no object, this is empty and its columns are NULL.
    const QJsonObject actions = top.value(QLatin1String("actions")).toObject();
    // Read from top after the replacement above, so the columns get the same hashes as the raw
    // text.
    const QVariant email = personal(top.value(QLatin1String("email")));
    const QVariant phone = personal(top.value(QLatin1String("phone")));
    // No client keeps a document longer, nor sends one before its first
    // attempt: a date outside cannot be true, and taken as it came it would
    // put the document on a day long gone, where the retention deletes it.
    constexpr qint64 KeptMs = qint64(MaxKeptDays) * 24 * 3600 * 1000;
    // Seven days are 604800000 ms. With an arrival at 1000000000, a first attempt of 0 becomes
    // 395200000, and one later than the arrival becomes the arrival.
    firstAttemptMs = qBound(receivedMs - KeptMs, firstAttemptMs, receivedMs);

    QraStoreRow row;
    row.table = Table::Documents;
    // In the order of columns(Table::Documents). The origin's ids skip storable(), since
    // originId() lets only printable ASCII through or returns a hash.
    row.values = {
        idempotencyKey.isEmpty() ? nullText() : QVariant(storable(idempotencyKey)),
        receivedMs,
        firstAttemptMs,
        text(top.value(QLatin1String("product"))),
        text(top.value(QLatin1String("product_version"))),
        text(actions.value(QLatin1String("event_category"))),
        text(actions.value(QLatin1String("event_action"))),
        text(actions.value(QLatin1String("event_type"))),
        labels(actions),
        text(top.value(QLatin1String("pid"))),
        smallint(top.value(QLatin1String("is_new"))),
        smallint(top.value(QLatin1String("is_login"))),
        smallint(top.value(QLatin1String("is_vip"))),
        text(top.value(QLatin1String("entry"))),
        text(top.value(QLatin1String("brand"))),
        text(top.value(QLatin1String("model"))),
        text(top.value(QLatin1String("cross_end_id"))),
        text(actions.value(QLatin1String("key_point"))),
        text(actions.value(QLatin1String("core_func_name"))),
        integer(actions.value(QLatin1String("func_step")), -2147483648.0, 2147483647.0),
        email,
        phone,
        text(top.value(QLatin1String("source_type"))),
        storable(rawText),
        origin.installationId.isEmpty() ? nullText() : QVariant(origin.installationId),
        origin.runId.isEmpty() ? nullText() : QVariant(origin.runId),
    };
    return row;
}

QString QraStoreRow::originId(const QByteArray &header, const QraPseudonymiser *pseudonymiser)
{
    // A client's own id is short and printable; anything else says nothing
    // about who sent it, and the document counts as if it had come without.
    if (header.isEmpty() || header.size() > MaxOriginIdLength)
        return QString();
    for (const char c : header) {
        // The space, 0x20, is refused as well. A byte of 0x80 or more fails one of the two tests
        // whether char is signed or not.
        if (c < 0x21 || c > 0x7e)
            return QString();
    }
    const QString id = QString::fromLatin1(header);
    return pseudonymiser && pseudonymiser->isLoaded() ? pseudonymiser->hash(id) : id;
}

QJsonObject QraStoreRow::pseudonymised(const QJsonObject &document,
                                       const QraPseudonymiser &pseudonymiser)
{
    QJsonObject hidden = document;
    // Only these two members at the top level are replaced; one that is missing is not added.
    for (const QLatin1String name : {QLatin1String("email"), QLatin1String("phone")}) {
        const auto it = hidden.find(name);
        if (it == hidden.end())
            continue;
        const QJsonValue value = it.value();
        QString clear;
        if (value.isArray())
            clear
                = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        else if (value.isObject())
            clear
                = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        else
            clear = text(value).toString();
        // A JSON null has an empty text and is left alone too. As the text is what gets hashed,
        // the number 5550100 and the string "5550100" give the same hash.
        if (!clear.isEmpty())
            it.value() = pseudonymiser.hash(clear);
    }
    return hidden;
}

QraStoreRow QraStoreRow::hit(Table table, qint64 receivedMs, const QString &tid,
                             const QByteArray &paramsJson, const QByteArray &raw)
{
    QraStoreRow row;
    row.table = table;
    // The four values of a hit in the order of columns(), which is the same for both hit tables.
    row.values = {receivedMs, tid.isEmpty() ? nullText() : QVariant(storable(tid)),
                  storable(QString::fromUtf8(paramsJson)), storable(QString::fromUtf8(raw))};
    return row;
}
