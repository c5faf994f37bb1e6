// The service shipping its documents to a ClickHouse cluster of two shards of
// two replicas, all started here on loopback ports.
#include "chcluster.h"

#include <QtTest/QtTest>

class TestWarehouse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cluster();

private:
    std::unique_ptr<ChCluster> m_cluster;
};

void TestWarehouse::initTestCase()
{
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
        const QByteArray macros = m_cluster->query(
            server, "SELECT substitution FROM system.macros ORDER BY macro FORMAT TSV", &error);
        // Ordered by name: replica, then shard.
        const QByteArray expected = "r" + QByteArray::number(server) + '\n'
            + QByteArray::number(server / ChCluster::Replicas + 1) + '\n';
        QVERIFY2(macros == expected, macros.constData());
    }
    QCOMPARE(m_cluster->query(0, "SELECT count() FROM system.clusters WHERE cluster = 'qra'"),
             QByteArray("4\n"));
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
    QTRY_COMPARE_WITH_TIMEOUT(m_cluster->query(1, "SELECT count() FROM probe"), QByteArray("2\n"),
                              30000);
    m_cluster->query(0, "DROP TABLE probe");
    m_cluster->query(1, "DROP TABLE probe");
}

QTEST_GUILESS_MAIN(TestWarehouse)
#include "tst_warehouse.moc"
