/*
 * Builds one compact JSON object from the store's location string and the warehouse source it is
 * handed, keeping nothing between calls. The "store" and "warehouse" keys are in each answer, as
 * null where there is nothing to tell, so a reader need not test for them.
 */
#include "qraservicestatus.h"

#include "qrastore.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

QByteArray QraServiceStatus::json(const QString &store, const WarehouseSource &warehouse,
                                  bool withErrorText)
{
    QJsonObject status;
    status.insert(QLatin1String("version"), QStringLiteral(QRA_VERSION));
    // An empty location is settled without constructing a QraStore; a location whose engine comes
    // out as None is reported as null as well.
    switch (store.isEmpty() ? QraStore::Engine::None : QraStore(store).engine()) {
    case QraStore::Engine::Sqlite:
        status.insert(QLatin1String("store"), QStringLiteral("sqlite"));
        break;
    case QraStore::Engine::Postgresql:
        status.insert(QLatin1String("store"), QStringLiteral("postgresql"));
        break;
    case QraStore::Engine::None:
        status.insert(QLatin1String("store"), QJsonValue::Null);
        break;
    }
    if (!warehouse) {
        status.insert(QLatin1String("warehouse"), QJsonValue::Null);
    } else {
        // Asked once per answer, so the figures below all come from the same snapshot.
        const Warehouse lag = warehouse();
        QJsonObject object;
        // Doubles hold integers exactly up to 2^53: far beyond these.
        object.insert(QLatin1String("rowsPending"), double(lag.rowsPending));
        object.insert(QLatin1String("oldestPendingAgeMs"), double(lag.oldestPendingAgeMs));
        // Null instead of 0, which a reader would otherwise show as a date in 1970.
        object.insert(QLatin1String("lastShippedAt"),
                      lag.lastShippedAtMs > 0 ? QJsonValue(double(lag.lastShippedAtMs))
                                              : QJsonValue(QJsonValue::Null));
        // Present whatever withErrorText says, so a client that may not see the text still learns
        // that shipping fails.
        object.insert(QLatin1String("failing"), !lag.lastError.isEmpty());
        if (withErrorText)
            object.insert(QLatin1String("lastError"),
                          lag.lastError.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                  : QJsonValue(lag.lastError));
        status.insert(QLatin1String("warehouse"), object);
    }
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}
