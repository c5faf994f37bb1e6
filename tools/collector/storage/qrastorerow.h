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
class QraPseudonymiser;

struct QraStoreRow
{
    enum class Table { Documents, Ga4Hits, UaHits };

    Table table = Table::Documents;
    // In the order of columns(table); a vector, not a list: one allocation
    // for all values instead of one each.
    QVector<QVariant> values;

    static QStringList columns(Table table);
    // INSERT of one row; a document whose key is stored already is skipped.
    static QString insertStatement(Table table);

    // A big-data document. A null key is never deduplicated; under a
    // pseudonymiser the e-mail and phone (columns and raw) are its hashes.
    static QraStoreRow document(const QJsonDocument &document, const QByteArray &raw,
                                const QString &idempotencyKey, qint64 receivedMs,
                                qint64 firstAttemptMs,
                                const QraPseudonymiser *pseudonymiser = nullptr);
    // A GA4 or UA hit: its parameters as a compact JSON object and the raw
    // query and body.
    static QraStoreRow hit(Table table, qint64 receivedMs, const QString &tid,
                           const QByteArray &paramsJson, const QByteArray &raw);
};

#endif // QRASTOREROW_H
