// A throwaway ClickHouse cluster for the tests: one ZooKeeper and two shards
// of two replicas each, every server in a temporary folder of its own and on
// loopback ports only, with the cluster and each server's macros (shard,
// replica) in its configuration. The user "qra" has a password; the file
// that credentialsFile() names holds it as the service reads it.
#ifndef CHCLUSTER_H
#define CHCLUSTER_H

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <array>
#include <memory>

class ChCluster
{
public:
    static constexpr int Shards = 2;
    static constexpr int Replicas = 2;
    static constexpr int Servers = Shards * Replicas;
    static const char ClusterName[];

    ChCluster() = default;
    ~ChCluster(); // kills every server
    ChCluster(const ChCluster &) = delete;
    ChCluster &operator=(const ChCluster &) = delete;

    // Writes the configurations, starts ZooKeeper and every server and waits
    // until each answers; false with a reason (why the tests skip).
    bool setUp(QString *why);

    // Server n (0 .. Servers - 1) is replica n % Replicas of shard
    // n / Replicas.
    bool start(int server, QString *why);
    void kill(int server); // SIGKILL, then waits for the process to end
    bool isRunning(int server) const;
    quint16 httpPort(int server) const { return m_nodes[server].http; }

    // --warehouse for the service: every shard's replicas, the database.
    QString warehouseUrl(const QString &database) const;
    QString credentialsFile() const;

    // Runs one statement on a server as the user qra; the body of the answer,
    // or a null array with the status and body in *error.
    QByteArray query(int server, const QByteArray &sql, QString *error = nullptr) const;

private:
    // A child that dies with the test, however the test ends.
    class Child : public QProcess
    {
    protected:
        void setupChildProcess() override;
    };
    struct Node
    {
        quint16 http = 0;
        quint16 tcp = 0;
        quint16 interserver = 0;
        std::unique_ptr<Child> process;
    };
    bool waitUntilAnswering(int server, QString *why);
    bool startZooKeeper(QString *why);
    QString nodeDir(int server) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Child> m_zookeeper;
    quint16 m_zookeeperPort = 0;
    std::array<Node, Servers> m_nodes;
};

#endif // CHCLUSTER_H
