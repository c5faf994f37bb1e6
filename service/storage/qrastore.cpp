/*
 * Turns a store location into connection settings, opens Qt SQL connections from them and brings
 * the database's schema up to date. The constructor does the parsing and leaves either an engine
 * or an error in QraStorePrivate, which copies of a QraStore share and nothing here changes
 * afterwards. open() builds a connection from those settings; prepareSchema() then works on that
 * connection alone, telling the engine by its driver. Tables and indexes are described twice, as
 * the current DDL and as steps between versions, and both must lead to the same schema.
 */
#include "qrastore.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QVariant>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <fcntl.h>
#include <unistd.h>

class QraStorePrivate
{
public:
    // None marks an invalid store. A failed parse may leave other fields filled in, so they count
    // only when the engine is set.
    QraStore::Engine engine = QraStore::Engine::None;
    QString error;
    QString displayName;
    QString path; // SQLite
    QString host;
    // -1 means not given, which leaves the choice to the driver.
    int port = -1;
    QString user;
    QString password;
    QString database;
    QString options; // "key=value;key=value" as QPSQL wants them
};

namespace {

// Applied to parts already cut out, so that an encoded delimiter stays data: "p%40ss" becomes
// "p@ss" without splitting the user from the host there.
QString decode(const QString &text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// Cuts the location from the outside in: query, database, user and password, then host and port.
// The query's items come last and override those parts, so the port and the database name are
// checked only after them.
void parsePostgresql(QraStorePrivate *d, const QString &location, int schemeLength)
{
    auto fail = [d](const QString &why) {
        d->engine = QraStore::Engine::None;
        d->error = why;
    };
    d->engine = QraStore::Engine::Postgresql;
    QString rest = location.mid(schemeLength);
    QString query;
    // The query goes first, so that a '/' or '@' inside an option's value is not taken for a
    // delimiter.
    const int question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        query = rest.mid(question + 1);
        rest.truncate(question);
    }
    const int slash = rest.indexOf(QLatin1Char('/'));
    QString authority = slash >= 0 ? rest.left(slash) : rest;
    d->database = slash >= 0 ? decode(rest.mid(slash + 1)) : QString();
    // The last '@' ends the user part and the first ':' in it ends the name, so a password may
    // hold both unencoded: "u:p@s:s@db" gives user "u", password "p@s:s" and host "db".
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString userInfo = authority.left(at);
        authority = authority.mid(at + 1);
        const int colon = userInfo.indexOf(QLatin1Char(':'));
        d->user = decode(colon >= 0 ? userInfo.left(colon) : userInfo);
        if (colon >= 0)
            d->password = decode(userInfo.mid(colon + 1));
    }
    QString portText;
    // An IPv6 address needs brackets, as its colons would otherwise be read as the port's:
    // "[::1]:5433" gives host "::1" and port text "5433", while a bare "::1" leaves ":1" as the
    // port and is refused below.
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(QStringLiteral("unbalanced '[' in the host"));
        d->host = authority.mid(1, close - 1);
        if (authority.size() > close + 1) {
            if (authority.at(close + 1) != QLatin1Char(':'))
                return fail(QStringLiteral("junk after the host"));
            portText = authority.mid(close + 2);
        }
    } else {
        const int colon = authority.indexOf(QLatin1Char(':'));
        d->host = decode(colon >= 0 ? authority.left(colon) : authority);
        if (colon >= 0)
            portText = authority.mid(colon + 1);
    }
    QStringList options;
    bool timeoutGiven = false;
    const auto items = QUrlQuery(query).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        const QString &key = item.first;
        const QString &value = item.second;
        if (key == QLatin1String("host")) {
            d->host = value;
        } else if (key == QLatin1String("port")) {
            portText = value;
        } else if (key == QLatin1String("user")) {
            d->user = value;
        } else if (key == QLatin1String("password")) {
            d->password = value;
        } else if (key == QLatin1String("dbname")) {
            d->database = value;
        } else {
            // QPSQL joins the options with spaces and does not quote them.
            static const QString unsafe = QStringLiteral(" ;'\\\t\r\n");
            // Refusing these characters also keeps d->options splittable at ';' in
            // postgresqlConnectionInfo(). "application_name=my app" fails for its space, which
            // would start another option.
            bool plain = !key.isEmpty();
            for (const QChar c : QString(key + value))
                plain = plain && !unsafe.contains(c);
            if (!plain)
                return fail(QStringLiteral("the option \"%1\" cannot be passed on").arg(key));
            timeoutGiven = timeoutGiven || key == QLatin1String("connect_timeout");
            options.append(key + QLatin1Char('=') + value);
        }
    }
    // A database that does not answer must turn into a 503, not a hang.
    if (!timeoutGiven)
        options.append(QStringLiteral("connect_timeout=5"));
    d->options = options.join(QLatin1Char(';'));
    // An empty text, as after "db:", counts as no port. "70000" is a number but fails the range.
    if (!portText.isEmpty()) {
        bool ok = false;
        d->port = portText.toInt(&ok);
        if (!ok || d->port <= 0 || d->port > 65535)
            return fail(
                QStringLiteral("the port \"%1\" is not a number from 1 to 65535").arg(portText));
    }
    if (d->database.isEmpty())
        return fail(QStringLiteral("no database name after the host"));
    // Leaves the password out, so this is the form for messages.
    d->displayName = QStringLiteral("postgresql://")
        + (d->user.isEmpty() ? QString() : d->user + QLatin1Char('@')) + d->host
        + (d->port > 0 ? QLatin1Char(':') + QString::number(d->port) : QString()) + QLatin1Char('/')
        + d->database;
}

// What the dashboard's queries read, so that they need not visit the rows:
// installations, runs, accounts and the listed keys per product and day
// (and per day across products, below), the launch kinds of each run, and
// the core functions' pairs. The first one also serves everything
// (product, first_attempt_ms) did.
const QString dashboardColumns = QStringLiteral(
    " installation_id, pid, run_id, is_new, product_version, brand, model, category, action,"
    " event_type)");
// Used both for new stores and by migration(), which picks entries by position. An edited
// definition needs a new version whose step drops the old index first: IF NOT EXISTS looks at the
// name alone and would keep the old columns. The array must stay below dashboardColumns, as
// objects at this level are initialised in the order they are defined.
const QString dashboardIndexes[] = {
    QStringLiteral("CREATE INDEX IF NOT EXISTS documents_product_first_attempt_installations"
                   " ON documents (product, first_attempt_ms,")
        + dashboardColumns,
    QStringLiteral("CREATE INDEX IF NOT EXISTS documents_launch_runs"
                   " ON documents (first_attempt_ms, entry, product, run_id)"
                   " WHERE entry IS NOT NULL"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS documents_core_function_marks"
                   " ON documents (first_attempt_ms, product, installation_id, pid,"
                   " core_func_name, action, product_version)"
                   " WHERE event_type = 'CoreFuncEvent'"),
};

// The dashboard's tail of one product, the newest first, without sorting
// the product's documents.
const QString latestIndex = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS documents_product_latest ON documents (product, id)");

// Every document's time, with what the dashboard reads of it across products.
const QString firstAttemptIndex
    = QStringLiteral("CREATE INDEX IF NOT EXISTS documents_first_attempt ON documents"
                     " (first_attempt_ms, product,")
    + dashboardColumns;

// The indexes of version 3, which the ones above replace.
const QString version3Indexes[] = {
    QStringLiteral("documents_product_first_attempt_users"),
    QStringLiteral("documents_launches"),
    QStringLiteral("documents_core_functions"),
};

// The DDL of the current version. The id column is the only difference
// between the engines.
QStringList currentTables(QraStore::Engine engine)
{
    // Both forms let the database number the rows itself, so an insert can leave the id out.
    const QString id = engine == QraStore::Engine::Postgresql
        ? QStringLiteral("id BIGSERIAL PRIMARY KEY")
        : QStringLiteral("id INTEGER PRIMARY KEY");
    // Each table comes before its indexes. Every statement has IF NOT EXISTS because
    // prepareSchema() also runs this list on a store it has just migrated, where most of it
    // exists.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS documents (") + id
            + QStringLiteral(", idempotency_key TEXT UNIQUE,"
                             " received_ms BIGINT NOT NULL, first_attempt_ms BIGINT NOT NULL,"
                             " product TEXT, product_version TEXT, category TEXT, action TEXT,"
                             " event_type TEXT, labels TEXT, pid TEXT, is_new SMALLINT,"
                             " is_login SMALLINT, is_vip SMALLINT, entry TEXT, brand TEXT,"
                             " model TEXT, cross_end_id TEXT, key_point TEXT,"
                             " core_func_name TEXT, func_step INTEGER, email TEXT, phone TEXT,"
                             " source_type TEXT, raw TEXT NOT NULL, installation_id TEXT,"
                             " run_id TEXT)"),
        firstAttemptIndex,
        dashboardIndexes[0],
        dashboardIndexes[1],
        dashboardIndexes[2],
        latestIndex,
        QStringLiteral("CREATE TABLE IF NOT EXISTS ga4_hits (") + id
            + QStringLiteral(", received_ms BIGINT NOT NULL, tid TEXT, params TEXT NOT NULL,"
                             " raw TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS ga4_hits_received ON ga4_hits (received_ms)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS ua_hits (") + id
            + QStringLiteral(", received_ms BIGINT NOT NULL, tid TEXT, params TEXT NOT NULL,"
                             " raw TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS ua_hits_received ON ua_hits (received_ms)"),
    };
}

// Steps from version N to N + 1, in order; migrations[0] leads from 1 to 2.
// Version 1 dated documents by their arrival only.
QStringList migration(int fromVersion)
{
    switch (fromVersion) {
    // A NOT NULL column can join a table with rows only with a default. The 0 is a placeholder
    // that the UPDATE replaces at once by the arrival time.
    case 1:
        return {
            QStringLiteral("ALTER TABLE documents ADD COLUMN first_attempt_ms BIGINT NOT NULL"
                           " DEFAULT 0"),
            QStringLiteral("UPDATE documents SET first_attempt_ms = received_ms"),
            QStringLiteral("DROP INDEX IF EXISTS documents_product_received"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS documents_product_first_attempt"
                           " ON documents (product, first_attempt_ms)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS documents_first_attempt"
                           " ON documents (first_attempt_ms)"),
        };
    case 2:
        // Version 2 had none of the dashboard's indexes; the step from 3
        // makes them.
        return {
            QStringLiteral("DROP INDEX IF EXISTS documents_product_first_attempt"),
        };
    case 3: {
        // Version 3 knew neither the installation nor the run of a document;
        // its rows keep NULL there and count as before (by pid, one run each).
        QStringList steps {
            QStringLiteral("ALTER TABLE documents ADD COLUMN installation_id TEXT"),
            QStringLiteral("ALTER TABLE documents ADD COLUMN run_id TEXT"),
        };
        // IF EXISTS matters here: a store that comes up from version 2 never had these indexes.
        for (const QString &name : version3Indexes)
            steps << QStringLiteral("DROP INDEX IF EXISTS ") + name;
        // Only after the two columns are added, since the first index names installation_id and
        // run_id.
        for (const QString &index : dashboardIndexes)
            steps << index;
        return steps;
    }
    case 4:
        return {latestIndex};
    // Both indexes keep their names but gain columns, so they have to be dropped before they are
    // created again. This also replaces the narrow documents_first_attempt that step 1 makes.
    case 5:
        // Version 5's indexes of times held the installations alone.
        return {
            QStringLiteral("DROP INDEX IF EXISTS documents_first_attempt"),
            QStringLiteral("DROP INDEX IF EXISTS documents_product_first_attempt_installations"),
            firstAttemptIndex,
            dashboardIndexes[0],
        };
    // A version without a case has no steps. That is enough where the next version only adds a
    // table or index, which prepareSchema() creates from currentTables().
    default:
        return {};
    }
}

// The message starts with the first 60 characters of the statement, enough to tell which one
// failed without printing a whole CREATE TABLE. error may be null.
bool exec(QSqlDatabase &db, const QString &statement, QString *error)
{
    QSqlQuery query(db);
    if (query.exec(statement))
        return true;
    if (error)
        *error = statement.left(60) + QStringLiteral(": ") + query.lastError().text();
    return false;
}

// A new store file made for its owner alone: it holds e-mail addresses and
// phone numbers, and SQLite gives its -wal and -shm files the database's
// mode. One that exists keeps the mode it was given.
void createPrivately(const QString &path)
{
    if (path == QLatin1String(":memory:"))
        return;
    // O_EXCL makes this fail on a file that exists, which leaves it untouched. Other failures are
    // not reported here; they show when SQLite opens the path. SQLite takes the empty file for a
    // new database.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0)
        ::close(fd);
}

// Anything but QPSQL counts as SQLite, which holds for connections from open(), as it uses just
// these two drivers.
QraStore::Engine engineOf(const QSqlDatabase &db)
{
    return db.driverName() == QLatin1String("QPSQL") ? QraStore::Engine::Postgresql
                                                     : QraStore::Engine::Sqlite;
}

} // namespace

// Gives an invalid store with an empty error. d is set even so, which is why the accessors need no
// null check.
QraStore::QraStore()
    : d(std::make_shared<QraStorePrivate>())
{ }

QraStore::QraStore(const QString &location)
{
    auto data = std::make_shared<QraStorePrivate>();
    static const QString sqlite = QStringLiteral("sqlite:");
    if (location.startsWith(sqlite)) {
        data->engine = Engine::Sqlite;
        // The path is taken as written, without percent-decoding: "sqlite:/var/lib/a%20b.db" names
        // a file with "%20" in it.
        data->path = location.mid(sqlite.size());
        data->displayName = location;
        if (data->path.isEmpty()) {
            data->engine = Engine::None;
            data->error = QStringLiteral("no file name after \"sqlite:\"");
        }
    } else if (location.startsWith(QLatin1String("postgresql://"))) {
        parsePostgresql(data.get(), location, 13);
    } else if (location.startsWith(QLatin1String("postgres://"))) {
        parsePostgresql(data.get(), location, 11);
    } else {
        data->error = QStringLiteral("a store is \"sqlite:PATH\" or \"postgresql://...\"");
    }
    d = std::move(data);
}

// A copy shares the settings with its source instead of duplicating them.
QraStore::QraStore(const QraStore &other) = default;
QraStore &QraStore::operator=(const QraStore &other) = default;
QraStore::~QraStore() = default;

bool QraStore::isValid() const
{
    return d->engine != Engine::None;
}

QraStore::Engine QraStore::engine() const
{
    return d->engine;
}

QString QraStore::errorString() const
{
    return d->error;
}

QString QraStore::displayName() const
{
    return d->displayName;
}

// Returns the connection even when opening failed, so the caller has to check isOpen() and
// lastError(). On an invalid store it adds an SQLite connection but never opens it. Qt replaces an
// existing connection of the same name, so names must be distinct among those in use.
QSqlDatabase QraStore::open(const QString &connectionName) const
{
    const QString driver
        = d->engine == Engine::Postgresql ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, connectionName);
    if (!db.isValid())
        return db; // lastError() names the missing driver
    if (d->engine == Engine::Sqlite) {
        // Has to precede db.open(), which would otherwise create the file with the default mode.
        createPrivately(d->path);
        db.setDatabaseName(d->path);
        // Writers queue behind each other instead of failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            // Write-ahead logging lets readers run beside the writer; FULL
            // makes every commit durable before it is acknowledged. (The
            // service's writer syncs the log itself, behind its commits.)
            QString ignored;
            // Failures are ignored because the connection works without these settings;
            // ":memory:", for one, cannot use WAL. WAL mode is kept in the file, but synchronous
            // belongs to the connection and must be set on every open.
            exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), &ignored);
            exec(db, QStringLiteral("PRAGMA synchronous=FULL"), &ignored);
        }
    } else if (d->engine == Engine::Postgresql) {
        db.setHostName(d->host);
        if (d->port > 0)
            db.setPort(d->port);
        db.setUserName(d->user);
        db.setPassword(d->password);
        db.setDatabaseName(d->database);
        db.setConnectOptions(d->options);
        db.open();
    }
    return db;
}

// Builds libpq's key='value' string from the same settings open() uses, or an empty one for
// another engine. It contains the password in plain text, so use displayName() for messages.
QByteArray QraStore::postgresqlConnectionInfo() const
{
    if (d->engine != Engine::Postgresql)
        return QByteArray();
    QByteArray info;
    const auto add = [&info](const QString &key, const QString &value) {
        // Empty settings are left out, so that libpq applies its own defaults.
        if (value.isEmpty())
            return;
        QByteArray quoted = value.toUtf8();
        // Backslashes are doubled before quotes are escaped; the other way round, the backslashes
        // added for quotes would be doubled too. The value a'b\c becomes a\'b\\c.
        quoted.replace('\\', "\\\\").replace('\'', "\\'");
        info += (info.isEmpty() ? "" : " ") + key.toUtf8() + "='" + quoted + '\'';
    };
    add(QStringLiteral("host"), d->host);
    add(QStringLiteral("port"), d->port > 0 ? QString::number(d->port) : QString());
    add(QStringLiteral("user"), d->user);
    add(QStringLiteral("password"), d->password);
    add(QStringLiteral("dbname"), d->database);
    const QStringList options = d->options.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &option : options) {
        // Split at the first '=', so a value may contain more of them: "sslmode=require" becomes
        // sslmode='require'.
        const int eq = option.indexOf(QLatin1Char('='));
        add(option.left(eq), option.mid(eq + 1));
    }
    return info;
}

// The pointer still belongs to Qt's driver: it must not be closed by the caller and is good only
// while the connection stays open.
sqlite3 *QraStore::sqliteHandle(const QSqlDatabase &db)
{
    if (!db.isOpen() || db.driverName() != QLatin1String("QSQLITE"))
        return nullptr;
    const QVariant handle = db.driver()->handle();
    // The type name is compared before the cast below, which itself checks nothing.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    // The variant stores the pointer as its value, so constData() is the address of a pointer and
    // needs one dereference.
    return *static_cast<sqlite3 *const *>(handle.constData());
}

// Three outcomes that prepareSchema() tells apart: -1 when the query fails, as it does when the
// table does not exist yet, 0 when the table has no row, and otherwise the stored version.
int QraStore::storedSchemaVersion(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT version FROM schema_version")))
        return -1;
    return query.next() ? query.value(0).toInt() : 0;
}

// Creates or upgrades the schema in a single transaction, so that a failure at any statement
// leaves the store as it was. Returns true at once when the version already matches; error may be
// null.
bool QraStore::prepareSchema(QSqlDatabase &db, QString *error)
{
    const Engine engine = engineOf(db);
    // The common case, without taking any lock: the schema is current.
    if (storedSchemaVersion(db) == SchemaVersion)
        return true;
    QString why;
    auto fail = [&](const QString &reason) {
        // Its result is ignored: when BEGIN itself failed there is nothing to roll back.
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        if (error)
            *error = reason;
        return false;
    };
    // SQLite takes the write lock at once, PostgreSQL a lock of our own:
    // two services creating the tables together would otherwise collide.
    if (engine == Engine::Sqlite) {
        if (!exec(db, QStringLiteral("BEGIN IMMEDIATE"), &why))
            return fail(why);
    } else if (!exec(db, QStringLiteral("BEGIN"), &why)
               || !exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(7435106)"), &why)) {
        // The advisory lock lasts until the transaction ends, so COMMIT and ROLLBACK both release
        // it.
        return fail(why);
    }
    // Comes before the version is read, because on PostgreSQL a SELECT from a missing table would
    // abort the whole transaction.
    if (!exec(
            db,
            QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"),
            &why))
        return fail(why);
    // Read again under the lock: another service may have finished the work since the first look.
    // The version is then current, neither branch below runs and only the COMMIT is left.
    int version = storedSchemaVersion(db);
    if (version < 0)
        return fail(QStringLiteral("cannot read schema_version: ") + db.lastError().text());
    // There are no steps downwards, so a newer store is refused rather than written to with the
    // wrong idea of its columns.
    if (version > SchemaVersion) {
        return fail(QStringLiteral("the store has schema version %1, newer than this "
                                   "collector's %2")
                        .arg(version)
                        .arg(SchemaVersion));
    }
    // No version row means a new store: it gets the current tables directly and skips the
    // migrations.
    if (version == 0) {
        for (const QString &statement : currentTables(engine)) {
            if (!exec(db, statement, &why))
                return fail(why);
        }
        if (!exec(db,
                  QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)")
                      .arg(SchemaVersion),
                  &why))
            return fail(why);
    } else if (version < SchemaVersion) {
        // A store at version 3 runs migration(3), then migration(4), and so on until SchemaVersion
        // is reached.
        for (; version < SchemaVersion; ++version) {
            for (const QString &statement : migration(version)) {
                if (!exec(db, statement, &why))
                    return fail(why);
            }
        }
        // Tables that a later version added come into being here.
        for (const QString &statement : currentTables(engine)) {
            if (!exec(db, statement, &why))
                return fail(why);
        }
        if (!exec(db, QStringLiteral("UPDATE schema_version SET version = %1").arg(SchemaVersion),
                  &why))
            return fail(why);
    }
    // The new tables and the version number become visible together, so no other service sees one
    // without the other.
    if (!exec(db, QStringLiteral("COMMIT"), &why))
        return fail(why);
    return true;
}
