// The collector's store: big-data documents and analytics hits kept in SQLite
// (one machine) or PostgreSQL (several receiving services, one database),
// through Qt SQL. One class names the store and hands out connections of its
// engine; the schema is created and migrated through it, so the service that
// writes and the tools that read always agree on the tables.
//
// Tables (times are milliseconds since the Unix epoch, UTC):
//   schema_version(version)            one row
//   documents(id, idempotency_key UNIQUE, received_ms, first_attempt_ms,
//             product, product_version, category, action, event_type,
//             labels /* JSON array */, pid, is_new, is_login, is_vip, entry,
//             brand, model, cross_end_id, key_point, core_func_name,
//             func_step, email, phone, source_type, raw,
//             installation_id, run_id /* the Installation-Id and Run-Id
//             headers, keyed hashes under a pseudonymiser; NULL without */)
//   ga4_hits(id, received_ms, tid, params /* JSON object */, raw)
//   ua_hits(id, received_ms, tid, params /* JSON object */, raw)
#ifndef QRASTORE_H
#define QRASTORE_H

#include <QtCore/QString>
#include <QtSql/QSqlDatabase>

#include <memory>

class QraStorePrivate;
struct sqlite3;

class QraStore
{
public:
    enum class Engine { None, Sqlite, Postgresql };

    // The current schema version that prepareSchema() leaves behind.
    static constexpr int SchemaVersion = 6;

    QraStore();
    // "sqlite:PATH", or
    // "postgresql://[user[:password]@][host][:port]/database[?key=value&...]"
    // where the keys are libpq's (host=/socket/folder, password, sslmode,
    // connect_timeout, ...). Check isValid().
    explicit QraStore(const QString &location);
    QraStore(const QraStore &other);
    QraStore &operator=(const QraStore &other);
    ~QraStore();

    bool isValid() const;
    Engine engine() const;
    QString errorString() const; // why the location is not valid
    QString displayName() const; // the location without its password

    // A new connection of the store's engine, already opened (check
    // isOpen() and lastError()), usable in the calling thread only. Qt names
    // connections per process: give each one a name of its own and call
    // QSqlDatabase::removeDatabase(name) once every copy of it is gone.
    QSqlDatabase open(const QString &connectionName) const;

    // Creates the tables, or migrates those of an older version, in one
    // transaction; several services starting at once on one PostgreSQL
    // database are serialised. False with a reason on failure, or when the
    // database's schema is newer than this build knows.
    static bool prepareSchema(QSqlDatabase &db, QString *error);
    // The schema_version row, 0 when there is none, -1 on error.
    static int storedSchemaVersion(QSqlDatabase &db);
    // PostgreSQL: the same connection's parameters as libpq's
    // "keyword='value' ..." text, for a writer that speaks libpq itself;
    // empty for any other engine.
    QByteArray postgresqlConnectionInfo() const;
    // The engine's own handle of an open connection of Qt's SQLite driver
    // (Qt's documented way to it); null for any other.
    static sqlite3 *sqliteHandle(const QSqlDatabase &db);

private:
    std::shared_ptr<const QraStorePrivate> d;
};

#endif // QRASTORE_H
