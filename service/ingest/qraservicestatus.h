// What the service says of itself, at GET /status on the ingest port and at
// the dashboard's /api/status: its version, its store's engine and, with a
// warehouse, how far the warehouse lags behind the store.
#ifndef QRASERVICESTATUS_H
#define QRASERVICESTATUS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

class QraServiceStatus
{
public:
    struct Warehouse
    {
        qint64 rowsPending = 0; // committed locally, not yet answered 200
        qint64 oldestPendingAgeMs = 0; // since the oldest of them arrived; 0: none
        qint64 lastShippedAtMs = 0; // ms since the epoch; 0: nothing since the start
        QString lastError; // of the last failed attempt, empty once one succeeds
    };
    // Asked at every request, from the listeners' threads; empty: no warehouse.
    using WarehouseSource = std::function<Warehouse()>;

    // The JSON object. The ingest port is open to every client: there the
    // warehouse's error is a flag, its text (which names hosts) only where a
    // token or loopback guards the answer.
    static QByteArray json(const QString &store, const WarehouseSource &warehouse,
                           bool withErrorText);
};

#endif // QRASERVICESTATUS_H
