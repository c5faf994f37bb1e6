// The dashboard over a ClickHouse warehouse answers as it does over SQLite
// and PostgreSQL: the same documents in all three, a share of them twice in
// the warehouse in parts left unmerged, and every endpoint's answer compared.
#include "chcluster.h"
#include "dashboardapi.h"
#include "dashboardseed.h"
#include "dashboardwarehousereader.h"
#include "loopbackget.h"
#include "pgcluster.h"
#include "qraclickhouseclient.h"
#include "qrastore.h"
#include "qrawarehouse.h"
#include "qrawarehouserows.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

#include <memory>

namespace {

// One name serves the PostgreSQL database, the ClickHouse database and the table prefixes built
// below, so the SQL and the warehouse address agree.
const char Database[] = "board";
// A product whose name needs every escape a literal has.
const QString OddProduct = QStringLiteral("Qu'o\\te\n\"x\"");

// The identity seed with keys, and a few documents of the odd product.
QVector<SeedDocument> documents()
{
    QVector<SeedDocument> all = identitySeed();
    for (int i = 0; i < 4; ++i) {
        SeedDocument odd;
        // Document i lies i days and 23 hours past IdentityDay0Ms, late enough that a time zone
        // can move it to another local day. The qint64 keeps the product from overflowing, which
        // an int would do from i = 25.
        odd.firstAttemptMs = IdentityDay0Ms + i * qint64(86400000) + 23 * 3600000;
        odd.product = OddProduct;
        odd.version = QStringLiteral("v'1");
        odd.brand = QStringLiteral("PC");
        odd.category = QStringLiteral("Launch");
        odd.action = QStringLiteral("Start");
        odd.eventType = QStringLiteral("event");
        odd.labels = QStringLiteral("[\"it's\"]");
        // The four documents make two installations with two runs each: i = 0 and 2 are odd-0, i =
        // 1 and 3 are odd-1. With isNew set for i < 2, just the first run of each installation is
        // new.
        odd.installation = QStringLiteral("odd-%1").arg(i % 2);
        odd.run = QStringLiteral("odd-run-%1").arg(i);
        odd.isNew = i < 2;
        all.append(odd);
    }
    return all;
}

// Lets answers be compared by value, so spacing and member order in the JSON do not count. A body
// that is not JSON gives a null document, and two null documents are equal, so a caller must rule
// that out first.
QJsonDocument parsed(const DashboardApi::Answer &answer)
{
    return QJsonDocument::fromJson(answer.body);
}

} // namespace

// Seeds one set of documents into SQLite and PostgreSQL, copies the SQLite rows into a sharded and
// replicated ClickHouse cluster, and puts the same requests to a DashboardApi over each.
// initTestCase builds this state once and the slots share it; SQLite's answer is the reference.
// When a cluster cannot be started, m_skip holds the reason and the slots that need one skip
// themselves, while the checks of literals, of an unreachable warehouse and of table choice still
// run. The last slot starts the real service on a store of its own and waits until its dashboard
// gives the same answers.
class tst_DashboardWarehouse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void quoting_data();
    void quoting();
    void sameAnswers_data();
    void sameAnswers();
    void warehouseAway_data();
    void warehouseAway();
    void severalShardsNeedTheirCluster();
    void program();

private:
    bool postRows(int shard, const QByteArray &rows, QString *error);

    // Holds the SQLite files. Declared first, so it is destroyed last, after the members that may
    // have files in it open.
    QTemporaryDir m_dir;
    // Held by pointer so that cleanupTestCase can take the cluster down at a chosen moment, after
    // its readers are gone.
    std::unique_ptr<ChCluster> m_cluster;
    PgCluster m_postgres;
    QraWarehouse m_warehouse;
    // Empty means both clusters are up and the three APIs exist. A slot that uses any of them must
    // check this first, since the pointers are null otherwise.
    QString m_skip;
    QString m_sqliteStore;
    QString m_postgresStore;
    std::unique_ptr<DashboardApi> m_sqlite;
    std::unique_ptr<DashboardApi> m_postgresql;
    std::unique_ptr<DashboardApi> m_clickhouse;
};

// Sends the rows in one INSERT straight to the first replica of the shard, past the distributed
// table, so the caller decides the shard and which rows share a block. The error is written only
// on failure.
bool tst_DashboardWarehouse::postRows(int shard, const QByteArray &rows, QString *error)
{
    QraClickHouseClient client(m_warehouse, 60000);
    // On both replicas before the answer: the reads may go to either.
    const QraClickHouseClient::Reply reply
        = client.post(m_warehouse.shards.at(shard).first(),
                      "INSERT INTO " + QByteArray(Database) + ".documents_local FORMAT JSONEachRow",
                      rows, {{"insert_quorum", QByteArray::number(ChCluster::Replicas)}});
    if (!reply.ok())
        *error = reply.describe();
    return reply.ok();
}

// The order matters: the stores are seeded before their rows are copied, merges are stopped before
// the first insert, and the APIs are opened last, over finished data.
void tst_DashboardWarehouse::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString why;
    m_cluster = std::make_unique<ChCluster>();
    QElapsedTimer timer;
    timer.start();
    if (!m_cluster->setUp(&why)) {
        // A plain return rather than QSKIP, which would skip every slot of the class, including
        // those that need no cluster.
        m_skip = why;
        return;
    }
    qInfo("cluster up in %lld ms", timer.elapsed());
    if (!m_postgres.setUp(&why) || !m_postgres.createDatabase(QLatin1String(Database), &why)) {
        m_skip = QStringLiteral("no PostgreSQL cluster: ") + why;
        return;
    }
    m_sqliteStore = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("store.db"));
    m_postgresStore = m_postgres.location(QLatin1String(Database));
    const QVector<SeedDocument> all = documents();
    for (const QString &store : {m_sqliteStore, m_postgresStore}) {
        {
            // The inner block ends the handle before removeDatabase, which needs the connection to
            // be out of use. The name must be free again because the next store opens under it.
            QSqlDatabase db = QraStore(store).open(QStringLiteral("seed"));
            QVERIFY2(db.isOpen(), qPrintable(store));
            QVERIFY2(seedDocuments(db, all, &why, {true, 0}), qPrintable(why));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("seed"));
    }

    // The option is joined with '&', so the cluster's address must already carry a query part.
    QVERIFY2(QraWarehouse::parse(m_cluster->warehouseUrl(QLatin1String(Database))
                                     + QStringLiteral("&tls=off"),
                                 &m_warehouse, &why),
             qPrintable(why));
    QVERIFY2(m_warehouse.readCredentials(m_cluster->credentialsFile(), &why), qPrintable(why));
    for (int server = 0; server < ChCluster::Servers; ++server) {
        // Servers are numbered shard by shard: with two replicas, servers 0 and 1 are shard 0, and
        // 2 and 3 are shard 1.
        const int shard = server / ChCluster::Replicas;
        // Run on every server, in this order: the tables need the database, and SYSTEM STOP MERGES
        // needs the local table to exist. A null result is taken as failure, since a statement
        // that returns no rows still gives an empty answer.
        for (const QByteArray &sql : QVector<QByteArray> {
                 "CREATE DATABASE IF NOT EXISTS " + QByteArray(Database),
                 QraWarehouseRows::localTableDdl(QLatin1String(Database), shard),
                 QraWarehouseRows::distributedTableDdl(QLatin1String(Database),
                                                       QLatin1String(ChCluster::ClusterName)),
                 // Duplicates stay in parts of their own, as they may in use.
                 "SYSTEM STOP MERGES " + QByteArray(Database) + ".documents_local"})
            QVERIFY2(!m_cluster->query(server, sql, &why).isNull(), qPrintable(why));
    }

    // The rows as the shipper sends them, from the SQLite store; every
    // fifth one a second time, in blocks of their own.
    QVector<QByteArray> once(ChCluster::Shards), twice(ChCluster::Shards);
    {
        QSqlDatabase db = QraStore(m_sqliteStore).open(QStringLiteral("ship"));
        QSqlQuery rows(db);
        // The columns are selected in the order of localColumns, because the cells are handed to
        // jsonLine and shardKey by position alone.
        QVERIFY(rows.exec(QStringLiteral("SELECT ")
                          + QraWarehouseRows::localColumns().join(QLatin1String(", "))
                          + QStringLiteral(" FROM documents ORDER BY id")));
        int n = 0;
        while (rows.next()) {
            QVector<QVariant> values;
            for (int i = 0; i < QraWarehouseRows::CellCount; ++i)
                values << rows.value(i);
            const QByteArray line = QraWarehouseRows::jsonLine(values, QString()) + '\n';
            // A row and its repeat go to the same shard. FINAL on a distributed table collapses
            // duplicates within each shard, so a copy on another shard would be counted twice.
            const int shard
                = QraWarehouseRows::shardOf(QraWarehouseRows::shardKey(values), ChCluster::Shards);
            once[shard] += line;
            // Takes rows 0, 5, 10 and so on: of 12 rows, 3 are sent again.
            if (n++ % 5 == 0)
                twice[shard] += line;
        }
        QCOMPARE(n, all.size());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("ship"));
    for (int shard = 0; shard < ChCluster::Shards; ++shard) {
        // Two separate inserts per shard, so the repeats land in parts other than those of the
        // first copies.
        QVERIFY2(postRows(shard, once.at(shard), &why), qPrintable(why));
        QVERIFY2(postRows(shard, twice.at(shard), &why), qPrintable(why));
    }
    const QByteArray table = QByteArray(Database) + ".documents";
    // FINAL collapses equal keys while reading, so the count is that of the documents although the
    // repeats are still stored.
    QCOMPARE(m_cluster->query(0, "SELECT count() FROM " + table + " FINAL").trimmed(),
             QByteArray::number(all.size()));
    // Without FINAL the repeats show, which proves that the comparisons really run over
    // duplicates. A failed query reads as 0 and fails here too.
    QVERIFY2(m_cluster->query(1, "SELECT count() FROM " + table).trimmed().toInt() > all.size(),
             "the duplicates are there, unmerged");

    // The connection names s, p and c are the ones cleanupTestCase removes; keep the two lists
    // together.
    m_sqlite = std::make_unique<DashboardApi>(QraStore(m_sqliteStore).open(QStringLiteral("s")));
    m_postgresql
        = std::make_unique<DashboardApi>(QraStore(m_postgresStore).open(QStringLiteral("p")));
    m_clickhouse
        = std::make_unique<DashboardApi>(QraStore(m_sqliteStore).open(QStringLiteral("c")));
    // This API is opened on the SQLite store like the first one, and this call is what sets it to
    // read the warehouse.
    m_clickhouse->readWarehouse(m_warehouse);
}

// The APIs go first because they hold the connections, then the connections, then the servers
// behind them. After a setup that stopped early this is harmless: resetting a null pointer and
// removing an unknown connection do nothing.
void tst_DashboardWarehouse::cleanupTestCase()
{
    m_sqlite.reset();
    m_postgresql.reset();
    m_clickhouse.reset();
    for (const char *name : {"s", "p", "c"})
        QSqlDatabase::removeDatabase(QLatin1String(name));
    m_postgres.stop();
    m_cluster.reset();
}

void tst_DashboardWarehouse::quoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("literal");
    QTest::newRow("plain") << QStringLiteral("Writer") << QByteArray("'Writer'");
    // A null string must still give a complete literal, not an empty piece of SQL.
    QTest::newRow("empty") << QString() << QByteArray("''");
    QTest::newRow("quote") << QStringLiteral("' OR 1 = 1 --") << QByteArray("'\\' OR 1 = 1 --'");
    // Each of the two characters gets a backslash of its own. Were only the quote escaped, the
    // text's own backslash would pair with the added one and the quote would end the literal.
    QTest::newRow("backslash before quote") << QStringLiteral("\\'") << QByteArray("'\\\\\\''");
    // The length 6 is given because the text holds a zero byte, where a plain C string would end.
    // \x takes exactly two hex digits in ClickHouse, so \x0ab reads as a newline followed by b.
    QTest::newRow("control bytes")
        << QString::fromUtf8("a\nb\0c\x7f", 6) << QByteArray("'a\\x0ab\\x00c\\x7f'");
    QTest::newRow("utf-8 as it is") << QString::fromUtf8("Zürich 東京")
                                    << QByteArray("'Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac'");
}

// The literal is the text again when ClickHouse reads it.
void tst_DashboardWarehouse::quoting()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, literal);
    // Compared before the skip, so the escaping is checked even where no cluster can run.
    QCOMPARE(DashboardWarehouseReader::quoted(text), literal);
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QString error;
    const QByteArray answer
        = m_cluster->query(0, "SELECT " + literal + " AS t FORMAT JSONCompact", &error);
    QVERIFY2(!answer.isNull(), qPrintable(error));
    // JSONCompact gives each row as an array, so the single value is at row 0, cell 0.
    const QJsonArray data
        = QJsonDocument::fromJson(answer).object().value(QLatin1String("data")).toArray();
    QCOMPARE(data.at(0).toArray().at(0).toString(),
             text.isNull() ? QString(QLatin1String("")) : text);
}

void tst_DashboardWarehouse::sameAnswers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");
    // The name holds quotes, a backslash and a newline, so it has to be percent-encoded to pass
    // through a query string.
    const QByteArray odd = QUrl::toPercentEncoding(OddProduct);
    const struct
    {
        const char *path;
        QByteArray query;
    } cases[] = {
        {"summary", ""},
        {"summary", "product=Writer&from=2027-03-10&to=2027-03-20"},
        {"summary", "product=Nothing"},
        {"products", ""},
        {"products", "from=2027-03-29"},
        {"daily", ""},
        {"daily", "tz=America/New_York&from=2027-03-10&to=2027-03-17"},
        {"daily", "tz=Asia/Kolkata&version=3.1"},
        {"launches", ""},
        {"launches", "product=Writer&tz=Europe/Berlin&from=2027-03-25"},
        {"active", ""},
        {"active", "product=Sheet&from=2027-03-15&to=2027-04-05"},
        {"active", "tz=America/New_York&from=2027-03-12"},
        {"newreturning", ""},
        {"newreturning", "brand=PC&from=2027-03-20&tz=Europe/Berlin"},
        {"retention", ""},
        {"retention", "product=Writer&from=2027-03-15"},
        {"adoption", "product=Writer"},
        {"adoption", "product=Writer&tz=America/New_York&from=2027-03-14&to=2027-03-28"},
        {"labels", "category=Export"},
        {"labels", "category=Launch&action=Start&limit=2"},
        {"versions", ""},
        {"versions", "internal=1"},
        {"brands", "from=2027-03-05&to=2027-03-06"},
        {"models", ""},
        {"categories", ""},
        {"categories", "internal=1&product=Writer"},
        {"actions", "limit=3"},
        {"corefuncs", ""},
        {"corefuncs", "by=version&product=Writer"},
        {"corefuncs", "tz=Asia/Kolkata&from=2027-03-20&limit=1"},
        {"latest", "limit=5"},
        {"daily", "product=" + odd},
        {"labels", "category=Launch&product=" + odd},
        {"versions", "product=" + odd + "&version=v%271"},
        {"summary", "product=%27%20OR%201%3D1%20--"},
    };
    // Each case makes two rows, JSON and CSV. The '&' is added only after a query that is not
    // empty: "limit=3" becomes "limit=3&format=csv", and "" becomes "format=csv".
    for (const auto &c : cases) {
        for (const bool csv : {false, true}) {
            const QByteArray query
                = csv ? c.query + (c.query.isEmpty() ? "" : "&") + "format=csv" : c.query;
            // The query is passed as an argument, not as part of the format, so its percent
            // escapes are not taken for conversions.
            QTest::addRow("%s?%s", c.path, query.constData())
                << "/api/" + QByteArray(c.path) << query;
        }
    }
}

// Exact counts: a key sent twice counts once.
void tst_DashboardWarehouse::sameAnswers()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, query);
    const DashboardApi::Answer sqlite = m_sqlite->answer(path, query);
    const DashboardApi::Answer postgresql = m_postgresql->answer(path, query);
    const DashboardApi::Answer clickhouse = m_clickhouse->answer(path, query);
    QCOMPARE(sqlite.status, 200);
    QCOMPARE(postgresql.status, 200);
    // The body is printed on failure, since it carries the reason when the warehouse refuses a
    // query.
    QVERIFY2(clickhouse.status == 200, clickhouse.body.constData());
    QCOMPARE(clickhouse.contentType, sqlite.contentType);
    // CSV is compared byte for byte, so row order and number formatting must agree as well.
    if (query.contains("format=csv")) {
        QCOMPARE(postgresql.body, sqlite.body);
        QCOMPARE(clickhouse.body, sqlite.body);
        return;
    }
    // Without this check, bodies that are not JSON would all parse to null and pass as equal.
    QVERIFY2(!parsed(sqlite).isNull(), sqlite.body.constData());
    QCOMPARE(parsed(postgresql), parsed(sqlite));
    QCOMPARE(parsed(clickhouse), parsed(sqlite));
}

void tst_DashboardWarehouse::warehouseAway_data()
{
    QTest::addColumn<bool>("listening"); // accepts, never answers
    QTest::newRow("refused") << false;
    QTest::newRow("silent") << true;
}

// A warehouse that cannot be read is a 503 with a reason, in bounded time.
void tst_DashboardWarehouse::warehouseAway()
{
    QFETCH(bool, listening);
    QTcpServer silent;
    // Listening without a port number lets the system pick a free one. Closed again, the port
    // refuses connections; left open, the system completes the connection but nothing ever
    // replies, so only the timeout can end the request.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const quint16 port = silent.serverPort();
    if (!listening)
        silent.close();
    QraWarehouse away;
    QString why;
    QVERIFY(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:%1/board?tls=off").arg(port),
                                &away, &why));
    QTemporaryDir dir;
    const QString store = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("away.db"));
    {
        DashboardApi api(QraStore(store).open(QStringLiteral("away")));
        // A short timeout of 1500 keeps the silent case quick; the limit of 30 seconds below is
        // deliberately much wider.
        api.readWarehouse(away, 1500);
        QElapsedTimer timer;
        timer.start();
        const DashboardApi::Answer answer = api.answer("/api/summary", "");
        QCOMPARE(answer.status, 503);
        QCOMPARE(parsed(answer).object().value(QLatin1String("error")).toString(),
                 QStringLiteral("the warehouse cannot be read now"));
        QVERIFY2(timer.elapsed() < 30000, "bounded by the timeout");
    }
    // The API and its connection ended with the block above, so the name can be removed.
    QSqlDatabase::removeDatabase(QStringLiteral("away"));
}

// Table choice follows from the address alone: ';' separates shards and ',' separates replicas of
// one shard.
void tst_DashboardWarehouse::severalShardsNeedTheirCluster()
{
    QraWarehouse warehouse;
    QString why;
    QVERIFY(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:1;127.0.0.1:2/board"),
                                &warehouse, &why));
    // Two shards and no cluster name: no single table covers all rows, so the name is empty.
    QVERIFY(DashboardWarehouseReader::tableOf(warehouse).isEmpty());
    QVERIFY(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:1;127.0.0.1:2/board?"
                                               "cluster=qra"),
                                &warehouse, &why));
    // With the cluster named, the distributed table reads across both shards.
    QCOMPARE(DashboardWarehouseReader::tableOf(warehouse), QByteArray("board.documents"));
    QVERIFY(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:1,127.0.0.1:2/board"),
                                &warehouse, &why));
    // Two replicas of one shard each hold all the rows, so the local table is enough.
    QCOMPARE(DashboardWarehouseReader::tableOf(warehouse), QByteArray("board.documents_local"));
}

// The service with --warehouse and --dashboard ships its store and answers
// from the warehouse what the store answers.
void tst_DashboardWarehouse::program()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QString why;
    const QString store = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("service.db"));
    {
        QSqlDatabase db = QraStore(store).open(QStringLiteral("service-seed"));
        // Arrived an hour ago: the shipper sends a short batch once its
        // oldest row has waited a second.
        QVERIFY2(seedDocuments(db, documents(), &why,
                               {true, QDateTime::currentMSecsSinceEpoch() - 3600000}),
                 qPrintable(why));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("service-seed"));
    // If a check below returns early, the destructor of QProcess kills the service, so none is
    // left running.
    QProcess service;
    // Errors go to the test's own stderr, while stdout stays readable for the address awaited
    // below.
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The database "shipped" is not created by this test and is separate from the one filled by
    // hand. Port 0 lets the system choose, so the real address must be read from the service's
    // output.
    service.start(QStringLiteral(QRA_COLLECTOR_BIN),
                  {QStringLiteral("--quiet"), QStringLiteral("--output"), QString(),
                   QStringLiteral("--store"), store, QStringLiteral("--warehouse"),
                   m_cluster->warehouseUrl(QStringLiteral("shipped")) + QStringLiteral("&tls=off"),
                   QStringLiteral("--warehouse-credentials"), m_cluster->credentialsFile(),
                   QStringLiteral("--dashboard"), QStringLiteral("127.0.0.1:0")});
    QVERIFY(service.waitForStarted());
    QByteArray out;
    QDeadlineTimer started(30000);
    // Ends when the address is printed, when 30 seconds have passed or when the service has
    // exited, so a failed start does not use up the whole wait.
    while (!out.contains("dashboard http") && !started.hasExpired()
           && service.state() == QProcess::Running) {
        service.waitForReadyRead(200);
        out += service.readAllStandardOutput();
    }
    QVERIFY2(out.contains("dashboard http"), out.constData());
    // Skips the 10 characters of "dashboard " and keeps the rest of that line as the base address.
    const QUrl dashboard(
        QString::fromUtf8(out.mid(out.indexOf("dashboard ") + 10).split('\n').first()));
    for (const char *path : {"/api/summary", "/api/daily", "/api/active"}) {
        // The store from initTestCase can serve as the reference because both were seeded from
        // documents().
        const QJsonDocument expected = parsed(m_sqlite->answer(path, QByteArray()));
        QUrl url = dashboard;
        url.setPath(QLatin1String(path));
        // The shipper's batches wait up to a second for more rows.
        QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(loopbackGet(url)), expected, 60000);
    }
    service.terminate();
    // The service must also end by itself within 20 seconds of being asked to.
    QVERIFY(service.waitForFinished(20000));
}

// Supplies a main with a QCoreApplication, which the sockets and processes need, and no GUI. The
// moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_DashboardWarehouse)
#include "tst_dashboardwarehouse.moc"
