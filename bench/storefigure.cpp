#include "storefigure.h"

#include "collectorprocess.h"
#include "measure.h"
#include "pgcluster.h"
#include "qrastore.h"
#include "qrastorerow.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kDocuments = 20000;
// The baseline's batch; the service gets twice as many clients, each waiting
// for its answer, so that one batch can gather while the other commits.
constexpr int kBatch = 64;
constexpr int kClients = 2 * kBatch;
constexpr int kRuns = 3;

QByteArray documentBody(int i)
{
    return R"({"is_new":0,"brand":"Acme","model":"X1 Carbon","product":"Writer",)"
           R"("product_version":"5.2.1","email":"","phone":"","pid":"3f2a9c71-)"
        + QByteArray::number(i % 500)
        + R"(","is_vip":0,"is_login":1,"source_type":"product","cross_end_id":"track-7",)"
          R"("actions":{"event_type":"click","event_category":"Menu","event_action":"export",)"
          R"("key_point":null,"core_func_name":"convert","func_step":2,)"
          R"("event_label1":"pdf","event_label2":"a4"},"entry":"icon"})";
}

QByteArray keyOf(int run, int i)
{
    return QByteArray::number(run) + "-" + QByteArray::number(i) + "-4c3b-9e2d-5a6f7b8c9d0e";
}

// One keep-alive connection posting its share of the documents in turn.
bool postAll(quint16 port, const std::vector<QByteArray> &requests, std::atomic<bool> *abandon)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    char buffer[4096];
    for (size_t r = 0; ok && r < requests.size() && !*abandon; ++r) {
        const QByteArray &request = requests[r];
        ok = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
            == request.size();
        // A 204 has no body: the head is the whole answer.
        QByteArray answer;
        while (ok && !answer.contains("\r\n\r\n")) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            ok = got > 0;
            if (ok)
                answer.append(buffer, int(got));
        }
        ok = ok && answer.startsWith("HTTP/1.1 204");
    }
    ::close(fd);
    return ok;
}

double serviceRate(const BenchContext &context, const QString &spec, int run, int file)
{
    CollectorProcess collector(
        context.collectorProgram,
        QDir(context.workDir).filePath(QStringLiteral("store-%1.jsonl").arg(file)),
        context.keepRecords);
    collector.start({QStringLiteral("--store"), spec});
    std::vector<std::vector<QByteArray>> shares(kClients);
    for (int i = 0; i < kDocuments; ++i) {
        const QByteArray body = documentBody(i);
        shares[size_t(i % kClients)].push_back(
            "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Idempotency-Key: "
            + keyOf(run, i) + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body);
    }
    std::atomic<bool> abandon {false};
    std::atomic<int> failed {0};
    std::vector<std::thread> threads;
    const qint64 start = Measure::wallNs();
    for (const auto &share : shares) {
        threads.emplace_back([&, port = collector.port()] {
            if (!postAll(port, share, &abandon)) {
                ++failed;
                abandon = true;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const qint64 spent = Measure::wallNs() - start;
    if (failed > 0)
        throw Measure::Failure(QStringLiteral("a client of the service failed"));
    return kDocuments * 1e9 / double(spent);
}

double baselineRate(const QString &spec, int run)
{
    std::vector<QraStoreRow> rows;
    rows.reserve(kDocuments);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < kDocuments; ++i) {
        const QByteArray body = documentBody(i);
        rows.push_back(QraStoreRow::document(QJsonDocument::fromJson(body), body,
                                             QString::fromLatin1(keyOf(run, i)), now, now));
    }
    const QString name = QStringLiteral("bench-baseline");
    QString error;
    qint64 spent = 0;
    {
        QSqlDatabase db = QraStore(spec).open(name);
        if (!db.isOpen())
            error = db.lastError().text();
        else if (!QraStore::prepareSchema(db, &error))
            error = QStringLiteral("schema: ") + error;
        const bool sqlite = QraStore(spec).engine() == QraStore::Engine::Sqlite;
        QSqlQuery insert(db);
        QSqlQuery control(db);
        if (error.isEmpty()
            && !insert.prepare(QraStoreRow::insertStatement(QraStoreRow::Table::Documents)))
            error = insert.lastError().text();
        const qint64 start = Measure::wallNs();
        for (int first = 0; error.isEmpty() && first < kDocuments; first += kBatch) {
            if (!control.exec(sqlite ? QStringLiteral("BEGIN IMMEDIATE")
                                     : QStringLiteral("BEGIN"))) {
                error = control.lastError().text();
                break;
            }
            for (int i = first; i < qMin(kDocuments, first + kBatch) && error.isEmpty(); ++i) {
                const QVariantList &values = rows[size_t(i)].values;
                for (int v = 0; v < values.size(); ++v)
                    insert.bindValue(v, values.at(v));
                if (!insert.exec())
                    error = insert.lastError().text();
            }
            if (error.isEmpty() && !control.exec(QStringLiteral("COMMIT")))
                error = control.lastError().text();
        }
        spent = Measure::wallNs() - start;
    }
    QSqlDatabase::removeDatabase(name);
    if (!error.isEmpty())
        throw Measure::Failure(QStringLiteral("baseline inserts: ") + error);
    return kDocuments * 1e9 / double(spent);
}

BenchRow measureEngine(const BenchContext &context, const QString &label,
                       const std::function<QString(int)> &newStore)
{
    QVector<double> service;
    QVector<double> baseline;
    for (int run = 0; run < kRuns; ++run) {
        baseline.append(baselineRate(newStore(2 * run), run));
        service.append(serviceRate(context, newStore(2 * run + 1), run, run));
        std::printf("6. store, %s: run %d: service %.0f/s, direct %.0f/s\n", qPrintable(label),
                    run + 1, service.last(), baseline.last());
        std::fflush(stdout);
    }
    BenchRow row;
    row.figure = QStringLiteral("6. documents stored, ") + label;
    row.unit = QStringLiteral("documents/s");
    row.value = Measure::median(service);
    row.baseline = Measure::median(baseline);
    row.target = QStringLiteral("ratio >= 0.8");
    row.met = row.ratio() >= 0.8;
    return row;
}

} // namespace

QList<BenchRow> storeFigure(const BenchContext &context)
{
    QList<BenchRow> rows;
    const QString folder = QDir(context.workDir).filePath(QStringLiteral("stores"));
    QDir().mkpath(folder);
    rows.append(measureEngine(context, QStringLiteral("SQLite"), [&](int n) -> QString {
        return QStringLiteral("sqlite:") + folder + QStringLiteral("/store-%1.db").arg(n);
    }));

    PgCluster cluster;
    QString why;
    if (!cluster.setUp(&why)) {
        std::printf("6. store, PostgreSQL: left out: %s\n", qPrintable(why));
        return rows;
    }
    rows.append(measureEngine(context, QStringLiteral("PostgreSQL"), [&](int n) -> QString {
        const QString name = QStringLiteral("bench%1").arg(n);
        QString error;
        if (!cluster.createDatabase(name, &error))
            throw Measure::Failure(QStringLiteral("PostgreSQL: ") + error);
        return cluster.spec(name);
    }));
    return rows;
}
