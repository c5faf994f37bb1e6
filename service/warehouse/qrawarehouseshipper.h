// Ships the store's documents to a ClickHouse warehouse. The store is the
// outbox: the service goes on answering once its own commit is durable, and
// the shipper takes what has been committed since its cursor, in batches of
// one day and one shard, each kept in the store (warehouse_outbox) exactly as
// it is sent until a replica of its shard answered 200. A 5xx, an unknown
// status or a timeout sends the same batch again, to the other replica, after
// a growing pause: the replicated table drops a block it already has. A batch
// that ClickHouse refuses as data is split until the refused row stands
// alone; that row is reported and set aside (warehouse_rejected).
// One thread forms batches; one thread a shard sends them, synchronously to
// the shard's replicas (insert_quorum: all of them).
#ifndef QRAWAREHOUSESHIPPER_H
#define QRAWAREHOUSESHIPPER_H

#include "qrastore.h"
#include "qrawarehouse.h"

#include <memory>

class QraWarehouseShipperPrivate;

class QraWarehouseShipper
{
public:
    struct Options
    {
        int minBatchRows = 10000; // a batch waits for this many rows ...
        int maxBatchRows = 100000;
        qint64 maxFormedBytes = qint64(128) * 1024 * 1024; // formed at once, all shards together
        int flushMs = 1000; // ... or until its oldest row is this old
        int requestTimeoutMs = 60000;
        int quorumTimeoutMs = 20000;
        int firstBackoffMs = 200;
        int maxBackoffMs = 30000;
        int retentionDays = 0; // partitions older are dropped; 0: keep all
        int retentionIntervalMs = 3600 * 1000;
        int pendingBatchesPerShard = 4; // formed ahead of the senders
        int formReaders = 8; // threads that read and encode a formation's rows
    };
    struct Status
    {
        qint64 unformedRows = 0; // committed, not yet in a batch
        qint64 pendingRows = 0; // in batches not yet answered 200
        qint64 pendingBatches = 0;
        qint64 oldestPendingMs = 0; // arrival of the oldest unshipped row; 0: none
        qint64 shippedRows = 0; // since start
        qint64 rejectedRows = 0; // since start
        qint64 lastShippedMs = 0;
        QString lastError; // of the last failed attempt, cleared by a success
    };

    // What the store holds that the warehouse does not have yet.
    struct Lag
    {
        qint64 rows = 0; // committed locally, not yet answered 200
        qint64 oldestAgeMs = 0; // since the arrival of the oldest of them; 0: none
    };

    QraWarehouseShipper(const QraStore &store, const QraWarehouse &warehouse,
                        const Options &options);
    ~QraWarehouseShipper(); // stops; what is not shipped stays in the store

    // Prepares the store's schema and the shipper's tables, then starts the
    // threads; false with a reason.
    bool start(QString *error);
    Status status() const; // any thread
    // From status(), as of the shipper's last look at the store (at most a
    // formation or a quarter of a second ago); any thread.
    Lag lag() const;
    static Lag lagOf(const Status &status, qint64 nowMs);

    // Which documents the local retention may delete: those shipped.
    static QString shippedCondition();

private:
    std::unique_ptr<QraWarehouseShipperPrivate> d;
};

#endif // QRAWAREHOUSESHIPPER_H
