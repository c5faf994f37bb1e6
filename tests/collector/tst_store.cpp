#include "faultproxy.h"
#include "pgcluster.h"
#include "qracollector.h"
#include "qrasqliteinserter.h"
#include "qrastore.h"
#include "qrastorerow.h"
#include "qrastorewriter.h"
#include "testclient.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

#include <limits>
#include <mutex>

#include <libpq-fe.h>

#include <sys/stat.h>

namespace {

constexpr qint64 DayMs = 24 * 3600 * 1000;

QByteArray document(const QByteArray &product, const QByteArray &extra = {})
{
    return R"({"is_new":1,"brand":"Acme","model":"X1","product":")" + product
        + R"(","product_version":"2.1","pid":"pid-1","is_vip":0,"is_login":1,)"
          R"("source_type":"product","cross_end_id":"t-1",)"
        + extra
        + R"("actions":{"event_type":"click","event_category":"Menu","event_action":"open",)"
          R"("key_point":null,"core_func_name":"convert","func_step":2,)"
          R"("event_label2":"a4","event_label1":"pdf"}})";
}

QByteArray postDocument(const QByteArray &body, const QByteArray &headers = {})
{
    return post("/v1/events", "application/json", body, headers);
}

// Brings its own line end, so several headers can be joined by plain concatenation.
QByteArray keyHeader(const QByteArray &key)
{
    return "Idempotency-Key: " + key + "\r\n";
}

// Being in UTC, the text ends with Z: 1000 becomes 1970-01-01T00:00:01.000Z.
QString rfc3339(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

class TestStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void schema_data();
    void schema();
    void rows_data();
    void rows();
    void acknowledgedOnlyAfterCommit_data() { engines(); }
    void acknowledgedOnlyAfterCommit();
    void duplicatesStoredOnce_data() { engines(); }
    void duplicatesStoredOnce();
    void batchOutcomes_data();
    void batchOutcomes();
    void twoServicesShareOneDatabase_data() { engines(); }
    void twoServicesShareOneDatabase();
    void databaseAwayThenBack_data() { engines(); }
    void databaseAwayThenBack();
    void batchBehindAKeyHoldsUpNoOther_data();
    void batchBehindAKeyHoldsUpNoOther();
    void connectionLostMidBatch();
    void pipelinedAnswersInOrder_data() { engines(); }
    void pipelinedAnswersInOrder();
    void retention_data() { engines(); }
    void retention();
    void pseudonymise_data() { engines(); }
    void pseudonymise();
    void postgresqlConnectionInfo_data();
    void postgresqlConnectionInfo();
    void sqliteBindsAsQtDoes_data();
    void sqliteBindsAsQtDoes();
    void arrayElementsMadeAhead_data();
    void arrayElementsMadeAhead();
    void sqliteInsertRefused();
    void sqliteFilesOwnerOnly();
    void faultsAndDelaysWithAStore();
    void program();

private:
    void engines();
    // A new empty store for the current row's engine; skips when it has none.
    QString newStore();
    std::unique_ptr<QraCollector> startCollector(QraCollector::Options options);
    QVariant value(const QString &sql);
    bool exec(const QStringList &statements);
    // Holds the store's write lock (SQLite) or the documents table (PostgreSQL)
    // until release().
    bool holdLock();
    void release();
    int send(QraCollector *collector, const QList<QByteArray> &requests);
    int send(quint16 port, const QList<QByteArray> &requests);

    PgCluster m_cluster;
    // Set once for the whole run. While false, the PostgreSQL rows are skipped with
    // m_noClusterReason as the explanation.
    bool m_haveCluster = false;
    QString m_noClusterReason;
    // Holds the SQLite file and, in one test, the secret file. Resetting it deletes them from
    // disk.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_location;
    // Numbers the PostgreSQL databases (store1, store2 and so on). It is never reset, so a row
    // cannot meet the tables of an earlier one on the shared cluster.
    int m_databases = 0;
    // Filled by the connection made in startCollector() and emptied after each row. Records sent
    // from other threads arrive through the event loop, so they can lag behind the answers.
    QList<QJsonObject> m_records;
    // True while the connection "test-lock" has a transaction open; it makes release() harmless
    // when there is nothing to let go.
    bool m_holding = false;
};

// The two engines are treated differently: without Qt's SQLite driver the whole run fails, while
// without a PostgreSQL cluster just its rows are skipped.
void TestStore::initTestCase()
{
    QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")),
             "Qt's QSQLITE driver is missing (Debian: libqt5sql5-sqlite)");
    m_haveCluster = m_cluster.setUp(&m_noClusterReason);
    if (!m_haveCluster)
        qWarning("PostgreSQL cases skipped: %s", qPrintable(m_noClusterReason));
}

// Runs after each row, failed ones included. A check that fails in the middle of a test returns at
// once and may leave the lock held or PostgreSQL stopped. The lock goes first, because its
// connection has the database file open in the directory that is deleted next.
void TestStore::cleanup()
{
    release();
    m_records.clear();
    m_dir.reset();
    if (m_haveCluster && !m_cluster.isRunning()) {
        QString why;
        QVERIFY2(m_cluster.start(&why), qPrintable(why));
    }
}

// Table for the tests that differ by engine alone; their data methods just call this. newStore()
// fetches the column by this name, so a test with a table of its own must have an "engine" column
// too.
void TestStore::engines()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// An empty result stands for two cases, no cluster or a database that could not be created.
// NEW_STORE() tells them apart by m_haveCluster, to skip in the first case and fail in the second.
QString TestStore::newStore()
{
    QFETCH(QString, engine);
    // Made for PostgreSQL rows as well, since the pseudonymising test puts its secret file here
    // whatever the engine.
    m_dir = std::make_unique<QTemporaryDir>();
    if (engine == QLatin1String("sqlite")) {
        m_location = QStringLiteral("sqlite:") + m_dir->filePath(QStringLiteral("store.db"));
        return m_location;
    }
    if (!m_haveCluster)
        return QString();
    const QString name = QStringLiteral("store%1").arg(++m_databases);
    QString why;
    if (!m_cluster.createDatabase(name, &why)) {
        qWarning("%s", qPrintable(why));
        return QString();
    }
    m_location = m_cluster.location(name);
    return m_location;
}

// Has to be a macro: QSKIP and QFAIL return from the function they stand in, and that must be the
// test itself. For the same reason it fits just in functions that return nothing. The loop that
// runs once makes it a single statement, ended by the caller's semicolon.
#define NEW_STORE()                                                                                \
    do {                                                                                           \
        if (newStore().isEmpty()) {                                                                \
            if (!m_haveCluster)                                                                    \
                QSKIP(qPrintable(QStringLiteral("no PostgreSQL: ") + m_noClusterReason));          \
            QFAIL("cannot make a database");                                                       \
        }                                                                                          \
    } while (false)

// Uses the current store unless the options name another. Port 0 lets the system pick a free one,
// which clients then read from port().
std::unique_ptr<QraCollector> TestStore::startCollector(QraCollector::Options options)
{
    if (options.store.isEmpty())
        options.store = m_location;
    auto collector = std::make_unique<QraCollector>(options);
    // Connected before the service listens, so no record can be missed. With this object as the
    // context, a record sent from another thread is queued and the lambda runs in the test's
    // thread, so m_records needs no lock.
    connect(collector.get(), &QraCollector::requestRecorded, this,
            [this](const QJsonObject &record) { m_records.append(record); });
    if (!collector->listen(0)) {
        qWarning("%s", qPrintable(collector->errorString()));
        return nullptr;
    }
    return collector;
}

// Reads the first column of the first row over a connection of its own, so it sees what is
// committed and nothing of a transaction still open elsewhere. On an error or an empty result it
// logs a warning and returns an invalid QVariant, which toInt() reads as 0 and toString() as an
// empty text.
QVariant TestStore::value(const QString &sql)
{
    QVariant result;
    {
        // The inner block ends the life of the query and the database handle before the connection
        // is removed. Qt warns about a connection that is removed while still in use, and queries
        // on it stop working.
        QSqlDatabase db = QraStore(m_location).open(QStringLiteral("test-reader"));
        QSqlQuery query(db);
        if (query.exec(sql) && query.next())
            result = query.value(0);
        else
            qWarning("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-reader"));
    return result;
}

// Stops at the first statement that fails and reports false. There is no transaction around the
// list, so what ran before the failure stays. An empty list succeeds.
bool TestStore::exec(const QStringList &statements)
{
    bool ok = true;
    {
        QSqlDatabase db = QraStore(m_location).open(QStringLiteral("test-writer"));
        for (const QString &statement : statements) {
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
                ok = false;
                break;
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-writer"));
    return ok;
}

// The handle goes out of scope here, but Qt keeps the connection under its name, and with it the
// open transaction, until release() removes it. Plain reads go on working beside either lock. The
// tables must exist already, as PostgreSQL cannot lock one that does not.
bool TestStore::holdLock()
{
    QSqlDatabase db = QraStore(m_location).open(QStringLiteral("test-lock"));
    QSqlQuery query(db);
    const bool sqlite = QraStore(m_location).engine() == QraStore::Engine::Sqlite;
    // BEGIN alone takes no lock in either engine. SQLite gets its write lock from IMMEDIATE in the
    // same statement, while PostgreSQL needs a second one; both of its statements have to succeed
    // for the lock to count as held.
    m_holding = sqlite ? query.exec(QStringLiteral("BEGIN IMMEDIATE"))
                       : query.exec(QStringLiteral("BEGIN"))
            && query.exec(QStringLiteral("LOCK TABLE documents IN EXCLUSIVE MODE"));
    if (!m_holding)
        qWarning("%s", qPrintable(query.lastError().text()));
    return m_holding;
}

void TestStore::release()
{
    if (!m_holding)
        return;
    {
        // The second argument asks for the connection as it is, without opening it again if it is
        // closed.
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("test-lock"), false);
        // The transaction changed nothing, so rolling back has the one effect of freeing the lock.
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-lock"));
    m_holding = false;
}

// Each request on a connection of its own, all at once; the count of 204s.
int TestStore::send(QraCollector *collector, const QList<QByteArray> &requests)
{
    return send(collector->port(), requests);
}

int TestStore::send(quint16 port, const QList<QByteArray> &requests)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (const QByteArray &request : requests) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(request);
    }
    auto answered = [&] {
        int n = 0;
        for (auto &client : clients)
            n += client->responseCount() > 0 || client->isClosed();
        return n;
    };
    QElapsedTimer timer;
    timer.start();
    while (answered() < int(clients.size()) && timer.elapsed() < 30000)
        QTest::qWait(5);
    int ok = 0;
    for (auto &client : clients)
        ok += client->outcome() == 204;
    return ok;
}

void TestStore::schema_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("before");
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const char *before :
             {"nothing", "version 1", "version 2", "version 3", "version 5", "version 99"}) {
            QTest::addRow("%s, %s", engine, before)
                << QString::fromLatin1(engine) << QString::fromLatin1(before);
        }
    }
}

void TestStore::schema()
{
    QFETCH(QString, engine);
    QFETCH(QString, before);
    NEW_STORE();
    const QString id = engine == QLatin1String("sqlite") ? QStringLiteral("INTEGER PRIMARY KEY")
                                                         : QStringLiteral("BIGSERIAL PRIMARY KEY");
    // The documents table of the earlier versions: the first had no time of
    // the first attempt, the fifth added the installation and the run.
    const QString firstAttempt = QStringLiteral(" first_attempt_ms BIGINT NOT NULL,");
    const auto documents = [&id](const QString &afterReceived, const QString &atEnd) {
        return QStringLiteral("CREATE TABLE documents (id %1, idempotency_key TEXT UNIQUE,"
                              " received_ms BIGINT NOT NULL,%2 product TEXT, product_version TEXT,"
                              " category TEXT, action TEXT, event_type TEXT, labels TEXT, pid TEXT,"
                              " is_new SMALLINT, is_login SMALLINT, is_vip SMALLINT, entry TEXT,"
                              " brand TEXT, model TEXT, cross_end_id TEXT, key_point TEXT,"
                              " core_func_name TEXT, func_step INTEGER, email TEXT, phone TEXT,"
                              " source_type TEXT, raw TEXT NOT NULL%3)")
            .arg(id, afterReceived, atEnd);
    };
    if (before == QLatin1String("version 1")) {
        // The first shape of the store: documents dated by arrival only.
        QVERIFY(exec({QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
                      QStringLiteral("INSERT INTO schema_version VALUES (1)"),
                      documents(QString(), QString()),
                      QStringLiteral("CREATE INDEX documents_product_received ON documents "
                                     "(product, received_ms)"),
                      QStringLiteral("INSERT INTO documents (idempotency_key, received_ms, "
                                     "product, raw) VALUES ('k-old', 1000, 'Old', '{}')")}));
    } else if (before == QLatin1String("version 2")) {
        // Before the dashboard's indexes.
        QVERIFY(exec({QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
                      QStringLiteral("INSERT INTO schema_version VALUES (2)"),
                      documents(firstAttempt, QString()),
                      QStringLiteral("CREATE INDEX documents_product_first_attempt ON documents "
                                     "(product, first_attempt_ms)"),
                      QStringLiteral("CREATE INDEX documents_first_attempt ON documents "
                                     "(first_attempt_ms)"),
                      QStringLiteral("INSERT INTO documents (idempotency_key, received_ms, "
                                     "first_attempt_ms, product, raw) VALUES ('k-old', 1000, "
                                     "1000, 'Old', '{}')")}));
    } else if (before == QLatin1String("version 3")) {
        // Before the installation and the run.
        QVERIFY(exec({QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
                      QStringLiteral("INSERT INTO schema_version VALUES (3)"),
                      documents(firstAttempt, QString()),
                      QStringLiteral("CREATE INDEX documents_first_attempt ON documents "
                                     "(first_attempt_ms)"),
                      QStringLiteral("CREATE INDEX documents_product_first_attempt_users ON "
                                     "documents (product, first_attempt_ms, pid, is_new)"),
                      QStringLiteral("CREATE INDEX documents_launches ON documents "
                                     "(first_attempt_ms, entry) WHERE entry IS NOT NULL"),
                      QStringLiteral("CREATE INDEX documents_core_functions ON documents "
                                     "(first_attempt_ms, product, pid, core_func_name, action) "
                                     "WHERE event_type = 'CoreFuncEvent'"),
                      QStringLiteral("INSERT INTO documents (idempotency_key, received_ms, "
                                     "first_attempt_ms, product, raw) VALUES ('k-old', 1000, "
                                     "1000, 'Old', '{\"product\":\"Old\"}')")}));
    } else if (before == QLatin1String("version 5")) {
        // Its indexes of times held the installations, not the listed keys.
        QVERIFY(
            exec({QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
                  QStringLiteral("INSERT INTO schema_version VALUES (5)"),
                  documents(firstAttempt, QStringLiteral(", installation_id TEXT, run_id TEXT")),
                  QStringLiteral("CREATE INDEX documents_first_attempt ON documents "
                                 "(first_attempt_ms)"),
                  QStringLiteral("CREATE INDEX documents_product_first_attempt_installations "
                                 "ON documents (product, first_attempt_ms, installation_id, "
                                 "pid, run_id, is_new)"),
                  QStringLiteral("INSERT INTO documents (idempotency_key, received_ms, "
                                 "first_attempt_ms, product, raw) VALUES ('k-old', 1000, "
                                 "1000, 'Old', '{\"product\":\"Old\"}')")}));
    } else if (before == QLatin1String("version 99")) {
        QVERIFY(exec({QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
                      QStringLiteral("INSERT INTO schema_version VALUES (99)")}));
    }

    QraCollector::Options options;
    options.store = m_location;
    QraCollector collector(options);
    if (before == QLatin1String("version 99")) {
        QVERIFY(!collector.listen(0));
        QVERIFY2(collector.errorString().contains(QLatin1String("newer")),
                 qPrintable(collector.errorString()));
        QCOMPARE(value(QStringLiteral("SELECT version FROM schema_version")).toInt(), 99);
        return;
    }
    QVERIFY2(collector.listen(0), qPrintable(collector.errorString()));
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM schema_version")).toInt(), 1);
    QCOMPARE(value(QStringLiteral("SELECT version FROM schema_version")).toInt(),
             QraStore::SchemaVersion);
    const bool older = before.startsWith(QLatin1String("version"));
    for (const char *table : {"documents", "ga4_hits", "ua_hits"})
        QCOMPARE(value(QStringLiteral("SELECT count(*) FROM ") + QLatin1String(table)).toInt(),
                 older && table[0] == 'd' ? 1 : 0);
    // The dashboard's indexes, whichever way the store came to this version;
    // the one they replace is gone.
    const QString indexCount = engine == QLatin1String("sqlite")
        ? QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '%1'")
        : QStringLiteral("SELECT count(*) FROM pg_indexes WHERE indexname = '%1'");
    const struct
    {
        const char *name;
        int count;
    } indexes[] = {{"documents_first_attempt", 1},
                   {"documents_product_first_attempt_installations", 1},
                   {"documents_launch_runs", 1},
                   {"documents_core_function_marks", 1},
                   {"documents_product_first_attempt_users", 0},
                   {"documents_launches", 0},
                   {"documents_core_functions", 0},
                   {"documents_product_first_attempt", 0},
                   {"documents_product_received", 0}};
    for (const auto &index : indexes)
        QVERIFY2(value(indexCount.arg(QLatin1String(index.name))).toInt() == index.count,
                 index.name);
    // Both indexes of times hold what the dashboard's top lists count.
    const QString holds = engine == QLatin1String("sqlite")
        ? QStringLiteral("SELECT count(*) FROM pragma_index_info('%1') WHERE name = 'category'")
        : QStringLiteral("SELECT count(*) FROM pg_indexes WHERE indexname = '%1'"
                         " AND indexdef LIKE '%category%'");
    for (const char *index :
         {"documents_first_attempt", "documents_product_first_attempt_installations"})
        QVERIFY2(value(holds.arg(QLatin1String(index))).toInt() == 1, index);
    if (older) {
        QCOMPARE(value(QStringLiteral("SELECT first_attempt_ms FROM documents WHERE "
                                      "idempotency_key = 'k-old'"))
                     .toLongLong(),
                 1000);
        // An old document knows neither, and keeps its bytes.
        QCOMPARE(value(QStringLiteral("SELECT coalesce(installation_id, 'none') || '|' || "
                                      "coalesce(run_id, 'none') FROM documents WHERE "
                                      "idempotency_key = 'k-old'"))
                     .toString(),
                 QStringLiteral("none|none"));
        if (before == QLatin1String("version 3"))
            QCOMPARE(value(QStringLiteral("SELECT raw FROM documents WHERE idempotency_key = "
                                          "'k-old'"))
                         .toString(),
                     QStringLiteral("{\"product\":\"Old\"}"));
    }
    // A migrated store takes documents like a new one.
    Client client(collector.port());
    client.send(postDocument(document("New"), keyHeader("k-new")));
    QTRY_COMPARE(client.responseCount(), 1);
    QCOMPARE(client.responses().first().status, 204);
    QCOMPARE(value(QStringLiteral("SELECT product FROM documents WHERE idempotency_key = 'k-new'"))
                 .toString(),
             QStringLiteral("New"));
}

void TestStore::rows_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("query"); // one row, its columns joined by '|'
    QTest::addColumn<QString>("expected");

    const QString documentColumns = QStringLiteral(
        "SELECT idempotency_key || '|' || product || '|' || product_version || '|' || category "
        "|| '|' || action || '|' || event_type || '|' || labels || '|' || pid || '|' || is_new "
        "|| '|' || is_login || '|' || is_vip || '|' || coalesce(entry, 'none') || '|' || brand "
        "|| '|' || model || '|' || cross_end_id || '|' || coalesce(key_point, 'none') || '|' || "
        "core_func_name || '|' || func_step || '|' || coalesce(email, 'none') || '|' || "
        "coalesce(phone, 'none') || '|' || source_type || '|' || (first_attempt_ms = "
        "received_ms) FROM documents");
    const qint64 firstAttempt = QDateTime::currentMSecsSinceEpoch() - 3 * DayMs;
    for (const char *engineName : {"sqlite", "postgresql"}) {
        const QString engine = QString::fromLatin1(engineName);
        const QString yes
            = engine == QLatin1String("sqlite") ? QStringLiteral("1") : QStringLiteral("true");
        auto row = [&](const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", engineName, name) << engine;
        };
        row("document columns")
            << postDocument(document("Writer", R"("entry":"install","email":"a@b.c","phone":"",)"),
                            keyHeader("k-1"))
            << 204 << documentColumns
            << QStringLiteral("k-1|Writer|2.1|Menu|open|click|[\"pdf\",\"a4\"]|pid-1|1|1|0|install|"
                              "Acme|X1|t-1|none|convert|2|a@b.c|none|product|")
                + yes;
        row("document dated by its first attempt")
            << postDocument(document("Writer"),
                            keyHeader("k-2") + "First-Attempt: " + rfc3339(firstAttempt).toLatin1()
                                + "\r\n")
            << 204 << QStringLiteral("SELECT first_attempt_ms FROM documents")
            << QString::number(firstAttempt);
        row("installation and run from their headers")
            << postDocument(document("Writer"),
                            "Installation-Id: 1234567890.1700000000\r\n"
                            "Run-Id: 5f0c6a52-2d1b-4e8e-9c1a-6b1f4d0e7a33\r\n")
            << 204 << QStringLiteral("SELECT installation_id || '|' || run_id FROM documents")
            << QStringLiteral("1234567890.1700000000|5f0c6a52-2d1b-4e8e-9c1a-6b1f4d0e7a33");
        // An id too long or not printable says nothing: counted as without.
        row("ids that say nothing are none")
            << postDocument(document("Writer"),
                            "Installation-Id: " + QByteArray(129, 'i') + "\r\nRun-Id: a b\r\n")
            << 204
            << QStringLiteral("SELECT coalesce(installation_id, 'none') || '|' || "
                              "coalesce(run_id, 'none') FROM documents")
            << QStringLiteral("none|none");
        row("first attempt in the future is the arrival")
            << postDocument(document("Writer"), "First-Attempt: 2999-01-01T00:00:00.000Z\r\n")
            << 204 << QStringLiteral("SELECT first_attempt_ms = received_ms FROM documents") << yes;
        // Values the columns cannot hold must not make the engine refuse the batch.
        row("flags and step out of range, NUL in a text")
            << postDocument(R"({"product":"a\u0000b","is_new":70000,"is_vip":1.5,"is_login":true,)"
                            R"("actions":{"func_step":1e12,"event_label1":"x\u0000"}})")
            << 204
            << QStringLiteral("SELECT coalesce(is_new, -1) || '|' || coalesce(is_vip, -1) || '|' "
                              "|| is_login || '|' || coalesce(func_step, -1) || '|' || "
                              "length(product) FROM documents")
            << QStringLiteral("-1|-1|1|-1|3");
        // PostgreSQL takes a batch's values as one array text a column.
        {
            const QByteArray body
                = R"({"product":"a\"b\\c{d},e","product_version":"NULL","pid":"",)"
                  R"("actions":{"event_category":"line\nbreak","event_action":"\u6f22 \ud83d\ude00",)"
                  R"("event_type":"\\\"{}"}})";
            row("texts with quotes, backslashes, braces and commas")
                << postDocument(body) << 204
                << QStringLiteral(
                       "SELECT product || '|' || product_version || '|' || pid || '|' || "
                       "category || '|' || action || '|' || event_type || '|' || raw "
                       "FROM documents")
                << QStringLiteral("a\"b\\c{d},e|NULL||line\nbreak|\u6f22 \U0001F600|\\\"{}|")
                    + QString::fromUtf8(body);
        }
        row("first attempt older than a client keeps a document is a week before arrival")
            << postDocument(document("Writer"), "First-Attempt: 1970-01-01T00:00:00.000Z\r\n")
            << 204 << QStringLiteral("SELECT received_ms - first_attempt_ms FROM documents")
            << QString::number(7 * DayMs);
        // Both engines hold UTF-8 that any reader takes: U+FFFD for what
        // UTF-8 cannot say, as in the pair's low half alone.
        row("lone surrogates stored as U+FFFD")
            << postDocument(R"({"product":"a\ud800b","pid":"\udc00","brand":"\ud83d\ude00",)"
                            R"("actions":{"event_label1":"\ud800"}})")
            << 204
            << (engine == QLatin1String("sqlite")
                    ? QStringLiteral("SELECT hex(product) || '|' || hex(pid) || '|' || hex(brand) "
                                     "|| '|' || labels FROM documents")
                    : QStringLiteral("SELECT upper(encode(convert_to(product, 'UTF8'), 'hex')) "
                                     "|| '|' || upper(encode(convert_to(pid, 'UTF8'), 'hex')) "
                                     "|| '|' || upper(encode(convert_to(brand, 'UTF8'), 'hex')) "
                                     "|| '|' || labels FROM documents"))
            << QStringLiteral("61EFBFBD62|EFBFBD|F09F9880|[\"\\ud800\"]");
        // Only an object is a document: anything else would be counted as an
        // event of nothing.
        for (const char *body : {"[1,2,3]", R"("x")", "42", "null", "true", "{\"product\":"}) {
            row(qPrintable(QStringLiteral("not a JSON object: ") + QLatin1String(body)))
                << postDocument(body) << 400 << QStringLiteral("SELECT count(*) FROM documents")
                << QStringLiteral("0");
        }
        row("GA4 hit") << post("/g/collect?v=2&tid=G-ABC&en=page_view&ep.q=R%26D", "text/plain",
                               "en=scroll")
                       << 204
                       << QStringLiteral("SELECT tid || '|' || params || '|' || raw FROM ga4_hits")
                       << QStringLiteral(
                              "G-ABC|{\"v\":\"2\",\"tid\":\"G-ABC\",\"en\":\"scroll\",\"ep.q\":"
                              "\"R&D\"}|v=2&tid=G-ABC&en=page_view&ep.q=R%26D\nen=scroll");
        row("UA hit") << post("/collect", "application/x-www-form-urlencoded",
                              "v=1&tid=UA-1-1&ec=Menu%20Bar")
                      << 204
                      << QStringLiteral("SELECT tid || '|' || params || '|' || raw FROM ua_hits")
                      << QStringLiteral(
                             "UA-1-1|{\"v\":\"1\",\"tid\":\"UA-1-1\",\"ec\":\"Menu Bar\"}|"
                             "v=1&tid=UA-1-1&ec=Menu%20Bar");
    }
}

void TestStore::rows()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, query);
    QFETCH(QString, expected);
    NEW_STORE();
    auto collector = startCollector({});
    QVERIFY(collector);
    Client client(collector->port());
    client.send(request);
    // The answer comes after the commit, so the table can be read at once, without waiting for the
    // row to appear.
    QTRY_COMPARE(client.responseCount(), 1);
    QCOMPARE(client.responses().first().status, status);
    QCOMPARE(value(query).toString(), expected);
    QCOMPARE(m_records.size(), 1);
    // A refused request is recorded as well, but without an outcome of the store, so the text is
    // empty.
    QCOMPARE(m_records.first().value(QLatin1String("stored")).toString(),
             status == 204 ? QStringLiteral("new") : QString());
}

void TestStore::acknowledgedOnlyAfterCommit()
{
    NEW_STORE();
    auto collector = startCollector({});
    QVERIFY(collector);
    // Taken after the service has started, since starting creates the tables and needs to write.
    QVERIFY(holdLock());
    constexpr int Count = 40;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < Count; ++i) {
        clients.push_back(std::make_unique<Client>(collector->port()));
        clients.back()->send(postDocument(document("P"), keyHeader("k-" + QByteArray::number(i))));
    }
    auto answered = [&] {
        int n = 0;
        for (auto &client : clients)
            n += client->responseCount();
        return n;
    };
    // The writer waits behind the lock: nobody may hear "stored" yet.
    QTest::qWait(400);
    QCOMPARE(answered(), 0);
    release();
    // Whenever an answer has come, its row is visible to another connection.
    QElapsedTimer timer;
    timer.start();
    int seen = 0;
    // The number of answers is read before the number of rows. In this order a commit in between
    // can just raise the rows; the other way round, a row committed between the two reads could
    // look like an answer given too early.
    while ((seen = answered()) < Count && timer.elapsed() < 30000) {
        const int rows = value(QStringLiteral("SELECT count(*) FROM documents")).toInt();
        QVERIFY2(rows >= seen,
                 qPrintable(QStringLiteral("%1 answered, %2 stored").arg(seen).arg(rows)));
        QTest::qWait(2);
    }
    QCOMPARE(seen, Count);
    for (auto &client : clients)
        QCOMPARE(client->responses().first().status, 204);
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), Count);
    // PostgreSQL keeps in xmin the number of the transaction that inserted a row, so the distinct
    // values count the commits. SQLite has nothing like it.
    if (QraStore(m_location).engine() == QraStore::Engine::Postgresql) {
        // Those that queued behind the lock share a commit: one for each of
        // the writer's two connections, held in its transaction, one for
        // the rest.
        QVERIFY(value(QStringLiteral("SELECT count(DISTINCT xmin::text) FROM documents")).toInt()
                <= 3);
    }
}

void TestStore::duplicatesStoredOnce()
{
    NEW_STORE();
    // Connections spread over threads: copies of one key reach the store from
    // several of them in one batch.
    QraCollector::Options options;
    options.ioThreads = 3;
    auto collector = startCollector(options);
    QVERIFY(collector);
    // One after the other, then at once, then without a key.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(send(collector.get(), {postDocument(document("P"), keyHeader("k-seq"))}), 1);
    // Five copies travel at once on five connections. All of them must be answered with 204,
    // whichever one was stored.
    QList<QByteArray> together;
    for (int i = 0; i < 5; ++i)
        together.append(postDocument(document("P"), keyHeader("k-together")));
    QCOMPARE(send(collector.get(), together), 5);
    QCOMPARE(send(collector.get(), {postDocument(document("P")), postDocument(document("P"))}), 2);
    // One row for each of the two keys and two for the documents without a key.
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), 4);
    // Null keys do not collide under the UNIQUE constraint, so equal documents without a key are
    // both kept.
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents WHERE idempotency_key IS NULL"))
                 .toInt(),
             2);
    // The records come from the connections' threads, queued.
    auto duplicates = [this] {
        int n = 0;
        for (const QJsonObject &record : qAsConst(m_records))
            n += record.value(QLatin1String("stored")).toString() == QLatin1String("duplicate");
        return n;
    };
    // Of the three copies sent in turn two are duplicates, and of the five sent together four,
    // which makes 6. The requests were 3 + 5 + 2 = 10.
    QTRY_COMPARE(duplicates(), 6);
    QTRY_COMPARE(m_records.size(), 10);

    // Going away with connections open, one of them waiting for its commit.
    QVERIFY(holdLock());
    Client waiting(collector->port());
    waiting.send(postDocument(document("P"), keyHeader("k-waiting")));
    Client idle(collector->port());
    QTest::qWait(100);
    // Released just before the service is destroyed, so its end falls together with the commit
    // that the first client is waiting for. What that client gets is left open; both connections
    // must be closed in the end.
    release();
    collector.reset();
    QTRY_VERIFY(waiting.isClosed() && idle.isClosed());
}

void TestStore::batchOutcomes_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("stored"); // keys in the store before
    // One batch: "k-..." a document with that key, "-" one without, "ga4"
    // and "ua" hits, "bad" a document the engine refuses (no raw text).
    QTest::addColumn<QStringList>("items");
    // Per item: S stored, D duplicate, U unavailable.
    QTest::addColumn<QString>("outcomes");
    QTest::addColumn<QString>("counts"); // documents|ga4_hits|ua_hits afterwards

    // More than two full chunks, with 88 rows left over for a third. The numbers are padded to
    // four digits, k-0000 onwards, so sorting the keys as text gives the same order as counting.
    QStringList manyKeys;
    for (int i = 0; i < 2 * QraStoreRow::ChunkRows + 88; ++i)
        manyKeys.append(QStringLiteral("k-%1").arg(i, 4, 10, QLatin1Char('0')));
    // Exactly one chunk, so that a single added row no longer fits in it.
    QStringList oneChunkOfKeys = manyKeys.mid(0, QraStoreRow::ChunkRows);
    // The last key once more: its copy opens the next chunk.
    QStringList copyInNextChunk = oneChunkOfKeys;
    copyInNextChunk.append(oneChunkOfKeys.last());
    // Reversed, the repeated key comes first and second, and the item that counts as the duplicate
    // is the one at index 1.
    std::reverse(copyInNextChunk.begin(), copyInNextChunk.end());
    QString copyOutcomes(copyInNextChunk.size(), QLatin1Char('S'));
    copyOutcomes[1] = QLatin1Char('D');

    for (const char *engineName : {"sqlite", "postgresql"}) {
        const QString engine = QString::fromLatin1(engineName);
        auto row = [&](const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", engineName, name) << engine;
        };
        row("more rows than two chunks")
            << QStringList() << manyKeys << QString(manyKeys.size(), QLatin1Char('S'))
            << QStringLiteral("%1|0|0").arg(manyKeys.size());
        row("a key twice across a chunk boundary")
            << QStringList() << copyInNextChunk << copyOutcomes
            << QStringLiteral("%1|0|0").arg(oneChunkOfKeys.size());
        // The first k-b, the first k-a and both items without a key are stored; k-old is in the
        // store already, and the second k-b and k-a repeat earlier items. With the row that was
        // there before, that makes five.
        row("duplicates in the batch and in the store")
            << QStringList {QStringLiteral("k-old")}
            << QStringList {QStringLiteral("k-b"),   QStringLiteral("k-old"), QStringLiteral("k-a"),
                            QStringLiteral("-"),     QStringLiteral("k-b"),   QStringLiteral("-"),
                            QStringLiteral("k-old"), QStringLiteral("k-a")}
            << QStringLiteral("SDSSDSDD") << QStringLiteral("5|0|0");
        // The second k-1 is the one duplicate. That leaves k-1, k-2 and the item without a key as
        // documents, beside two GA4 hits and one UA hit, and each outcome must still reach its own
        // item.
        row("tables mixed") << QStringList()
                            << QStringList {QStringLiteral("ua"),  QStringLiteral("k-1"),
                                            QStringLiteral("ga4"), QStringLiteral("k-2"),
                                            QStringLiteral("ga4"), QStringLiteral("k-1"),
                                            QStringLiteral("-")}
                            << QStringLiteral("SSSSSDS") << QStringLiteral("3|2|1");
        // The third item spoils it for all: even k-old is reported unavailable and not as a
        // duplicate, and the store keeps just the row it had.
        row("one refused row takes the batch back")
            << QStringList {QStringLiteral("k-old")}
            << QStringList {QStringLiteral("k-1"), QStringLiteral("ga4"), QStringLiteral("bad"),
                            QStringLiteral("k-old"), QStringLiteral("ua")}
            << QStringLiteral("UUUUU") << QStringLiteral("1|0|0");
    }
}

void TestStore::batchOutcomes()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, items);
    QFETCH(QString, outcomes);
    QFETCH(QString, counts);
    NEW_STORE();
    {
        QSqlDatabase db = QraStore(m_location).open(QStringLiteral("test-prepare"));
        QString why;
        QVERIFY2(QraStore::prepareSchema(db, &why), qPrintable(why));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-prepare"));
    QStringList seed;
    for (const QString &key : qAsConst(stored))
        seed << QStringLiteral("INSERT INTO documents (idempotency_key, received_ms, "
                               "first_attempt_ms, raw) VALUES ('%1', 1, 1, '{}')")
                    .arg(key);
    QVERIFY(exec(seed));

    std::mutex mutex;
    QVector<QraStoreWriter::Result> results;
    QraStoreWriter writer(QraStore(m_location), {},
                          [&](const QVector<QraStoreWriter::Result> &batch) {
                              std::lock_guard<std::mutex> locker(mutex);
                              results += batch;
                          });
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QByteArray body = document("P");
    auto submit = [&](quint64 ticket, const QString &item) {
        QraStoreRow row;
        if (item == QLatin1String("ga4") || item == QLatin1String("ua")) {
            row = QraStoreRow::hit(item == QLatin1String("ga4") ? QraStoreRow::Table::Ga4Hits
                                                                : QraStoreRow::Table::UaHits,
                                   now, QStringLiteral("T-1"), "{}", "raw");
        } else {
            row = QraStoreRow::document(QJsonDocument::fromJson(body), body,
                                        item.startsWith(QLatin1String("k-")) ? item : QString(),
                                        now, now);
            if (item == QLatin1String("bad")) // raw is NOT NULL
                row.values[QraStoreRow::columns(QraStoreRow::Table::Documents)
                               .indexOf(QStringLiteral("raw"))]
                    = QVariant(QVariant::String);
        }
        writer.submit(ticket, std::move(row));
    };
    // Queued before the writer runs: all of them form its first batch.
    for (int i = 0; i < items.size(); ++i)
        submit(quint64(i + 1), items.at(i));
    QString why;
    QVERIFY2(writer.start(&why), qPrintable(why));
    auto count = [&] {
        std::lock_guard<std::mutex> locker(mutex);
        return results.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(count(), items.size(), 30000);
    QString seen(items.size(), QLatin1Char('?'));
    {
        std::lock_guard<std::mutex> locker(mutex);
        for (const QraStoreWriter::Result &result : qAsConst(results)) {
            QVERIFY(result.ticket >= 1 && result.ticket <= quint64(items.size()));
            seen[int(result.ticket - 1)] = result.outcome == QraStoreWriter::Outcome::Stored
                ? QLatin1Char('S')
                : result.outcome == QraStoreWriter::Outcome::Duplicate ? QLatin1Char('D')
                                                                       : QLatin1Char('U');
        }
    }
    QCOMPARE(seen, outcomes);
    QCOMPARE(value(QStringLiteral("SELECT (SELECT count(*) FROM documents) || '|' || "
                                  "(SELECT count(*) FROM ga4_hits) || '|' || "
                                  "(SELECT count(*) FROM ua_hits)"))
                 .toString(),
             counts);
    if (QraStore(m_location).engine() == QraStore::Engine::Postgresql
        && !outcomes.contains(QLatin1Char('U'))) {
        // However many statements it took, the batch was one transaction.
        QCOMPARE(value(QStringLiteral("SELECT count(DISTINCT xmin::text) FROM documents "
                                      "WHERE received_ms > 1"))
                     .toInt(),
                 1);
    }
    // After a refusal the writer finds its way back by itself.
    submit(quint64(items.size() + 1), QStringLiteral("k-after"));
    QTRY_COMPARE_WITH_TIMEOUT(count(), items.size() + 1, 30000);
    std::lock_guard<std::mutex> locker(mutex);
    QCOMPARE(results.last().ticket, quint64(items.size() + 1));
    QVERIFY(results.last().outcome == QraStoreWriter::Outcome::Stored);
}

void TestStore::twoServicesShareOneDatabase()
{
    NEW_STORE();
    auto first = startCollector({});
    QraCollector::Options threaded;
    // One service with the default threads and one with four, so that both ways of working meet in
    // the same tables.
    threaded.ioThreads = 4;
    auto second = startCollector(threaded);
    QVERIFY(first && second);
    // Every key reaches both services at once, as after a load balancer's retry.
    std::vector<std::unique_ptr<Client>> clients;
    constexpr int Keys = 30;
    for (int i = 0; i < Keys; ++i) {
        const QByteArray request
            = postDocument(document("P"), keyHeader("k-" + QByteArray::number(i)));
        // The two copies of a key leave right after one another, so neither service can count on
        // seeing the other's row beforehand.
        for (QraCollector *collector : {first.get(), second.get()}) {
            clients.push_back(std::make_unique<Client>(collector->port()));
            clients.back()->send(request);
        }
    }
    auto okCount = [&] {
        int n = 0;
        for (auto &client : clients)
            n += client->responseCount() > 0 && client->responses().first().status == 204;
        return n;
    };
    // Both copies must be answered with success, 60 answers in all, while 30 rows are stored: the
    // service that comes second has to treat the other's row as a duplicate and not as an error.
    QTRY_COMPARE_WITH_TIMEOUT(okCount(), 2 * Keys, 30000);
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), Keys);
    QCOMPARE(value(QStringLiteral("SELECT count(DISTINCT idempotency_key) FROM documents")).toInt(),
             Keys);
}

void TestStore::databaseAwayThenBack()
{
    QFETCH(QString, engine);
    NEW_STORE();
    auto collector = startCollector({});
    QVERIFY(collector);
    QCOMPARE(send(collector.get(), {postDocument(document("P"), keyHeader("k-before"))}), 1);

    // PostgreSQL goes down; an SQLite file stays locked longer than the
    // writer waits for it.
    const bool sqlite = engine == QLatin1String("sqlite");
    if (sqlite)
        QVERIFY(holdLock());
    else
        QVERIFY(m_cluster.stop());
    Client refused(collector->port());
    refused.send(postDocument(document("P"), keyHeader("k-during")));
    QTRY_COMPARE_WITH_TIMEOUT(refused.responseCount(), 1, 20000);
    QCOMPARE(refused.responses().first().status, 503);
    QVERIFY2(refused.responses().first().head.contains("\r\nRetry-After: 5\r\n"),
             refused.responses().first().head.constData());
    QCOMPARE(m_records.last().value(QLatin1String("stored")).toString(),
             QStringLiteral("unavailable"));

    if (sqlite) {
        release();
    } else {
        QString why;
        QVERIFY2(m_cluster.start(&why), qPrintable(why));
    }
    // The client tries again, as its spool would; the service has found its
    // way back by itself.
    QElapsedTimer timer;
    timer.start();
    while (send(collector.get(), {postDocument(document("P"), keyHeader("k-during"))}) != 1) {
        QVERIFY2(timer.elapsed() < 30000, "the service did not recover");
        QTest::qWait(200);
    }
    // Every connection of the writer is back, not only the one that took
    // the retry: many at once are all stored.
    QList<QByteArray> after;
    for (int i = 0; i < 12; ++i)
        after.append(postDocument(document("P"), keyHeader("k-after-" + QByteArray::number(i))));
    timer.restart();
    int stored = 0;
    while ((stored += send(collector.get(), after)) < after.size()) {
        QVERIFY2(timer.elapsed() < 30000, "a connection of the writer did not recover");
        QTest::qWait(200);
    }
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), 2 + after.size());
}

void TestStore::batchBehindAKeyHoldsUpNoOther_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("end"); // how the other transaction ends
    QTest::addColumn<QString>("stored"); // what the held document becomes
    QTest::newRow("the other commits")
        << QStringLiteral("postgresql") << QStringLiteral("COMMIT") << QStringLiteral("duplicate");
    QTest::newRow("the other rolls back")
        << QStringLiteral("postgresql") << QStringLiteral("ROLLBACK") << QStringLiteral("new");
}

// Another service's transaction holds a key: the batch with its copy waits
// on one connection of the writer while the next batch goes by on another,
// and the copy is answered only once the other transaction has ended.
void TestStore::batchBehindAKeyHoldsUpNoOther()
{
    QFETCH(QString, end);
    QFETCH(QString, stored);
    NEW_STORE();
    auto collector = startCollector({});
    QVERIFY(collector);
    const QString other = QStringLiteral("test-other-service");
    {
        QSqlDatabase db = QraStore(m_location).open(other);
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("BEGIN")));
        QVERIFY2(query.exec(QStringLiteral("INSERT INTO documents (idempotency_key, received_ms, "
                                           "first_attempt_ms, raw) VALUES ('k-held', 1, 1, '{}')")),
                 qPrintable(query.lastError().text()));
    }
    auto closeOther = qScopeGuard([&] {
        {
            QSqlDatabase db = QSqlDatabase::database(other, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(other);
    });
    Client held(collector->port());
    held.send(postDocument(document("P"), keyHeader("k-held")));
    QTest::qWait(300);
    QCOMPARE(held.responseCount(), 0);
    Client free(collector->port());
    free.send(postDocument(document("P"), keyHeader("k-free")));
    QTRY_COMPARE_WITH_TIMEOUT(free.responseCount(), 1, 10000);
    QCOMPARE(free.responses().first().status, 204);
    QCOMPARE(held.responseCount(), 0);

    {
        QSqlDatabase db = QSqlDatabase::database(other, false);
        QVERIFY(QSqlQuery(db).exec(end));
    }
    QTRY_COMPARE_WITH_TIMEOUT(held.responseCount(), 1, 10000);
    QCOMPARE(held.responses().first().status, 204);
    QTRY_COMPARE(m_records.size(), 2);
    QCOMPARE(m_records.last().value(QLatin1String("stored")).toString(), stored);
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents WHERE idempotency_key = "
                                  "'k-held'"))
                 .toInt(),
             1);
}

// The server ends the writer's connections while their batches wait: those
// clients hear 503, nothing is half stored, and their retries are stored
// once the writer has connected again.
void TestStore::connectionLostMidBatch()
{
    if (!m_haveCluster)
        QSKIP(qPrintable(QStringLiteral("no PostgreSQL: ") + m_noClusterReason));
    m_dir = std::make_unique<QTemporaryDir>();
    const QString name = QStringLiteral("store%1").arg(++m_databases);
    QString why;
    QVERIFY2(m_cluster.createDatabase(name, &why), qPrintable(why));
    m_location = m_cluster.location(name);
    auto collector = startCollector({});
    QVERIFY(collector);
    QVERIFY(holdLock());
    QList<QByteArray> requests;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        requests.append(postDocument(document("P"), keyHeader("k-" + QByteArray::number(i))));
        clients.push_back(std::make_unique<Client>(collector->port()));
        clients.back()->send(requests.last());
        QTest::qWait(20);
    }
    QTest::qWait(300);
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("test-lock"), false);
        QSqlQuery query(db);
        QVERIFY2(query.exec(QStringLiteral(
                     "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                     "datname = current_database() AND pid <> pg_backend_pid()")),
                 qPrintable(query.lastError().text()));
        QVERIFY(query.next());
        QVERIFY2(query.value(0).toInt() >= 2, "the writer has fewer than two connections");
    }
    release();
    // The batches in flight are refused; what queued behind them is stored
    // on the connections made again.
    QList<QByteArray> refused;
    int stored = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        Client &client = *clients[i];
        QTRY_VERIFY_WITH_TIMEOUT(client.responseCount() > 0 || client.isClosed(), 20000);
        const int outcome = client.outcome();
        QVERIFY2(outcome == 503 || outcome == 204, qPrintable(QString::number(outcome)));
        if (outcome == 503)
            refused.append(requests.at(int(i)));
        stored += outcome == 204;
    }
    QVERIFY(!refused.isEmpty());
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), stored);
    QElapsedTimer timer;
    timer.start();
    while (!refused.isEmpty()) {
        const QByteArray request = refused.takeFirst();
        if (send(collector.get(), {request}) != 1) {
            refused.append(request);
            QVERIFY2(timer.elapsed() < 30000, "the service did not recover");
            QTest::qWait(200);
        }
    }
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), requests.size());
    QCOMPARE(value(QStringLiteral("SELECT count(DISTINCT idempotency_key) FROM documents")).toInt(),
             requests.size());
}

// Requests sent one after another on one connection are answered in their
// order, though their rows may be committed by different connections of
// the writer, and a request that needs no commit waits its turn.
void TestStore::pipelinedAnswersInOrder()
{
    NEW_STORE();
    auto collector = startCollector({});
    QVERIFY(collector);
    Client client(collector->port());
    QByteArray requests;
    QList<int> expected;
    for (int i = 0; i < 8; ++i) {
        requests += postDocument(document("P"), keyHeader("k-" + QByteArray::number(i % 3)));
        expected << 204;
        if (i % 3 == 1) {
            requests += postDocument("[1]"); // refused before any store
            expected << 400;
        }
        if (i % 4 == 2) {
            requests += post("/g/collect?v=2&tid=G-1&en=x", "text/plain", QByteArray());
            expected << 204;
        }
    }
    client.send(requests);
    QTRY_COMPARE_WITH_TIMEOUT(client.responseCount(), expected.size(), 20000);
    QList<int> statuses;
    for (const Response &response : client.responses())
        statuses << response.status;
    QCOMPARE(statuses, expected);
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), 3);
}

void TestStore::retention()
{
    NEW_STORE();
    {
        // Rows of a chosen age cannot be sent through the service, which dates the arrival itself,
        // so they are inserted before it starts.
        QSqlDatabase db = QraStore(m_location).open(QStringLiteral("test-prepare"));
        QString why;
        QVERIFY2(QraStore::prepareSchema(db, &why), qPrintable(why));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("test-prepare"));
    // With a limit of 7 days, the row of 10 days ago has to go and the one of 2 days ago has to
    // stay, in each of the three tables.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString old = QString::number(now - 10 * DayMs);
    const QString recent = QString::number(now - 2 * DayMs);
    QStringList seed;
    for (const QString &time : {old, recent}) {
        seed << QStringLiteral("INSERT INTO documents (received_ms, first_attempt_ms, raw) VALUES "
                               "(%1, %1, '{}')")
                    .arg(time);
        for (const char *table : {"ga4_hits", "ua_hits"})
            seed << QStringLiteral(
                        "INSERT INTO %1 (received_ms, params, raw) VALUES (%2, '{}', '')")
                        .arg(QLatin1String(table), time);
    }
    QVERIFY(exec(seed));

    QraCollector::Options options;
    options.retentionDays = 7;
    // A round every 100 ms, so that the test sees more than one of them.
    options.retentionIntervalMs = 100;
    auto collector = startCollector(options);
    QVERIFY(collector);
    for (const char *table : {"documents", "ga4_hits", "ua_hits"}) {
        const QString count = QStringLiteral("SELECT count(*) FROM ") + QLatin1String(table);
        QTRY_COMPARE(value(count).toInt(), 1);
        // That one row is left does not say which one, so its time is compared as well.
        QCOMPARE(
            value(QStringLiteral("SELECT received_ms FROM ") + QLatin1String(table)).toString(),
            recent);
    }
    // A late document whose first attempt is past the limit goes with the next round.
    QCOMPARE(send(collector.get(),
                  {postDocument(document("P"),
                                "First-Attempt: " + rfc3339(now - 30 * DayMs).toLatin1() + "\r\n"),
                   postDocument(document("Q"))}),
             2);
    // The row of 2 days ago and document Q remain. The other document arrived just now but was
    // first tried 30 days ago, so the age of a document is measured from its first attempt and not
    // from its arrival.
    QTRY_COMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), 2);
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents WHERE product = 'Q'")).toInt(),
             1);
}

void TestStore::pseudonymise()
{
    NEW_STORE();
    const QString secretFile = m_dir->filePath(QStringLiteral("secret"));
    const QString outputFile = m_dir->filePath(QStringLiteral("records.jsonl"));
    QraCollector::Options options;
    options.pseudonymise = true;
    options.secretFile = secretFile;
    options.outputFile = outputFile;
    const mode_t umask = ::umask(0);
    auto collector = startCollector(options);
    ::umask(umask);
    QVERIFY(collector);

    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(secretFile).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    // The JSON lines carry what the store does: the owner's alone too.
    QCOMPARE(::stat(QFile::encodeName(outputFile).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QFile file(secretFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray secret = file.readAll().trimmed();
    QVERIFY(secret.size() >= 32);
    auto hmac = [&](const QByteArray &text) {
        return QString::fromLatin1(
            QMessageAuthenticationCode::hash(text, secret, QCryptographicHash::Sha256).toHex());
    };

    QCOMPARE(send(collector.get(),
                  {postDocument(document("P", R"("email":"jo@example.org","phone":"",)"),
                                keyHeader("k-mail") + "Installation-Id: inst-clear\r\n"
                                    + "Run-Id: run-clear\r\n"),
                   postDocument(document("P", R"("email":"","phone":"+49 30 1234",)"),
                                keyHeader("k-phone")),
                   postDocument(document("P",
                                         R"("email":["jo@example.org"],)"
                                         R"("phone":{"home":"+49 30 1234"},)"),
                                keyHeader("k-array")),
                   // Refused, and still written as a line.
                   postDocument(R"(["jo@example.org","+49 30 1234"])")}),
             3);
    QCOMPARE(value(QStringLiteral("SELECT email FROM documents WHERE idempotency_key = 'k-mail'"))
                 .toString(),
             hmac("jo@example.org"));
    QCOMPARE(value(QStringLiteral("SELECT phone FROM documents WHERE idempotency_key = 'k-phone'"))
                 .toString(),
             hmac("+49 30 1234"));
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents WHERE raw LIKE '%jo@example%' "
                                  "OR raw LIKE '%1234%'"))
                 .toInt(),
             0);
    QVERIFY(value(QStringLiteral("SELECT raw FROM documents WHERE idempotency_key = 'k-mail'"))
                .toString()
                .contains(hmac("jo@example.org")));
    // The installation and the run are keyed hashes too.
    QCOMPARE(value(QStringLiteral("SELECT installation_id || '|' || run_id FROM documents WHERE "
                                  "idempotency_key = 'k-mail'"))
                 .toString(),
             hmac("inst-clear") + QLatin1Char('|') + hmac("run-clear"));
    // An array or object is hashed whole, as its compact JSON.
    QCOMPARE(value(QStringLiteral("SELECT email || '|' || phone FROM documents WHERE "
                                  "idempotency_key = 'k-array'"))
                 .toString(),
             hmac(R"(["jo@example.org"])") + QLatin1Char('|') + hmac(R"({"home":"+49 30 1234"})"));

    // Nor do the lines, in the file or the signal, say what the store hides;
    // their body is the document as stored.
    QCOMPARE(m_records.size(), 4);
    QFile output(outputFile);
    QVERIFY(output.open(QIODevice::ReadOnly));
    const QByteArray lines = output.readAll();
    QCOMPARE(lines.count('\n'), 4);
    for (const QByteArray &clear : {QByteArray("jo@example"), QByteArray("1234")}) {
        QVERIFY2(!lines.contains(clear), lines.constData());
        for (const QJsonObject &record : qAsConst(m_records))
            QVERIFY(!QJsonDocument(record).toJson().contains(clear));
    }
    for (const QJsonObject &record : qAsConst(m_records)) {
        const QJsonObject body = record.value(QLatin1String("body")).toObject();
        if (record.value(QLatin1String("status")).toInt() != 204) {
            QVERIFY(!record.contains(QLatin1String("body")));
            continue;
        }
        const QString key = record.value(QLatin1String("idempotencyKey")).toString();
        QCOMPARE(
            record.value(QLatin1String("rawBody")).toString(),
            value(QStringLiteral("SELECT raw FROM documents WHERE idempotency_key = '%1'").arg(key))
                .toString());
        if (key == QLatin1String("k-mail"))
            QCOMPARE(body.value(QLatin1String("email")).toString(), hmac("jo@example.org"));
    }

    // A restart keeps the secret, so one address stays one user.
    collector.reset();
    collector = startCollector(options);
    QVERIFY(collector);
    QCOMPARE(send(collector.get(),
                  {postDocument(document("P", R"("email":"jo@example.org",)"), keyHeader("k-2"))}),
             1);
    QCOMPARE(value(QStringLiteral("SELECT count(DISTINCT email) FROM documents WHERE "
                                  "idempotency_key IN ('k-mail', 'k-2')"))
                 .toInt(),
             1);
}

void TestStore::postgresqlConnectionInfo_data()
{
    QTest::addColumn<QString>("location");
    // What libpq reads back, keyword=value joined by '|'; empty: no text.
    QTest::addColumn<QString>("parsed");
    QTest::newRow("socket folder, no password")
        << QStringLiteral("postgresql://qra@/events?host=/run/qra%20sockets")
        << QStringLiteral("host=/run/qra sockets|user=qra|dbname=events|connect_timeout=5");
    QTest::newRow("password with a quote, a backslash and a space, options")
        << QStringLiteral("postgresql://u:a%27b%5Cc%20d@db.example:5433/name"
                          "?sslmode=require&connect_timeout=2")
        << QStringLiteral("host=db.example|port=5433|user=u|password=a'b\\c d|dbname=name|"
                          "sslmode=require|connect_timeout=2");
    QTest::newRow("SQLite") << QStringLiteral("sqlite:/tmp/x.db") << QString();
}

// The writer's own libpq connection reaches the database Qt's driver does.
void TestStore::postgresqlConnectionInfo()
{
    QFETCH(QString, location);
    QFETCH(QString, parsed);
    const QByteArray info = QraStore(location).postgresqlConnectionInfo();
    if (parsed.isEmpty()) {
        QVERIFY(info.isEmpty());
        return;
    }
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(info.constData(), &error);
    auto free = qScopeGuard([&] {
        PQconninfoFree(options);
        PQfreemem(error);
    });
    QVERIFY2(options, error);
    QStringList set;
    for (const PQconninfoOption *option = options; option->keyword; ++option) {
        if (option->val)
            set << QString::fromUtf8(option->keyword) + QLatin1Char('=')
                    + QString::fromUtf8(option->val);
    }
    QStringList expected = parsed.split(QLatin1Char('|'));
    std::sort(set.begin(), set.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(set, expected);
}

void TestStore::sqliteBindsAsQtDoes_data()
{
    QTest::addColumn<QVariant>("value");
    // What Qt's driver must be given to store what the UTF-8 texts store:
    // the value, with U+FFFD for a lone surrogate.
    QTest::addColumn<QVariant>("asUtf8");
    const auto row = [](const char *name, const QVariant &value, const QVariant &asUtf8 = {}) {
        QTest::newRow(name) << value << (asUtf8.isValid() ? asUtf8 : value);
    };
    const QChar replacement(QChar::ReplacementCharacter);
    row("null text", QVariant(QVariant::String));
    row("null integer", QVariant(QVariant::Int));
    row("empty text", QVariant(QString(QLatin1String(""))));
    const QString nulPairLone
        = QStringLiteral("a") + QChar(0) + QStringLiteral("b \U0001F600 ") + QChar(0xd800);
    row("text with NUL, a surrogate pair and a lone one", nulPairLone,
        QString(nulPairLone).replace(QChar(0xd800), replacement));
    row("text with NUL, two and three bytes, a surrogate pair",
        QString(QStringLiteral("a") + QChar(0) + QStringLiteral("\u00e9\u6f22\U0001F600z")));
    row("a lone low surrogate", QString(QChar(0xdc00)), QString(replacement));
    row("a high surrogate before no low one", QString(QString(QChar(0xdbff)) + QLatin1Char('x')),
        QString(QString(replacement) + QLatin1Char('x')));
    row("a high surrogate, then a pair",
        QString(QString(QChar(0xd800)) + QStringLiteral("\U0001F600")),
        QString(QString(replacement) + QStringLiteral("\U0001F600")));
    row("int", -7);
    row("bool", true);
    row("64-bit", Q_INT64_C(-9007199254740993));
    row("unsigned 64-bit", Q_UINT64_C(18446744073709551615));
    row("double", 2.5);
    row("bytes", QByteArray("\x00\xff", 2));
    row("a date, bound as its text", QDate(2026, 12, 24));
}

// The engine's own binding stores what Qt's driver stores, kind and value,
// in a column of each affinity: the values bound as they are, and the row's
// texts made ahead in UTF-8 (which stores no lone surrogate).
void TestStore::sqliteBindsAsQtDoes()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, asUtf8);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList columns = QraStoreRow::columns(QraStoreRow::Table::Documents);
    const int text = columns.indexOf(QStringLiteral("key_point"));
    const int integer = columns.indexOf(QStringLiteral("func_step"));
    QVERIFY(text >= 0 && integer >= 0);
    const auto rowOf = [&](const QVariant &bound) {
        QraStoreRow row = QraStoreRow::document(QJsonDocument::fromJson(document("Writer")),
                                                document("Writer"), QStringLiteral("k"), 1, 1);
        row.values[text] = bound;
        row.values[integer] = bound;
        return row;
    };

    QStringList stored;
    for (const QString &name : {QStringLiteral("qt"), QStringLiteral("native"),
                                QStringLiteral("native-utf8"), QStringLiteral("qt-utf8")}) {
        const bool native = name.startsWith(QLatin1String("native"));
        const QraStoreRow row = rowOf(name.endsWith(QLatin1String("utf8")) ? asUtf8 : value);
        {
            QSqlDatabase db = QraStore(QStringLiteral("sqlite:") + dir.filePath(name)).open(name);
            QString error;
            QVERIFY2(QraStore::prepareSchema(db, &error), qPrintable(error));
            if (native) {
                const auto inserter = QraSqliteInserter::forConnection(db);
                QVERIFY(inserter);
                QVector<QString> keys;
                if (name.endsWith(QLatin1String("utf8"))) {
                    QraStoreRow prepared = rowOf(value);
                    prepared.prepareUtf8Texts();
                    QVERIFY2(inserter->insert(QraStoreRow::Table::Documents,
                                              QVector<const QraStoreRow *> {&prepared}, &keys,
                                              &error),
                             qPrintable(error));
                } else {
                    QVERIFY2(inserter->insert(QraStoreRow::Table::Documents,
                                              QVector<const QVector<QVariant> *> {&row.values},
                                              &keys, &error),
                             qPrintable(error));
                }
                QCOMPARE(keys, QVector<QString> {QStringLiteral("k")});
            } else {
                QSqlQuery insert(db);
                QVERIFY(
                    insert.prepare(QraStoreRow::insertStatement(QraStoreRow::Table::Documents, 1)));
                for (int i = 0; i < row.values.size(); ++i)
                    insert.bindValue(i, row.values.at(i));
                QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
            }
            QSqlQuery read(db);
            QVERIFY(read.exec(QStringLiteral(
                "SELECT typeof(key_point) || ':' || quote(key_point) || '|' || typeof(func_step)"
                " || ':' || quote(func_step) || '|' || hex(key_point) FROM documents")));
            QVERIFY(read.next());
            stored.append(read.value(0).toString());
        }
        QSqlDatabase::removeDatabase(name);
    }
    QCOMPARE(stored.at(1), stored.at(0));
    QCOMPARE(stored.at(2), stored.at(3));
}

void TestStore::arrayElementsMadeAhead_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("element"); // as PostgreSQL's array input reads it
    QTest::newRow("null text") << QVariant(QVariant::String) << QStringLiteral("NULL");
    QTest::newRow("null integer") << QVariant(QVariant::Int) << QStringLiteral("NULL");
    QTest::newRow("empty text") << QVariant(QString(QLatin1String(""))) << QStringLiteral("\"\"");
    QTest::newRow("quotes, backslashes, braces, commas")
        << QVariant(QStringLiteral("\"a\\b\"{c},\\\\"))
        << QStringLiteral("\"\\\"a\\\\b\\\"{c},\\\\\\\\\"");
    QTest::newRow("nothing but quotes")
        << QVariant(QString(40, QLatin1Char('"')))
        << QLatin1Char('"') + QStringLiteral("\\\"").repeated(40) + QLatin1Char('"');
    QTest::newRow("a surrogate pair")
        << QVariant(QStringLiteral("\U0001F600 x")) << QStringLiteral("\"\U0001F600 x\"");
    QTest::newRow("lone surrogates around a pair, one before a quote")
        << QVariant(QString(QChar(0xdc00)) + QStringLiteral("\U0001F600") + QChar(0xd800)
                    + QLatin1Char('"') + QChar(0xd800))
        << QStringLiteral("\"\uFFFD\U0001F600\uFFFD\\\"\uFFFD\"");
    QTest::newRow("the word NULL, quoted")
        << QVariant(QStringLiteral("NULL")) << QStringLiteral("\"NULL\"");
    QTest::newRow("smallest 64-bit")
        << QVariant(std::numeric_limits<qint64>::min()) << QStringLiteral("-9223372036854775808");
    QTest::newRow("largest unsigned 64-bit")
        << QVariant(std::numeric_limits<quint64>::max()) << QStringLiteral("18446744073709551615");
    QTest::newRow("bool, as its text") << QVariant(true) << QStringLiteral("\"true\"");
}

// The writer joins elements its submitters made; that must give the very
// text the values give, for every column of one row and of rows around it.
void TestStore::arrayElementsMadeAhead()
{
    QFETCH(QVariant, value);
    QFETCH(QString, element);
    // The value under test goes into the middle of three rows, so in the joined text it has a
    // neighbour, and a separator, on either side.
    std::vector<QraStoreRow> rows;
    for (int i = 0; i < 3; ++i)
        rows.push_back(QraStoreRow::document(QJsonDocument::fromJson(document("Writer")),
                                             document("Writer"), QStringLiteral("k%1").arg(i), i,
                                             i));
    const int column = 3;
    rows[1].values[column] = value;
    // The last column is set too, so that the end of the row is covered as well as its middle.
    rows[1].values.last() = value;
    // Has to come after the values are changed, since the elements are made from the values as
    // they are at this moment.
    for (QraStoreRow &row : rows)
        row.prepareArrayElements();
    // Fixes the slower way against the written-out expectation first; only then can it serve as
    // the yardstick for the joined elements below.
    QCOMPARE(QraStoreRow::arrayLiteral({&rows[1].values}, column),
             QLatin1Char('{') + element + QLatin1Char('}'));
    for (const int count : {1, 3}) {
        QVector<const QVector<QVariant> *> values;
        QVector<const QraStoreRow *> prepared;
        for (int i = 0; i < count; ++i) {
            // A count of 1 takes the middle row alone, with no separators, and a count of 3 takes
            // all of them in order.
            const QraStoreRow &row = rows[size_t(count == 1 ? 1 : i)];
            values.append(&row.values);
            prepared.append(&row);
        }
        for (int c = 0; c < rows.front().values.size(); ++c)
            QCOMPARE(QraStoreRow::joinArrayElements(prepared, c),
                     QraStoreRow::arrayLiteral(values, c));
    }
}

// A refused row or statement leaves nothing behind, and the inserter goes on.
void TestStore::sqliteInsertRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QStringLiteral("refused");
    {
        QSqlDatabase db = QraStore(QStringLiteral("sqlite:") + dir.filePath(name)).open(name);
        QString error;
        QVERIFY2(QraStore::prepareSchema(db, &error), qPrintable(error));
        const auto inserter = QraSqliteInserter::forConnection(db);
        QVERIFY(inserter);
        const QraStoreRow good = QraStoreRow::document(QJsonDocument::fromJson(document("Writer")),
                                                       document("Writer"), {}, 1, 1);
        // One value fewer than the table has columns. It is passed behind a good row, so refusing
        // it must also keep the good one from being stored.
        QVector<QVariant> short_ = good.values;
        short_.removeLast();
        QVector<QString> keys;
        QVERIFY(!inserter->insert(QraStoreRow::Table::Documents, {&good.values, &short_}, &keys,
                                  &error));
        QVERIFY2(error.contains(QLatin1String("values for")), qPrintable(error));
        // A batch without rows counts as an error too, not as a success with nothing to do.
        QVERIFY(!inserter->insert(QraStoreRow::Table::Documents,
                                  QVector<const QVector<QVariant> *>(), &keys, &error));

        // The engine refuses the statement itself (its table is gone).
        QSqlQuery(db).exec(QStringLiteral("ALTER TABLE documents RENAME TO elsewhere"));
        // Cleared so that the message of the failure before cannot pass for a new one.
        error.clear();
        QVERIFY(!inserter->insert(QraStoreRow::Table::Documents, {&good.values}, &keys, &error));
        QVERIFY(!error.isEmpty());
        QSqlQuery(db).exec(QStringLiteral("ALTER TABLE elsewhere RENAME TO documents"));
        // The same inserter works again once the table has its name back, so a failed statement
        // must not leave it unusable.
        QVERIFY2(inserter->insert(QraStoreRow::Table::Documents, {&good.values}, &keys, &error),
                 qPrintable(error));
        QVERIFY(keys.isEmpty()); // no key, none comes back
        QSqlQuery count(db);
        QVERIFY(count.exec(QStringLiteral("SELECT count(*) FROM documents")) && count.next());
        // One row for the single insert that succeeded: the good row sent along with the short one
        // was not kept.
        QCOMPARE(count.value(0).toInt(), 1);
    }
    QSqlDatabase::removeDatabase(name);
}

// The store holds e-mail addresses and phone numbers: no other local user
// reads it, whatever the umask lets through.
void TestStore::sqliteFilesOwnerOnly()
{
    m_dir = std::make_unique<QTemporaryDir>();
    const QString path = m_dir->filePath(QStringLiteral("store.db"));
    m_location = QStringLiteral("sqlite:") + path;
    const mode_t umask = ::umask(022);
    auto restore = qScopeGuard([umask] { ::umask(umask); });
    auto collector = startCollector({});
    QVERIFY(collector);
    QCOMPARE(send(collector.get(), {postDocument(document("P", R"("email":"jo@example.org",)"))}),
             1);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QByteArray file = QFile::encodeName(path) + suffix;
        struct stat info = {};
        QVERIFY2(::stat(file.constData(), &info) == 0, file.constData());
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
    }
}

void TestStore::faultsAndDelaysWithAStore()
{
    QTemporaryDir dir;
    m_location = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("s.db"));
    auto collector = startCollector({});
    QVERIFY(collector);
    FaultProxy faults;
    QVERIFY(faults.listen(collector->port()));
    // What the client is told failed is not kept: it will send it again.
    faults.failNext(FaultProxy::Sink::Bigdata, 500, 1);
    faults.closeNext(FaultProxy::Sink::Ga4, 1);
    Client failed(faults.port());
    failed.send(postDocument(document("P"), keyHeader("k-1")));
    Client closed(faults.port());
    closed.send(post("/g/collect?v=2&tid=G-1", "text/plain", QByteArray()));
    QTRY_COMPARE(failed.responseCount(), 1);
    QCOMPARE(failed.responses().first().status, 500);
    QTRY_VERIFY(closed.isClosed());
    QCOMPARE(closed.outcome(), 0);
    // A delayed answer still comes after the commit, and late.
    faults.setDelay(FaultProxy::Sink::Any, 300);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(send(faults.port(), {postDocument(document("P"), keyHeader("k-1"))}), 1);
    QVERIFY(timer.elapsed() >= 300);
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM documents")).toInt(), 1);
    QCOMPARE(value(QStringLiteral("SELECT count(*) FROM ga4_hits")).toInt(), 0);
}

void TestStore::program()
{
    QTemporaryDir dir;
    m_location = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("s.db"));
    QProcess process;
    // Starts the real executable, whose path the build passes in as a macro. No port is named, so
    // the program chooses one and has to announce it.
    process.start(QStringLiteral(QRA_COLLECTOR_BIN),
                  {QStringLiteral("--quiet"), QStringLiteral("--store"), m_location,
                   QStringLiteral("--retention-days"), QStringLiteral("30"),
                   QStringLiteral("--pseudonymise")});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY(process.canReadLine());
    // The first line reads "port " and a number; the five characters are cut off below and the
    // rest is the port to connect to.
    const QByteArray portLine = process.readLine();
    QVERIFY2(portLine.startsWith("port "), portLine.constData());
    Client client(quint16(portLine.mid(5).trimmed().toUInt()));
    client.send(postDocument(document("P", R"("email":"jo@example.org",)"), keyHeader("k")));
    QTRY_COMPARE(client.responseCount(), 1);
    QCOMPARE(client.responses().first().status, 204);
    // On Unix this sends SIGTERM. The program must take it as a request to end in good order: exit
    // code 0 within ten seconds, not death by the signal.
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    // No secret file was named on the command line, so it is made beside the store, under the
    // store's name with ".secret" added.
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("s.db.secret"))));
    // An HMAC-SHA-256 in hexadecimal has 64 characters, where the plain address would have 14.
    QCOMPARE(value(QStringLiteral("SELECT length(email) FROM documents")).toInt(), 64);
}

// Provides an application object without a display: sockets, timers and the process above all need
// its event loop.
QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
