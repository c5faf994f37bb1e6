// One row of the store, built from what arrived: the columns a query needs,
// taken from the document or hit, and the raw text. Pure, so the service and
// the benchmark's baseline insert exactly the same values.
#ifndef QRASTOREROW_H
#define QRASTOREROW_H

#include <QtCore/QByteArray>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVector>

class QJsonDocument;
class QJsonObject;
class QraPseudonymiser;

struct QraStoreRow
{
    enum class Table { Documents, Ga4Hits, UaHits };

    Table table = Table::Documents;
    // In the order of columns(table); a vector, not a list: one allocation
    // for all values instead of one each.
    QVector<QVariant> values;

    // Rows in one SQLite INSERT at most: its bound values stay well inside
    // the engine's limit (32766) for every table.
    static constexpr int ChunkRows = 256;
    // How many of `rows` waiting rows of one table the next INSERT takes: a
    // full chunk, else a multiple of 16, else the rest. Preparing a statement
    // costs in proportion to its rows, so a writer keeps few sizes (at most 31
    // a table), and a batch takes at most two statements besides its chunks.
    static int nextChunk(int rows);

    static QStringList columns(Table table);
    // INSERT of 1 to ChunkRows rows, their values in row order. A document
    // whose key is stored already (or comes earlier in the same statement) is
    // skipped; the keys of the documents stored come back, NULL for those
    // without one.
    static QString insertStatement(Table table, int rows = 1);

    // PostgreSQL: one INSERT for any number of rows, each column bound as
    // one array (arrayLiteral()) and taken apart by unnest(), in row order;
    // otherwise as insertStatement(). A single statement, prepared once,
    // whatever the batch.
    static QString arrayInsertStatement(Table table);
    // The values of one column of rows, as the text of a PostgreSQL array of
    // the column's type (bound as a text value, never written into SQL); a
    // lone surrogate in a text becomes U+FFFD.
    static QString arrayLiteral(const QVector<const QVector<QVariant> *> &rows, int column);
    // The same, from rows whose elements were made ahead: a writer that
    // only joins them leaves the escaping to the threads that built the rows.
    static QString joinArrayElements(const QVector<const QraStoreRow *> &rows, int column);

    // PostgreSQL: each value as an element of arrayLiteral(), one after
    // another, and where each ends; empty until prepareArrayElements().
    QString arrayElements;
    QVector<int> elementEnds;
    void prepareArrayElements();

    // SQLite: the texts among the values in UTF-8, one after another, and
    // each value's begin and end in them; begin -1 for a value bound as it
    // is (no text). A lone surrogate is written as U+FFFD, as PostgreSQL's
    // elements have it. Empty until prepareUtf8Texts().
    QByteArray utf8Texts;
    QVector<int> utf8Spans;
    void prepareUtf8Texts();

    // The longest a client keeps a document before it gives up on it.
    static constexpr int MaxKeptDays = 7;

    // Who sent a document: the client's installation and the run of it,
    // from the request's Installation-Id and Run-Id headers (originId()).
    // Empty: not known, stored as NULL.
    struct Origin
    {
        QString installationId;
        QString runId;
    };
    static constexpr int MaxOriginIdLength = 128;
    // A header's id as stored: its hash under a loaded pseudonymiser, else
    // the text; empty when missing, longer than MaxOriginIdLength or not
    // printable ASCII.
    static QString originId(const QByteArray &header, const QraPseudonymiser *pseudonymiser);

    // A big-data document. A null key is never deduplicated; under a
    // pseudonymiser the e-mail and phone (columns and raw) are its hashes.
    // The first attempt is kept within MaxKeptDays before the arrival and
    // the arrival.
    static QraStoreRow document(const QJsonDocument &document, const QByteArray &raw,
                                const QString &idempotencyKey, qint64 receivedMs,
                                qint64 firstAttemptMs,
                                const QraPseudonymiser *pseudonymiser = nullptr,
                                const Origin &origin = Origin());
    // The document with its e-mail and phone replaced by their hashes: a
    // text as it is, a number or boolean as its column's text, an array or
    // object as its compact JSON. Empty texts and nulls stay as they are.
    static QJsonObject pseudonymised(const QJsonObject &document,
                                     const QraPseudonymiser &pseudonymiser);
    // A GA4 or UA hit: its parameters as a compact JSON object and the raw
    // query and body.
    static QraStoreRow hit(Table table, qint64 receivedMs, const QString &tid,
                           const QByteArray &paramsJson, const QByteArray &raw);
};

#endif // QRASTOREROW_H
