// The service shipping its documents to a ClickHouse cluster of two shards of
// two replicas, all started here on loopback ports.
#include "chcluster.h"
#include "droppingproxy.h"

#include "qrastore.h"
#include "qrastorewriter.h"
#include "qrawarehouse.h"
#include "qrawarehouserows.h"
#include "qrawarehouseshipper.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>
#include <functional>

#include <curl/curl.h>

namespace {

// Generous: a loaded two-processor machine ships slowly, and a replica that
// was killed holds its shard's quorum until ZooKeeper lets its session go.
constexpr int DrainMs = 180000;

// A row to be written straight into a store's documents table. The tests fill it with brace lists
// in member order, so a new or moved field changes what those lists mean.
struct Document
{
    QString key;
    qint64 receivedMs = 0;
    qint64 firstAttemptMs = 0;
    QString pid;
    // A QVariant so that a test can store a number, a NULL (the default, invalid value) or a text
    // such as "seven" where a number belongs.
    QVariant funcStep;
};

// Fills a store without going through a service. The rows go in as one transaction: the first
// failing insert stops the loop and leaves its text in error, nothing is committed, and closing
// the connection discards what was inserted before it.
bool addDocuments(const QraStore &store, const QVector<Document> &documents, QString *error)
{
    const QString name = QStringLiteral("tst-warehouse-fill");
    bool ok = false;
    {
        // The inner scope ends the database handle and the query before removeDatabase(), which
        // needs both gone; Qt warns of a connection still in use otherwise.
        QSqlDatabase db = store.open(name);
        // The schema is prepared here because a fill can come before a shipper or writer has
        // opened the store. It must also bear a store that has its tables:
        // localRetentionKeepsUnshipped() fills the same file twice.
        ok = db.isOpen() && QraStore::prepareSchema(db, error) && db.transaction();
        QSqlQuery query(db);
        for (const Document &document : documents) {
            if (!ok)
                break;
            query.prepare(QStringLiteral(
                "INSERT INTO documents (idempotency_key, received_ms, first_attempt_ms, product,"
                " pid, func_step, raw) VALUES (?, ?, ?, 'editor', ?, ?, ?)"));
            query.addBindValue(document.key);
            query.addBindValue(document.receivedMs);
            query.addBindValue(document.firstAttemptMs);
            query.addBindValue(document.pid);
            query.addBindValue(document.funcStep);
            query.addBindValue(QStringLiteral("{\"pid\":\"%1\"}").arg(document.pid));
            ok = query.exec();
            if (!ok)
                *error = query.lastError().text();
        }
        ok = ok && db.commit();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Gives -1 when the query fails, so that a failure is not taken for an empty table. The table's
// name is joined into the SQL, since an identifier cannot be bound as a value; callers pass
// literals.
int countRows(const QraStore &store, const QString &table)
{
    const QString name = QStringLiteral("tst-warehouse-count");
    int count = -1;
    {
        QSqlDatabase db = store.open(name);
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) && query.next())
            count = query.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(name);
    return count;
}

// Without a write callback libcurl would print the answer to stdout. It takes a return value other
// than the number of bytes offered as an error and ends the transfer.
size_t ignoreBody(char *, size_t size, size_t count, void *)
{
    return size * count;
}

// One big-data upload, as a client sends it; the HTTP status, 0 when none.
int upload(quint16 port, const QString &key, const QString &installation)
{
    CURL *curl = curl_easy_init();
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(port) + "/bigdata";
    const QByteArray body = "{\"product\":\"editor\",\"pid\":\"account\",\"actions\":{\"event_"
                            "type\":\"CommonEvent\",\"event_action\":\"open\"}}";
    // libcurl copies each header's text into the list but does not copy the list itself, so the
    // list is freed after the transfer and not before.
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const QByteArray keyHeader = "Idempotency-Key: " + key.toUtf8();
    headers = curl_slist_append(headers, keyHeader.constData());
    const QByteArray installationHeader = "Installation-Id: " + installation.toUtf8();
    headers = curl_slist_append(headers, installationHeader.constData());
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Makes the request a POST. libcurl keeps the pointer without copying, so body has to live
    // until curl_easy_perform() returns; with no size given, the length is found by strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignoreBody);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Stays 0 when the transfer fails or times out, so a caller comparing with 204 counts that
    // upload as unanswered.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return int(status);
}

// libcurl may hand over one answer in several pieces, so each is appended to the QByteArray given
// as CURLOPT_WRITEDATA.
size_t collectBody(char *data, size_t size, size_t count, void *body)
{
    static_cast<QByteArray *>(body)->append(data, int(size * count));
    return size * count;
}

// The warehouse member of the service's GET /status; empty when none came.
QJsonObject warehouseStatus(quint16 port)
{
    CURL *curl = curl_easy_init();
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(port) + "/status";
    QByteArray body;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    // An answer that is no JSON, or lacks the member, gives an empty object too. Callers that wait
    // for 0 therefore read numbers with a default of -1, or a missing member would pass as 0.
    return ok ? QJsonDocument::fromJson(body).object().value(QLatin1String("warehouse")).toObject()
              : QJsonObject();
}

// A service as operators run it, shipping to the cluster.
class Service
{
public:
    // Ships to the whole cluster, over plain HTTP. The "&" relies on warehouseUrl() having begun
    // the query part of the URL already.
    bool start(const QString &store, const ChCluster &cluster, const QString &database)
    {
        return start(store, cluster.warehouseUrl(database) + QStringLiteral("&tls=off"),
                     cluster.credentialsFile());
    }
    // Starts the service on a port of the system's choosing and learns which from the first line
    // it prints. False when the process does not start or that line is not "port " and a number
    // above 0. Can be called again after kill(), with the same store, to play a restart.
    bool start(const QString &store, const QString &location, const QString &credentials)
    {
        m_process = std::make_unique<QProcess>();
        // The service's messages go to the test's own stderr, while its stdout stays readable here
        // for the port line.
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->start(QStringLiteral(QRA_COLLECTOR_BIN),
                         {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--quiet"),
                          QStringLiteral("--output"), QString(), QStringLiteral("--store"),
                          QStringLiteral("sqlite:") + store, QStringLiteral("--warehouse"),
                          location, QStringLiteral("--warehouse-credentials"), credentials});
        if (!m_process->waitForStarted(10000))
            return false;
        QByteArray line;
        // A read can return part of a line, so the pieces are joined until the newline. The 30 s
        // limit holds for each wait, not for the loop as a whole.
        while (!line.endsWith('\n') && m_process->waitForReadyRead(30000))
            line += m_process->readLine();
        // From "port 40123\n", mid(5) leaves "40123\n" and trimmed() drops the newline. Text that
        // is no number becomes 0 and is refused below.
        m_port = quint16(line.mid(5).trimmed().toUInt());
        return line.startsWith("port ") && m_port > 0;
    }
    // Ends the process with no chance to finish its work, which is what a crash looks like to the
    // store. Dropping the QProcess makes isRunning() false until the next start().
    void kill()
    {
        m_process->kill();
        m_process->waitForFinished(10000);
        m_process.reset();
    }
    bool isRunning() const { return m_process && m_process->state() == QProcess::Running; }
    quint16 port() const { return m_port; }
    // An orderly end, unlike kill(), which is the last resort when the process is still there
    // after 10 s.
    ~Service()
    {
        if (m_process) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000))
                kill();
        }
    }

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

// Polls the servers (no event loop needed: they run elsewhere) until the
// condition holds or the time is up.
bool waitFor(const std::function<bool()> &condition, int ms)
{
    // The condition is tested before the deadline, so it runs at least once. A condition that
    // itself takes long, such as a slow query, can overrun the time.
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// The texts end in Z and so are read as UTC; without it Qt would take them as local time, and the
// midnight case would depend on the machine's time zone.
qint64 toMs(const char *utc)
{
    return QDateTime::fromString(QLatin1String(utc), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

} // namespace

// One cluster serves all the test functions, which Qt Test runs in the order declared; they stay
// apart by using databases and store files of their own. Servers 0 and 1 are the replicas of the
// first shard, 2 and 3 those of the second. drainAfterCrashes() kills server 1 and has to start it
// again, because later functions ship to it.
class TestWarehouse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cluster();
    void retries_data();
    void retries();
    void drainAfterCrashes();
    void localRetentionKeepsUnshipped();
    void textsArriveExactly();
    void lagCountsWhatWaits();
    void statusShowsTheLag();

private:
    // A null answer means the query failed, an empty one that it succeeded with no output. On
    // failure the server's error is returned in place of the answer, so a failed QCOMPARE shows
    // it; toInt() on such a text gives 0, which keeps a polling condition waiting.
    QByteArray value(int server, const QByteArray &sql)
    {
        QString error;
        const QByteArray answer = m_cluster->query(server, sql, &error);
        return answer.isNull() ? error.toUtf8() : answer.trimmed();
    }

    std::unique_ptr<ChCluster> m_cluster;
    QTemporaryDir m_dir;
    // Numbers the databases of retries(): retries1, retries2 and so on, so that no case counts
    // another's rows.
    int m_round = 0;
};

// A QSKIP here skips the whole test object, so a machine that cannot bring up the cluster reports
// a skip with the reason instead of failures.
void TestWarehouse::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_cluster = std::make_unique<ChCluster>();
    QString why;
    QElapsedTimer timer;
    timer.start();
    if (!m_cluster->setUp(&why))
        QSKIP(qPrintable(why));
    qInfo("cluster up in %lld ms", timer.elapsed());
}

// Each server knows the cluster and its own place in it, and a replicated
// table written on one replica is read on the other.
void TestWarehouse::cluster()
{
    QString error;
    for (int server = 0; server < ChCluster::Servers; ++server) {
        // With two replicas to a shard, server 3 must answer "r3" and 3 / 2 + 1 = 2.
        const QByteArray macros = m_cluster->query(
            server, "SELECT substitution FROM system.macros ORDER BY macro FORMAT TSV", &error);
        // Ordered by name: replica, then shard.
        const QByteArray expected = "r" + QByteArray::number(server) + '\n'
            + QByteArray::number(server / ChCluster::Replicas + 1) + '\n';
        QVERIFY2(macros == expected, macros.constData());
    }
    // system.clusters has a row for each replica: two shards of two make 4.
    QCOMPARE(m_cluster->query(0, "SELECT count() FROM system.clusters WHERE cluster = 'qra'"),
             QByteArray("4\n"));
    // Both servers are in the first shard, so {shard} gives them the same ZooKeeper path and
    // {replica} a different name under it; that makes the two tables copies of each other.
    for (int server : {0, 1}) {
        QVERIFY2(!m_cluster
                      ->query(server,
                              "CREATE TABLE probe (n UInt32) ENGINE = "
                              "ReplicatedMergeTree('/clickhouse/probe/{shard}', '{replica}') "
                              "ORDER BY n",
                              &error)
                      .isNull(),
                 qPrintable(error));
    }
    QVERIFY(!m_cluster->query(0, "INSERT INTO probe VALUES (1), (2)", &error).isNull());
    // Replication runs in the background after the INSERT is answered, so the other replica is
    // polled.
    QTRY_COMPARE_WITH_TIMEOUT(m_cluster->query(1, "SELECT count() FROM probe"), QByteArray("2\n"),
                              30000);
    m_cluster->query(0, "DROP TABLE probe");
    m_cluster->query(1, "DROP TABLE probe");
}

// The cases for retries(). A rowsStored of -1 leaves the count without FINAL unchecked: across
// midnight the table may hold two rows or, once a background merge has run, one.
void TestWarehouse::retries_data()
{
    QTest::addColumn<int>("answersDropped");
    QTest::addColumn<bool>("retryToSameReplica");
    QTest::addColumn<bool>("acrossMidnight");
    QTest::addColumn<bool>("malformedRow");
    QTest::addColumn<int>("rowsStored"); // count() without FINAL: retried blocks dropped
    QTest::addColumn<int>("rowsFinal");
    QTest::addColumn<int>("rowsRejected");

    // Server 0 stores the block but its answer is lost. The second address leads to server 0
    // again, so it sees the same block twice and must keep 20 rows, not 40.
    QTest::newRow("unknown status, the same replica again")
        << 1 << true << false << false << 20 << 20 << 0;
    // The repeated block now reaches server 1, which did not take the first INSERT itself, so
    // deduplication has to work across the replicas.
    QTest::newRow("unknown status, then the other replica")
        << 1 << false << false << false << 20 << 20 << 0;
    // Two services hold the same key, received either side of midnight:
    // both rows go to the partition of its first attempt, where they merge.
    QTest::newRow("retry across midnight") << 0 << false << true << false << -1 << 1 << 0;
    // The document with i == 7 gets "seven" as its func_step: 20 - 1 = 19 rows are stored and 1 is
    // rejected.
    QTest::newRow("one malformed row") << 0 << false << false << true << 19 << 19 << 1;
}

// One shard's pair of replicas, reached through proxies where answers are to
// be lost; every case in a database of its own.
void TestWarehouse::retries()
{
    QFETCH(int, answersDropped);
    QFETCH(bool, retryToSameReplica);
    QFETCH(bool, acrossMidnight);
    QFETCH(bool, malformedRow);
    QFETCH(int, rowsStored);
    QFETCH(int, rowsFinal);
    QFETCH(int, rowsRejected);

    const QString database = QStringLiteral("retries%1").arg(++m_round);
    // Both proxies lead to server 0. The second drops nothing and merely gives that server another
    // address, so that a retry to the "next" replica meets the same server.
    DroppingProxy dropping(m_cluster->httpPort(0), answersDropped);
    DroppingProxy passing(m_cluster->httpPort(0), 0);
    QVERIFY(dropping.listen() && passing.listen());
    QraWarehouse warehouse;
    QString error;
    // With an answer to drop, the first address is the dropping proxy and the second is server 0
    // through the other proxy or server 1 directly. With none to drop, the two servers are
    // addressed directly.
    const quint16 second = retryToSameReplica ? passing.port() : m_cluster->httpPort(1);
    const quint16 first = answersDropped > 0 ? dropping.port() : m_cluster->httpPort(0);
    QVERIFY2(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:%1,127.0.0.1:%2/%3?tls=off")
                                     .arg(first)
                                     .arg(second)
                                     .arg(database),
                                 &warehouse, &error),
             qPrintable(error));
    QVERIFY2(warehouse.readCredentials(m_cluster->credentialsFile(), &error), qPrintable(error));

    // The shipper makes the tables on the servers it knows; when it knows one
    // server twice, the other replica still counts towards the quorum.
    for (int server : {0, 1}) {
        QVERIFY(!m_cluster->query(server, "CREATE DATABASE " + database.toUtf8(), &error).isNull());
        QVERIFY2(!m_cluster->query(server, QraWarehouseRows::localTableDdl(database, 0), &error)
                      .isNull(),
                 qPrintable(error));
    }
    QVector<QVector<Document>> stores(acrossMidnight ? 2 : 1);
    if (acrossMidnight) {
        // Both copies share this first attempt and were received 50 ms and 200 ms after it, the
        // second of them in the new year. Partitioned by arrival they would lie in different days
        // and could not merge.
        const qint64 first = toMs("2026-12-31T23:59:59.900Z");
        stores[0] = {{QStringLiteral("midnight"), toMs("2026-12-31T23:59:59.950Z"), first,
                      QStringLiteral("p"), QVariant()}};
        stores[1] = {{QStringLiteral("midnight"), toMs("2027-01-01T00:00:00.100Z"), first,
                      QStringLiteral("p"), QVariant()}};
    } else {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < 20; ++i)
            stores[0].append(
                {QStringLiteral("k%1").arg(i), now, now, QStringLiteral("p%1").arg(i),
                 malformedRow && i == 7 ? QVariant(QStringLiteral("seven")) : QVariant(i)});
    }
    QraWarehouseShipper::Options options;
    // Short waits keep the cases quick. The quorum's 10 s stay below the request's 30 s, so that
    // the server can report a missed quorum before the client gives up.
    options.flushMs = 100;
    options.firstBackoffMs = 50;
    options.quorumTimeoutMs = 10000;
    options.requestTimeoutMs = 30000;
    std::vector<std::unique_ptr<QraWarehouseShipper>> shippers;
    std::vector<QraStore> locals;
    for (int i = 0; i < stores.size(); ++i) {
        locals.emplace_back(QStringLiteral("sqlite:") + m_dir.filePath(database)
                            + QString::number(i) + QStringLiteral(".db"));
        QVERIFY2(addDocuments(locals.back(), stores[i], &error), qPrintable(error));
        shippers.push_back(
            std::make_unique<QraWarehouseShipper>(locals.back(), warehouse, options));
        QVERIFY2(shippers.back()->start(&error), qPrintable(error));
    }
    // Both counts are needed: no batch is pending either before the first one has been formed,
    // while the rows are still unformed.
    for (const auto &shipper : shippers) {
        QTRY_VERIFY_WITH_TIMEOUT(
            shipper->status().pendingBatches == 0 && shipper->status().unformedRows == 0, DrainMs);
    }
    const QByteArray table = database.toUtf8() + ".documents_local";
    for (int server : {0, 1}) {
        // Each replica is asked for its own local table, so this also waits for replication to
        // bring the rows to the one that did not take the INSERT.
        QTRY_COMPARE_WITH_TIMEOUT(value(server, "SELECT count() FROM " + table + " FINAL"),
                                  QByteArray::number(rowsFinal), 30000);
        // FINAL would hide a block stored twice; the plain count shows it.
        if (rowsStored >= 0)
            QCOMPARE(value(server, "SELECT count() FROM " + table), QByteArray::number(rowsStored));
    }
    // Proves that the answer was really lost. Otherwise the case could pass without a retry having
    // taken place.
    QCOMPARE(dropping.dropped(), answersDropped);
    if (acrossMidnight) {
        QCOMPARE(value(0, "SELECT groupUniqArray(toString(day)) FROM " + table),
                 QByteArray("['2026-12-31']"));
    }
    // The malformed row must not hold back the other 19. It is absent from the cluster, recorded
    // in the store's own table and counted in the shipper's status.
    if (malformedRow) {
        QCOMPARE(value(0, "SELECT countIf(idempotency_key = 'k7') FROM " + table), QByteArray("0"));
        QCOMPARE(countRows(locals.front(), QStringLiteral("warehouse_rejected")), rowsRejected);
        QCOMPARE(shippers.front()->status().rejectedRows, qint64(rowsRejected));
    }
}

// Two services in front of the cluster; a replica and then a service die
// midway. Once both are back and have drained, every key a client was
// answered for is there, once.
void TestWarehouse::drainAfterCrashes()
{
    const QString database = QStringLiteral("drain");
    const int documents = 400;
    Service services[2];
    const QString stores[2] = {m_dir.filePath(QStringLiteral("service0.db")),
                               m_dir.filePath(QStringLiteral("service1.db"))};
    for (int i = 0; i < 2; ++i)
        QVERIFY(services[i].start(stores[i], *m_cluster, database));

    const QByteArray table = database.toUtf8() + ".documents";
    const QByteArray distinct = "SELECT uniqExact(idempotency_key) FROM " + table;
    QSet<QString> answered;
    int reachable = 0; // keys that can arrive while shard 1 lacks a replica
    // 23 is odd and the services take turns, so an installation reaches both: keys 5 and 28 are
    // both of installation-5 and go to services 1 and 0. The two must agree on its shard.
    auto installationOf = [](int i) { return QStringLiteral("installation-%1").arg(i % 23); };
    for (int i = 0; i < documents; ++i) {
        // At i = 133. The 133 keys sent so far have to be readable before server 1 is killed.
        if (i == documents / 3) {
            // Shipping has begun when the replica goes.
            QVERIFY(waitFor([&] { return value(0, distinct).toInt() >= reachable; }, DrainMs));
            m_cluster->kill(1);
        }
        // At i = 266. The wait covers the first 133 keys and the later ones of the second shard,
        // which still has both replicas.
        if (i == 2 * documents / 3) {
            // The other shard went on; the first keeps its batches for later.
            QVERIFY(waitFor([&] { return value(0, distinct).toInt() >= reachable; }, DrainMs));
            // Its store still holds batches for the first shard, which cannot reach their quorum;
            // the restart below has to find and ship them.
            services[0].kill();
        }
        const QString key = QStringLiteral("key-%1").arg(i);
        // The services take turns until the first is killed; from then on the second takes the
        // uploads.
        Service &service = services[0].isRunning() ? services[i % 2] : services[1];
        if (upload(service.port(), key, installationOf(i)) == 204)
            answered.insert(key);
        // shardOf() counts from 0, so 1 is the second shard, on servers 2 and 3. Later keys of the
        // first shard are left out, or the wait at 266 would never end.
        if (i < documents / 3
            || QraWarehouseRows::shardOf(QraWarehouseRows::shardKey(installationOf(i), QString()),
                                         ChCluster::Shards)
                == 1)
            ++reachable;
    }
    // A client that heard nothing sends again, here to the other service.
    for (int i = 0; i < 40; ++i) {
        // The even keys went to service 0 the first time, so their second copies lie in the other
        // service's store and are shipped from there. The cluster must still end with one row for
        // each.
        const QString key = QStringLiteral("key-%1").arg(i);
        if (upload(services[1].port(), key, installationOf(i)) == 204)
            answered.insert(key);
    }
    QCOMPARE(answered.size(), documents);
    QString why;
    // The replica comes back first, so the first shard can have its quorum again; then service 0
    // resumes on its old store.
    QVERIFY2(m_cluster->start(1, &why), qPrintable(why));
    QVERIFY(services[0].start(stores[0], *m_cluster, database));

    // The distinct count shows that no key is missing, whatever the duplicates; the FINAL count
    // then shows that none is there twice.
    QTRY_COMPARE_WITH_TIMEOUT(value(0, distinct), QByteArray::number(documents), DrainMs);
    QTRY_COMPARE_WITH_TIMEOUT(value(0, "SELECT count() FROM " + table + " FINAL"),
                              QByteArray::number(documents), 60000);
    // value() has trimmed the last newline, so the split leaves no empty key at the end.
    const QList<QByteArray> keys
        = value(0, "SELECT idempotency_key FROM " + table + " FINAL FORMAT TSV").split('\n');
    QSet<QString> stored;
    for (const QByteArray &key : keys)
        stored.insert(QString::fromUtf8(key));
    QCOMPARE(stored, answered);
    // Both shards took a share, each replica holds its shard's, and each
    // installation is on one shard only.
    QSet<QByteArray> installations;
    // Steps through servers 0 and 2, the first replica of each shard; server + 1 is its partner.
    for (int server = 0; server < ChCluster::Servers; server += ChCluster::Replicas) {
        const QByteArray local = "SELECT count() FROM drain.documents_local FINAL";
        QVERIFY(value(server, local).toInt() > 0);
        QVERIFY(waitFor([&] { return value(server + 1, local) == value(server, local); }, 60000));
        for (const QByteArray &installation :
             value(server, "SELECT DISTINCT installation_id FROM drain.documents_local FORMAT TSV")
                 .split('\n')) {
            QVERIFY2(!installations.contains(installation), installation.constData());
            installations.insert(installation);
        }
    }
    // With none seen on two shards, the two sets must add up to the 23 installations sent.
    QCOMPARE(installations.size(), 23);
}

// The store's retention deletes what has been shipped and keeps what has
// not, however old.
void TestWarehouse::localRetentionKeepsUnshipped()
{
    const QString database = QStringLiteral("retention");
    const QraStore store(QStringLiteral("sqlite:")
                         + m_dir.filePath(QStringLiteral("retention.db")));
    // 30 days are 2592000000 ms, more than a 32-bit int holds, hence the cast. That is well past
    // the 7 days of retention below.
    const qint64 old = QDateTime::currentMSecsSinceEpoch() - qint64(30) * 86400000;
    QVector<Document> shipped, unshipped;
    for (int i = 0; i < 10; ++i)
        shipped.append({QStringLiteral("s%1").arg(i), old, old, QStringLiteral("p"), QVariant()});
    for (int i = 0; i < 5; ++i)
        unshipped.append({QStringLiteral("u%1").arg(i), old, old, QStringLiteral("p"), QVariant()});
    QString error;
    QVERIFY2(addDocuments(store, shipped, &error), qPrintable(error));
    QraWarehouse warehouse;
    QVERIFY(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:%1,127.0.0.1:%2/%3?tls=off")
                                    .arg(m_cluster->httpPort(0))
                                    .arg(m_cluster->httpPort(1))
                                    .arg(database),
                                &warehouse, &error));
    QVERIFY(warehouse.readCredentials(m_cluster->credentialsFile(), &error));
    QraWarehouseShipper::Options options;
    options.flushMs = 100;
    {
        // The shipper ends with this scope, before the second fill. Were it still running, it
        // could ship those five documents too and they would no longer be kept.
        QraWarehouseShipper shipper(store, warehouse, options);
        QVERIFY2(shipper.start(&error), qPrintable(error));
        QVERIFY(waitFor(
            [&] {
                return shipper.status().shippedRows == 10 && shipper.status().pendingBatches == 0;
            },
            DrainMs));
        QVERIFY(waitFor([&] { return shipper.lag().rows == 0; }, DrainMs));
        QCOMPARE(shipper.lag().oldestAgeMs, qint64(0));
    }
    QVERIFY2(addDocuments(store, unshipped, &error), qPrintable(error));
    QraStoreWriter::Options writerOptions;
    writerOptions.retentionDays = 7;
    // By age alone all 15 documents would go. This condition limits the deletion to shipped ones,
    // which leaves 5.
    writerOptions.documentRetentionCondition = QraWarehouseShipper::shippedCondition();
    // Nothing is submitted to the writer; it is started for its retention alone, so its results
    // are ignored.
    QraStoreWriter writer(store, writerOptions, [](const QVector<QraStoreWriter::Result> &) {});
    QVERIFY2(writer.start(&error), qPrintable(error));
    QVERIFY(waitFor([&] { return countRows(store, QStringLiteral("documents")) == 5; }, 30000));
}

// Texts that JSON must escape, and some that it need not, arrive as stored.
void TestWarehouse::textsArriveExactly()
{
    const QString database = QStringLiteral("texts");
    // Among these are control characters, letters of two and three bytes in UTF-8, and a character
    // outside the basic plane, which is two units in a QString and four bytes in UTF-8.
    const QString text = QStringLiteral("quote \" backslash \\ newline \n tab \t bell \a "
                                        "\u00e9\u4e2d \U0001F600 slash /");
    const QraStore store(QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("texts.db")));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QString error;
    QVERIFY2(addDocuments(store, {{QStringLiteral("t1"), now, now, text, QVariant()}}, &error),
             qPrintable(error));
    QraWarehouse warehouse;
    QVERIFY(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:%1,127.0.0.1:%2/%3?tls=off")
                                    .arg(m_cluster->httpPort(0))
                                    .arg(m_cluster->httpPort(1))
                                    .arg(database),
                                &warehouse, &error));
    QVERIFY(warehouse.readCredentials(m_cluster->credentialsFile(), &error));
    QraWarehouseShipper::Options options;
    options.flushMs = 100;
    QraWarehouseShipper shipper(store, warehouse, options);
    QVERIFY2(shipper.start(&error), qPrintable(error));
    QVERIFY(waitFor([&] { return shipper.status().shippedRows == 1; }, DrainMs));
    // Comparing in hex avoids the escapes the server would put into its text output. hex() writes
    // capitals and toHex() small letters, hence toUpper().
    QCOMPARE(value(0, "SELECT hex(pid) FROM texts.documents_local"),
             text.toUtf8().toHex().toUpper());
}

// A warehouse that cannot be reached: the documents wait, formed or not,
// and their age runs from their arrival.
void TestWarehouse::lagCountsWhatWaits()
{
    const QraStore store(QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("lag.db")));
    // Document i arrived i ms after this moment, so the oldest is the first, an hour old.
    const qint64 hourAgo = QDateTime::currentMSecsSinceEpoch() - 3600000;
    QVector<Document> documents;
    for (int i = 0; i < 5; ++i)
        documents.append(
            {QStringLiteral("l%1").arg(i), hourAgo + i, hourAgo, QStringLiteral("p"), QVariant()});
    QString error;
    QVERIFY2(addDocuments(store, documents, &error), qPrintable(error));
    QraWarehouse warehouse;
    // Port 1 on loopback: refused at once.
    QVERIFY(QraWarehouse::parse(QStringLiteral("clickhouse://127.0.0.1:1/lag?tls=off"), &warehouse,
                                &error));
    QraWarehouseShipper::Options options;
    options.flushMs = 100;
    QraWarehouseShipper shipper(store, warehouse, options);
    QCOMPARE(shipper.lag().rows, qint64(0)); // not started: not looked yet
    QVERIFY2(shipper.start(&error), qPrintable(error));
    QCOMPARE(shipper.lag().rows, qint64(5)); // all unformed
    // The rows have now moved from unformed to pending. The lag must still be 5: counted in both
    // states they would make 10.
    QVERIFY(waitFor([&] { return shipper.status().pendingRows == 5; }, DrainMs));
    const QraWarehouseShipper::Lag lag = shipper.lag();
    QCOMPARE(lag.rows, qint64(5));
    // At least the hour since arrival, with ten minutes to spare for a slow machine.
    QVERIFY2(lag.oldestAgeMs >= 3600000 && lag.oldestAgeMs < 3600000 + 600000,
             qPrintable(QString::number(lag.oldestAgeMs)));
}

// The service's status while its warehouse is away: the documents wait and
// their age grows; once it is back they drain, and the lag is gone.
void TestWarehouse::statusShowsTheLag()
{
    const QString database = QStringLiteral("statuslag");
    // The proxies make the warehouse vanish and return at fixed addresses while the cluster itself
    // stays up. They refuse from before the service starts, so it has to start without its
    // warehouse.
    DroppingProxy first(m_cluster->httpPort(0), 0);
    DroppingProxy second(m_cluster->httpPort(1), 0);
    QVERIFY(first.listen() && second.listen());
    first.setRefusing(true);
    second.setRefusing(true);
    Service service;
    QVERIFY(service.start(m_dir.filePath(QStringLiteral("statuslag.db")),
                          QStringLiteral("clickhouse://127.0.0.1:%1,127.0.0.1:%2/%3?tls=off")
                              .arg(first.port())
                              .arg(second.port())
                              .arg(database),
                          m_cluster->credentialsFile()));
    QCOMPARE(warehouseStatus(service.port()).value(QLatin1String("rowsPending")).toInt(-1), 0);
    // An upload is answered 204 although the warehouse is away: accepting a document does not wait
    // for shipping it.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(upload(service.port(), QStringLiteral("lag-%1").arg(i), QStringLiteral("i")), 204);

    QJsonObject lag;
    QVERIFY(waitFor(
        [&] {
            // Kept outside the lambda, so that the checks after the wait look at the same answer
            // that ended it.
            lag = warehouseStatus(service.port());
            return lag.value(QLatin1String("rowsPending")).toInt() == 5
                && lag.value(QLatin1String("failing")).toBool();
        },
        DrainMs));
    const double age = lag.value(QLatin1String("oldestPendingAgeMs")).toDouble();
    // The member must be there as a JSON null; a missing one would be undefined, for which
    // isNull() is false.
    QVERIFY(lag.value(QLatin1String("lastShippedAt")).isNull());
    QVERIFY(waitFor(
        [&] {
            return warehouseStatus(service.port())
                       .value(QLatin1String("oldestPendingAgeMs"))
                       .toDouble()
                > age + 500;
        },
        DrainMs));

    first.setRefusing(false);
    second.setRefusing(false);
    QVERIFY(waitFor(
        [&] {
            // The defaults -1, -1 and true are values that fail the condition, so an answer that
            // lacks a member keeps the wait going.
            lag = warehouseStatus(service.port());
            return lag.value(QLatin1String("rowsPending")).toInt(-1) == 0
                && lag.value(QLatin1String("oldestPendingAgeMs")).toDouble(-1) == 0
                && !lag.value(QLatin1String("failing")).toBool(true);
        },
        DrainMs));
    // The time is in ms since the epoch and must lie within the last ten minutes.
    QVERIFY(lag.value(QLatin1String("lastShippedAt")).toDouble()
            > double(QDateTime::currentMSecsSinceEpoch() - 600000));
    QCOMPARE(value(0, "SELECT count() FROM " + database.toUtf8() + ".documents_local FINAL"),
             QByteArray("5"));
}

// Runs on a QCoreApplication, so no display is needed. The moc include that follows is required
// because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestWarehouse)
#include "tst_warehouse.moc"
