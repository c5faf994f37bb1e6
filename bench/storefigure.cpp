#include "storefigure.h"

#include "collectorprocess.h"
#include "measure.h"
#include "pgcluster.h"
#include "qrasqliteinserter.h"
#include "qrastore.h"
#include "qrastorerow.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cstdio>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kDocuments = 20000;
// The baseline's batch. The service gets four times as many clients, each
// waiting for its answer: a commit is answered only once its log is synced,
// behind the writer, so the writer keeps busy only while a batch gathers as
// the one before is inserted and another is synced. With twice as many the
// writer stood idle about a sixth of the run, waiting for rows: the figure
// was the load's, not the service's.
constexpr int kBatch = 64;
constexpr int kClients = 4 * kBatch;
constexpr int kRuns = 5;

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

// All clients on one thread: each keep-alive connection sends its next
// document as soon as the answer to the last one is in, so that what the
// service takes in is bounded by the service, not by waking many threads.
// The time runs from the first document sent: the connections are made
// before, as a client's transport keeps its connection from one document to
// the next.
bool postAll(quint16 port, const std::vector<std::vector<QByteArray>> &shares, qint64 *spentNs)
{
    struct Connection
    {
        int fd = -1;
        size_t next = 0;
        QByteArray answer;
    };
    std::vector<Connection> connections(shares.size());
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = epoll >= 0;
    auto sendNext = [&](Connection &connection, size_t index) {
        const QByteArray &request = shares[index][connection.next++];
        return ::send(connection.fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
            == request.size();
    };
    size_t open = 0;
    for (size_t i = 0; ok && i < shares.size(); ++i) {
        Connection &connection = connections[i];
        connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ok = connection.fd >= 0
            && ::connect(connection.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event) == 0;
    }
    const qint64 start = Measure::wallNs();
    for (size_t i = 0; ok && i < shares.size(); ++i) {
        if (!shares[i].empty()) {
            ok = sendNext(connections[i], i);
            ++open;
        }
    }
    char buffer[4096];
    epoll_event events[256];
    while (ok && open > 0) {
        const int ready = ::epoll_wait(epoll, events, 256, 30000);
        ok = ready > 0;
        for (int e = 0; ok && e < ready; ++e) {
            const size_t index = size_t(events[e].data.u64);
            Connection &connection = connections[index];
            const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            ok = got > 0;
            if (!ok)
                break;
            connection.answer.append(buffer, int(got));
            // A 204 has no body: the head is the whole answer.
            if (!connection.answer.contains("\r\n\r\n"))
                continue;
            ok = connection.answer.startsWith("HTTP/1.1 204");
            connection.answer.clear();
            if (ok && connection.next < shares[index].size())
                ok = sendNext(connection, index);
            else
                --open;
        }
    }
    *spentNs = Measure::wallNs() - start;
    for (const Connection &connection : connections) {
        if (connection.fd >= 0)
            ::close(connection.fd);
    }
    if (epoll >= 0)
        ::close(epoll);
    return ok;
}

// Through the collector; an empty location measures the HTTP path alone.
double serviceRate(const BenchContext &context, const QString &location, int run, int file)
{
    CollectorProcess collector(
        context.collectorProgram,
        QDir(context.workDir).filePath(QStringLiteral("store-%1.jsonl").arg(file)),
        context.keepRecords);
    collector.start(location.isEmpty() ? QStringList()
                                       : QStringList {QStringLiteral("--store"), location});
    std::vector<std::vector<QByteArray>> shares(kClients);
    for (int i = 0; i < kDocuments; ++i) {
        const QByteArray body = documentBody(i);
        shares[size_t(i % kClients)].push_back(
            "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Idempotency-Key: "
            + keyOf(run, i) + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
            + body);
    }
    qint64 spent = 0;
    const bool ok = postAll(collector.port(), shares, &spent);
    if (!ok)
        throw Measure::Failure(QStringLiteral("a client of the service failed"));
    return kDocuments * 1e9 / double(spent);
}

double baselineRate(const QString &location, int run)
{
    std::vector<QraStoreRow> rows;
    rows.reserve(kDocuments);
    // Stamped as the service stamps what arrives, a millisecond for every
    // twenty documents: the time indexes get the same keys on both sides.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < kDocuments; ++i) {
        const QByteArray body = documentBody(i);
        const qint64 stamp = now + i / 20;
        rows.push_back(QraStoreRow::document(QJsonDocument::fromJson(body), body,
                                             QString::fromLatin1(keyOf(run, i)), stamp, stamp));
    }
    const QString name = QStringLiteral("bench-baseline");
    QString error;
    qint64 spent = 0;
    {
        QSqlDatabase db = QraStore(location).open(name);
        if (!db.isOpen())
            error = db.lastError().text();
        else if (!QraStore::prepareSchema(db, &error))
            error = QStringLiteral("schema: ") + error;
        const bool sqlite = QraStore(location).engine() == QraStore::Engine::Sqlite;
        // The service's statements: on SQLite the same multi-row inserts in
        // the same chunks, prepared once for each number of rows and bound
        // through the engine's interface; on PostgreSQL the same insert of
        // arrays; their keys read back.
        const std::unique_ptr<QraSqliteInserter> sqliteInserter
            = sqlite ? QraSqliteInserter::forConnection(db) : nullptr;
        if (sqlite && !sqliteInserter && error.isEmpty())
            error = QStringLiteral("no handle of the SQLite connection");
        std::unique_ptr<QSqlQuery> arrayInsert;
        auto arrayInsertOf = [&]() -> QSqlQuery * {
            if (!arrayInsert) {
                arrayInsert = std::make_unique<QSqlQuery>(db);
                if (!arrayInsert->prepare(
                        QraStoreRow::arrayInsertStatement(QraStoreRow::Table::Documents))) {
                    error = arrayInsert->lastError().text();
                    return nullptr;
                }
            }
            return arrayInsert.get();
        };
        // Runs a bound insert and checks that every row came back as stored.
        auto execAndCheck = [&](QSqlQuery *insert, int rows) {
            if (!insert->exec()) {
                error = insert->lastError().text();
                return false;
            }
            int stored = 0;
            while (insert->next())
                stored += !insert->value(0).isNull();
            insert->finish();
            if (stored != rows)
                error = QStringLiteral("%1 of %2 rows stored").arg(stored).arg(rows);
            return true;
        };
        QSqlQuery control(db);
        const qint64 start = Measure::wallNs();
        for (int first = 0; error.isEmpty() && first < kDocuments; first += kBatch) {
            // As the service: on PostgreSQL the one statement is the batch's
            // transaction.
            if (sqlite && !control.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                error = control.lastError().text();
                break;
            }
            const int end = qMin(kDocuments, first + kBatch);
            if (!sqlite) {
                // PostgreSQL: the batch's rows as one array a column.
                QSqlQuery *insert = arrayInsertOf();
                if (!insert)
                    break;
                QVector<const QVector<QVariant> *> batch;
                for (int i = first; i < end; ++i)
                    batch.append(&rows[size_t(i)].values);
                for (int column = 0; column < batch.constFirst()->size(); ++column)
                    insert->bindValue(column, QraStoreRow::arrayLiteral(batch, column));
                if (!execAndCheck(insert, end - first))
                    break;
            }
            for (int chunk = first, count = 0; sqlite && chunk < end && error.isEmpty();
                 chunk += count) {
                count = QraStoreRow::nextChunk(end - chunk);
                QVector<const QVector<QVariant> *> chunkRows;
                for (int i = chunk; i < chunk + count; ++i)
                    chunkRows.append(&rows[size_t(i)].values);
                QVector<QString> stored;
                if (!sqliteInserter->insert(QraStoreRow::Table::Documents, chunkRows, &stored,
                                            &error))
                    break;
                if (stored.size() != count)
                    error = QStringLiteral("%1 of %2 rows stored").arg(stored.size()).arg(count);
            }
            if (sqlite && error.isEmpty() && !control.exec(QStringLiteral("COMMIT")))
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
    QVector<double> unstored;
    QVector<double> ratios;
    for (int run = 0; run < kRuns; ++run) {
        // By turns first: what one side leaves the engine doing (PostgreSQL's
        // background writing and vacuuming of a shared cluster) must not
        // always fall on the other.
        if (run % 2 == 0)
            baseline.append(baselineRate(newStore(2 * run), run));
        service.append(serviceRate(context, newStore(2 * run + 1), run, run));
        if (run % 2 != 0)
            baseline.append(baselineRate(newStore(2 * run), run));
        // The ceiling of the service: the same requests answered without
        // any store.
        unstored.append(serviceRate(context, QString(), run, run));
        ratios.append(service.last() / baseline.last());
        std::printf("6. store, %s: run %d: service %.0f/s, direct %.0f/s, the HTTP path alone "
                    "%.0f/s\n",
                    qPrintable(label), run + 1, service.last(), baseline.last(), unstored.last());
        std::fflush(stdout);
    }
    BenchRow row;
    row.figure = QStringLiteral("6. documents stored, ") + label;
    row.unit = QStringLiteral("documents/s");
    row.value = Measure::median(service);
    row.baseline = Measure::median(baseline);
    // The two sides of one run are measured back to back on fresh stores;
    // the engine's pace drifts more between runs than within one.
    row.runRatio = Measure::median(ratios);
    row.target = QStringLiteral("median run ratio >= 0.8");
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
        return cluster.location(name);
    }));
    return rows;
}
