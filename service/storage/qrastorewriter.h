// The store's writer: threads of its own, each with its own connection (a
// connection belongs to one thread; two on PostgreSQL, one on SQLite), each
// committing whatever has queued up in one transaction, so that many
// documents share one durable commit. Each row is answered only after its
// transaction committed, or when it cannot be; rows of different
// transactions may be answered in any order.
#ifndef QRASTOREWRITER_H
#define QRASTOREWRITER_H

#include "qrastore.h"
#include "qrastorerow.h"

#include <QtCore/QVector>

#include <functional>
#include <memory>

class QraStoreWriterPrivate;

class QraStoreWriter
{
public:
    struct Options
    {
        int retentionDays = 0; // 0: keep everything
        int retentionIntervalMs = 3600 * 1000;
        // An SQL condition that a document must also meet to be deleted by
        // the retention (e.g. shipped to the warehouse); empty: none.
        QString documentRetentionCondition;
        int maxBatch = 2000; // rows in one transaction
        int reconnectIntervalMs = 500; // while the database is away
    };
    enum class Outcome { Stored, Duplicate, Unavailable };
    struct Result
    {
        quint64 ticket = 0;
        Outcome outcome = Outcome::Unavailable;
    };
    // Called in one of the writer's threads, never two calls at once, once per
    // transaction (when it is durable) or refusal.
    using Done = std::function<void(const QVector<Result> &results)>;

    QraStoreWriter(const QraStore &store, const Options &options, Done done);
    // Writes what is queued, then stops, and says on standard error how many
    // rows went in how many transactions.
    ~QraStoreWriter();

    // Connects and prepares the schema in the writer's thread; false with a
    // reason when the store cannot be used (the writer is then stopped).
    bool start(QString *error);
    // Any thread. The row is answered through Done with this ticket.
    void submit(quint64 ticket, QraStoreRow row);

private:
    std::unique_ptr<QraStoreWriterPrivate> d;
};

#endif // QRASTOREWRITER_H
