/*
 * Runs a ZooKeeper and the ClickHouse servers as child processes of the test and sends them
 * statements over HTTP with libcurl. setUp() has to come first, because it creates the folder and
 * picks the ports that the other paths, URLs and queries are built from. It writes the servers'
 * configurations before anything runs, then waits for ZooKeeper, which those configurations point
 * to, and only then starts the servers one by one. Afterwards kill() and start() can take a single
 * server down and bring it back with the same ports and data.
 */
#include "chcluster.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <curl/curl.h>

#include <signal.h>
#include <sys/prctl.h>

const char ChCluster::ClusterName[] = "qra";

namespace {

const char Server[] = "/usr/sbin/clickhouse-server";
const char ZooKeeperJar[] = "/usr/share/java/zookeeper.jar";
const char Password[] = "t3st-only";

// Ports the kernel hands out now; all are held until every one is picked,
// so no two are the same.
QVector<quint16> freePorts(int count)
{
    // The listening sockets close when this vector goes out of scope, which frees the ports for
    // the processes that are to bind them.
    std::vector<std::unique_ptr<QTcpServer>> servers;
    QVector<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<QTcpServer>();
        // Port 0 lets the kernel choose. One failure gives up the whole set, and setUp() takes the
        // empty vector as the error.
        if (!server->listen(QHostAddress::LocalHost, 0))
            return {};
        ports.append(server->serverPort());
        servers.push_back(std::move(server));
    }
    return ports;
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// libcurl may call this several times for one body, so it appends. Returning any other count than
// the one received would make libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t count, void *target)
{
    static_cast<QByteArray *>(target)->append(data, int(size * count));
    return size * count;
}

} // namespace

// Runs in the child between fork and exec, and the setting survives the exec. The kernel sends the
// signal when the thread that started the child ends, so start servers from a thread that outlives
// their use.
void ChCluster::Child::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Servers go before the ZooKeeper they depend on. All this happens before the members are
// destroyed, so the processes are stopped before m_dir removes their folders. It also cleans up
// after a setUp() that failed halfway.
ChCluster::~ChCluster()
{
    for (int i = 0; i < Servers; ++i)
        kill(i);
    if (m_zookeeper) {
        m_zookeeper->kill();
        m_zookeeper->waitForFinished(10000);
    }
}

QString ChCluster::nodeDir(int server) const
{
    return m_dir->filePath(QStringLiteral("ch%1").arg(server));
}

bool ChCluster::setUp(QString *why)
{
    if (!QFileInfo(QLatin1String(Server)).isExecutable()
        || !QFileInfo::exists(QLatin1String(ZooKeeperJar))) {
        *why = QStringLiteral("no ClickHouse server or ZooKeeper installed (Debian: "
                              "clickhouse-server, zookeeperd)");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/qra-ch-XXXXXX"));
    if (!m_dir->isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    // One port for ZooKeeper and three for each server: 1 + 3 * 4 = 13.
    const QVector<quint16> ports = freePorts(1 + 3 * Servers);
    if (ports.isEmpty()) {
        *why = QStringLiteral("no free loopback ports");
        return false;
    }
    m_zookeeperPort = ports[0];
    // Index 0 is ZooKeeper's, so server 2 gets ports[7], ports[8] and ports[9], and server 3 ends
    // the list at ports[12].
    for (int i = 0; i < Servers; ++i) {
        m_nodes[i].http = ports[1 + 3 * i];
        m_nodes[i].tcp = ports[2 + 3 * i];
        m_nodes[i].interserver = ports[3 + 3 * i];
    }

    // All servers share this one users file. They also log in to each other as this user, so the
    // password here must match the one in the cluster definition below.
    QByteArray users = "<yandex><profiles><default/></profiles><quotas><default/></quotas><users>"
                       "<qra><password>";
    users += Password;
    users += "</password><networks><ip>127.0.0.1</ip></networks><profile>default</profile>"
             "<quota>default</quota></qra></users></yandex>\n";
    QByteArray cluster = "<remote_servers><";
    cluster += ClusterName;
    cluster += '>';
    for (int shard = 0; shard < Shards; ++shard) {
        // With internal replication a Distributed table writes to one replica of the shard and
        // leaves the copying to the replicated table. Otherwise it would write to each replica
        // itself.
        cluster += "<shard><internal_replication>true</internal_replication>";
        // Servers reach each other on the native TCP port, not the HTTP one. Shard 1, replica 0 is
        // m_nodes[1 * 2 + 0], that is server 2, the same numbering as in warehouseUrl().
        for (int replica = 0; replica < Replicas; ++replica)
            cluster += "<replica><host>127.0.0.1</host><port>"
                + QByteArray::number(m_nodes[shard * Replicas + replica].tcp)
                + "</port><user>qra</user><password>" + Password + "</password></replica>";
        cluster += "</shard>";
    }
    cluster += "</";
    cluster += ClusterName;
    cluster += "></remote_servers>";
    const QString usersFile = m_dir->filePath(QStringLiteral("users.xml"));
    if (!writeFile(usersFile, users)
        || !writeFile(credentialsFile(), QByteArray("qra:") + Password + '\n')) {
        *why = QStringLiteral("cannot write the configuration");
        return false;
    }
    // The macros follow the numbering of the cluster definition, but shards count from 1: server 3
    // gets shard 3 / 2 + 1 = 2 and replica r3. The replica name uses the server's number, so it is
    // unique in the whole cluster.
    for (int i = 0; i < Servers; ++i) {
        const QByteArray dir = QFile::encodeName(nodeDir(i));
        QDir().mkpath(nodeDir(i));
        const Node &node = m_nodes[i];
        // Small caches: four servers share one test machine.
        const QByteArray config = "<yandex><logger><level>warning</level><log>" + dir
            + "/server.log</log><errorlog>" + dir
            + "/error.log</errorlog></logger>"
              "<listen_host>127.0.0.1</listen_host><http_port>"
            + QByteArray::number(node.http) + "</http_port><tcp_port>"
            + QByteArray::number(node.tcp) + "</tcp_port><interserver_http_port>"
            + QByteArray::number(node.interserver)
            + "</interserver_http_port><interserver_http_host>127.0.0.1</interserver_http_host>"
              "<path>"
            + dir + "/data/</path><tmp_path>" + dir + "/tmp/</tmp_path><user_files_path>" + dir
            + "/files/</user_files_path><users_config>" + QFile::encodeName(usersFile)
            + "</users_config><default_profile>default</default_profile>"
              "<default_database>default</default_database>"
              "<mark_cache_size>67108864</mark_cache_size>"
              "<uncompressed_cache_size>67108864</uncompressed_cache_size>"
              "<zookeeper><node><host>127.0.0.1</host><port>"
            + QByteArray::number(m_zookeeperPort)
            + "</port></node><session_timeout_ms>4000</session_timeout_ms></zookeeper>" + cluster
            + "<macros><shard>" + QByteArray::number(i / Replicas + 1) + "</shard><replica>r"
            + QByteArray::number(i) + "</replica></macros></yandex>\n";
        if (!writeFile(nodeDir(i) + QStringLiteral("/config.xml"), config)) {
            *why = QStringLiteral("cannot write the configuration");
            return false;
        }
    }
    if (!startZooKeeper(why))
        return false;
    for (int i = 0; i < Servers; ++i) {
        if (!start(i, why))
            return false;
    }
    return true;
}

bool ChCluster::startZooKeeper(QString *why)
{
    const QString dir = m_dir->filePath(QStringLiteral("zookeeper"));
    QDir().mkpath(dir);
    // ZooKeeper by default grants sessions of 2 to 20 ticks, here 1 to 10 seconds, so the 4000 ms
    // the servers ask for fit. The admin server is off because it would take a fixed port, and
    // "ruok" is whitelisted for the wait below.
    const QByteArray config = "tickTime=500\ninitLimit=10\nsyncLimit=5\ndataDir="
        + QFile::encodeName(dir) + "\nclientPort=" + QByteArray::number(m_zookeeperPort)
        + "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
          "4lw.commands.whitelist=ruok\n";
    const QString configFile = dir + QStringLiteral("/zoo.cfg");
    if (!writeFile(configFile, config)) {
        *why = QStringLiteral("cannot write ZooKeeper's configuration");
        return false;
    }
    m_zookeeper = std::make_unique<Child>();
    m_zookeeper->setProcessChannelMode(QProcess::MergedChannels);
    m_zookeeper->setStandardOutputFile(dir + QStringLiteral("/zookeeper.log"));
    m_zookeeper->start(QStringLiteral("java"),
                       {QStringLiteral("-Xmx256m"), QStringLiteral("-cp"),
                        QStringLiteral("/etc/zookeeper/conf:") + QLatin1String(ZooKeeperJar),
                        QStringLiteral("org.apache.zookeeper.server.ZooKeeperServerMain"),
                        configFile});
    // This only tells that the java process was launched; whether ZooKeeper serves is found out by
    // the loop below.
    if (!m_zookeeper->waitForStarted(10000)) {
        *why = QStringLiteral("cannot start ZooKeeper (java)");
        return false;
    }
    // "imok" once it serves; a loaded machine takes some seconds for the JVM.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        // A new socket for each try, since ZooKeeper closes the connection after answering such a
        // command.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_zookeeperPort);
        if (socket.waitForConnected(1000)) {
            socket.write("ruok");
            socket.waitForBytesWritten(1000);
            QByteArray answer;
            // The answer may come in pieces; reading stops when the connection closes or nothing
            // arrives for a second.
            while (socket.waitForReadyRead(1000))
                answer += socket.readAll();
            if (answer.startsWith("imok"))
                return true;
        }
        if (m_zookeeper->state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    *why = QStringLiteral("ZooKeeper did not answer; see ") + dir;
    return false;
}

// Also restarts a server after kill(): the configuration, ports and data folder are those of
// setUp(), so it comes back with what it had on disk.
bool ChCluster::start(int server, QString *why)
{
    Node &node = m_nodes[server];
    node.process = std::make_unique<Child>();
    node.process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output from before a restart.
    node.process->setStandardOutputFile(nodeDir(server) + QStringLiteral("/console.log"),
                                        QIODevice::Append);
    node.process->start(
        QLatin1String(Server),
        {QStringLiteral("--config-file=") + nodeDir(server) + QStringLiteral("/config.xml")});
    if (!node.process->waitForStarted(10000)) {
        *why = QStringLiteral("cannot start clickhouse-server");
        return false;
    }
    return waitUntilAnswering(server, why);
}

bool ChCluster::waitUntilAnswering(int server, QString *why)
{
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (!isRunning(server))
            break;
        // The default output format is the value and a newline. Going through query() also proves
        // that the HTTP port is open and the user can log in; a failed try gives a null array,
        // which does not match.
        if (query(server, "SELECT 1") == "1\n")
            return true;
        QThread::msleep(50);
    }
    *why = QStringLiteral("clickhouse-server %1 did not answer; see %2")
               .arg(server)
               .arg(nodeDir(server));
    return false;
}

// Does nothing for a server that was never started or is already killed, so the destructor can
// call it for every index.
void ChCluster::kill(int server)
{
    Node &node = m_nodes[server];
    if (!node.process)
        return;
    node.process->kill();
    node.process->waitForFinished(10000);
    node.process.reset();
}

bool ChCluster::isRunning(int server) const
{
    const Node &node = m_nodes[server];
    return node.process && node.process->state() == QProcess::Running;
}

// Commas separate the replicas of a shard and semicolons the shards, so the servers appear as
// 0,1;2,3. These are HTTP ports, unlike those in the cluster definition.
QString ChCluster::warehouseUrl(const QString &database) const
{
    QStringList shards;
    for (int shard = 0; shard < Shards; ++shard) {
        QStringList replicas;
        for (int replica = 0; replica < Replicas; ++replica)
            replicas << QStringLiteral("127.0.0.1:%1").arg(httpPort(shard * Replicas + replica));
        shards << replicas.join(QLatin1Char(','));
    }
    return QStringLiteral("clickhouse://") + shards.join(QLatin1Char(';')) + QLatin1Char('/')
        + database + QStringLiteral("?cluster=") + QLatin1String(ClusterName);
}

QString ChCluster::credentialsFile() const
{
    return m_dir->filePath(QStringLiteral("warehouse.credentials"));
}

// Each call uses a handle of its own, so no connection is carried over from before a server was
// killed.
QByteArray ChCluster::query(int server, const QByteArray &sql, QString *error) const
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return {};
    QByteArray body;
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(httpPort(server)) + '/';
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_USERNAME, "qra");
    curl_easy_setopt(curl, CURLOPT_PASSWORD, Password);
    // libcurl keeps only the pointer, so sql must stay unchanged until the transfer is done. The
    // explicit size lets the statement contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sql.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(sql.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // A statement without output, such as an INSERT, succeeds with an empty body. It is returned
    // as empty but not null, because null means failure.
    if (code == CURLE_OK && status == 200)
        return body.isNull() ? QByteArray("") : body;
    // A failed transfer gives libcurl's text; any status but 200 gives the status and the first
    // 300 bytes of the body.
    if (error)
        *error = code != CURLE_OK
            ? QString::fromLatin1(curl_easy_strerror(code))
            : QStringLiteral("%1: %2").arg(status).arg(QString::fromUtf8(body.left(300)));
    return {};
}
