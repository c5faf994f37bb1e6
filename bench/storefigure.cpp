#include "storefigure.h"

#include "collectorprocess.h"
#include "measure.h"
#include "pgcluster.h"
#include "qrasqliteinserter.h"
#include "qrastore.h"
#include "qrastorerow.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kDocuments = 20000;
// Clients of the service, each waiting for its answer: a commit is answered
// only once it is durable, so the writer keeps busy only while a batch
// gathers as the one before is inserted and another is synced. With half as
// many the writer stood idle about a sixth of the run, waiting for rows: the
// figure was the load's, not the service's. The baseline inserts batches of
// the mean size the service formed under this load.
constexpr int kClients = 256;
// The connections the service's writer uses on PostgreSQL, and so the
// baseline's.
constexpr int kPostgresqlConnections = 2;
constexpr int kRuns = 5;

struct ServiceRun
{
    double rate = 0; // documents/s
    double meanBatch = 0; // rows a transaction, as the service reports it
};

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
ServiceRun serviceRate(const BenchContext &context, const QString &location, int run, int file)
{
    CollectorProcess collector(
        context.collectorProgram,
        QDir(context.workDir).filePath(QStringLiteral("store-%1.jsonl").arg(file)),
        context.keepRecords);
    collector.keepErrorOutput();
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
    ServiceRun result;
    result.rate = kDocuments * 1e9 / double(spent);
    collector.stop();
    // "store: R rows in T transactions", written as the writer stops.
    const QByteArray errors = collector.errorOutput();
    const QByteArray mark = "store: ";
    const int at = errors.lastIndexOf(mark);
    const QList<QByteArray> words = at >= 0
        ? errors.mid(at + mark.size()).split('\n').first().split(' ')
        : QList<QByteArray>();
    if (!location.isEmpty()) {
        if (words.size() < 5 || words.at(1) != "rows" || words.at(4) != "transactions")
            throw Measure::Failure(QStringLiteral("the service did not say its batches: ")
                                   + QString::fromLocal8Bit(errors));
        result.meanBatch = words.at(0).toDouble() / qMax(1.0, words.at(3).toDouble());
    }
    return result;
}

// One libpq connection of the baseline: the service's insert prepared once,
// each batch's arrays bound as texts, the keys read back.
class PlainConnection
{
public:
    explicit PlainConnection(const QString &location)
        : m_connection(PQconnectdb(location.toUtf8().constData()))
    {
        if (PQstatus(m_connection) != CONNECTION_OK) {
            m_error = QString::fromUtf8(PQerrorMessage(m_connection));
            return;
        }
        // The service's statement, its placeholders numbered as libpq wants.
        const QString statement = QraStoreRow::arrayInsertStatement(QraStoreRow::Table::Documents);
        QString numbered;
        int parameter = 0;
        for (const QChar c : statement)
            numbered += c == QLatin1Char('?') ? QLatin1Char('$') + QString::number(++parameter)
                                              : QString(c);
        PGresult *result
            = PQprepare(m_connection, "insert", numbered.toUtf8().constData(), 0, nullptr);
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
            m_error = QString::fromUtf8(PQresultErrorMessage(result));
        PQclear(result);
    }
    ~PlainConnection() { PQfinish(m_connection); }
    PlainConnection(const PlainConnection &) = delete;
    PlainConnection &operator=(const PlainConnection &) = delete;

    QString error() const { return m_error; }

    // One batch: one statement, its own transaction; false with error().
    bool insert(const QVector<const QraStoreRow *> &rows)
    {
        const int columns = rows.constFirst()->elementEnds.size();
        std::vector<QByteArray> arrays;
        arrays.reserve(size_t(columns));
        std::vector<const char *> values;
        for (int column = 0; column < columns; ++column) {
            arrays.push_back(QraStoreRow::joinArrayElements(rows, column).toUtf8());
            values.push_back(arrays.back().constData());
        }
        PGresult *result
            = PQexecPrepared(m_connection, "insert", columns, values.data(), nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
        if (!ok)
            m_error = QString::fromUtf8(PQresultErrorMessage(result));
        else if (PQntuples(result) != rows.size())
            m_error
                = QStringLiteral("%1 of %2 rows stored").arg(PQntuples(result)).arg(rows.size());
        PQclear(result);
        return m_error.isEmpty();
    }

private:
    PGconn *m_connection;
    QString m_error;
};

std::vector<QraStoreRow> baselineRows(int run)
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
    return rows;
}

// PostgreSQL through libpq alone, as the service's writer goes about it:
// the batches taken in turn by `connections` connections, each batch one
// statement of arrays (its elements made ahead, as the service's threads
// that read the documents make them) and its own transaction.
double plainPostgresqlRate(const QString &location, int run, int batch, int connections)
{
    std::vector<QraStoreRow> rows = baselineRows(run);
    for (QraStoreRow &row : rows)
        row.prepareArrayElements();
    {
        const QString name = QStringLiteral("bench-baseline");
        QString error;
        {
            QSqlDatabase db = QraStore(location).open(name);
            if (!db.isOpen())
                error = db.lastError().text();
            else if (!QraStore::prepareSchema(db, &error))
                error = QStringLiteral("schema: ") + error;
        }
        QSqlDatabase::removeDatabase(name);
        if (!error.isEmpty())
            throw Measure::Failure(QStringLiteral("baseline inserts: ") + error);
    }
    std::vector<std::unique_ptr<PlainConnection>> plain;
    for (int i = 0; i < connections; ++i) {
        plain.push_back(std::make_unique<PlainConnection>(location));
        if (!plain.back()->error().isEmpty())
            throw Measure::Failure(QStringLiteral("baseline: ") + plain.back()->error());
    }
    std::atomic<int> next {0};
    const auto work = [&](PlainConnection *connection) {
        QVector<const QraStoreRow *> batchRows;
        for (;;) {
            const int first = next.fetch_add(batch);
            if (first >= kDocuments)
                return;
            batchRows.clear();
            for (int i = first; i < qMin(kDocuments, first + batch); ++i)
                batchRows.append(&rows[size_t(i)]);
            if (!connection->insert(batchRows))
                return;
        }
    };
    const qint64 start = Measure::wallNs();
    std::vector<std::thread> threads;
    for (int i = 1; i < connections; ++i)
        threads.emplace_back(work, plain[size_t(i)].get());
    work(plain.front().get());
    for (std::thread &thread : threads)
        thread.join();
    const qint64 spent = Measure::wallNs() - start;
    for (const auto &connection : plain) {
        if (!connection->error().isEmpty())
            throw Measure::Failure(QStringLiteral("baseline inserts: ") + connection->error());
    }
    return kDocuments * 1e9 / double(spent);
}

// SQLite through its own interface, as the service's writer goes about it:
// the same multi-row inserts in the same chunks, prepared once for each
// number of rows, their keys read back, a transaction a batch; the commits
// do not wait for the disk, a thread of its own syncs the write-ahead log
// behind them, and the time ends with the last sync.
double plainSqliteRate(const QString &location, int run, int batch)
{
    const std::vector<QraStoreRow> rows = baselineRows(run);
    const QString name = QStringLiteral("bench-baseline");
    QString error;
    qint64 spent = 0;
    {
        QSqlDatabase db = QraStore(location).open(name);
        if (!db.isOpen())
            error = db.lastError().text();
        else if (!QraStore::prepareSchema(db, &error))
            error = QStringLiteral("schema: ") + error;
        const std::unique_ptr<QraSqliteInserter> inserter = QraSqliteInserter::forConnection(db);
        if (!inserter && error.isEmpty())
            error = QStringLiteral("no handle of the SQLite connection");
        QSqlQuery control(db);
        if (error.isEmpty() && !control.exec(QStringLiteral("PRAGMA synchronous=NORMAL")))
            error = control.lastError().text();
        const QByteArray log = QFile::encodeName(location.mid(7)) + "-wal";
        const int logFile = ::open(log.constData(), O_RDONLY | O_CLOEXEC);
        if (logFile < 0 && error.isEmpty())
            error = QStringLiteral("cannot open ") + QFile::decodeName(log);
        std::atomic<bool> inserting {true};
        std::atomic<bool> syncFailed {false};
        const auto syncLog = [&] {
            if (::fdatasync(logFile) != 0)
                syncFailed = true;
        };
        const qint64 start = Measure::wallNs();
        std::thread syncer([&] {
            while (inserting)
                syncLog();
        });
        for (int first = 0; error.isEmpty() && first < kDocuments; first += batch) {
            if (!control.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                error = control.lastError().text();
                break;
            }
            const int end = qMin(kDocuments, first + batch);
            for (int chunk = first, count = 0; chunk < end && error.isEmpty(); chunk += count) {
                count = QraStoreRow::nextChunk(end - chunk);
                QVector<const QVector<QVariant> *> chunkRows;
                for (int i = chunk; i < chunk + count; ++i)
                    chunkRows.append(&rows[size_t(i)].values);
                QVector<QString> stored;
                if (!inserter->insert(QraStoreRow::Table::Documents, chunkRows, &stored, &error))
                    break;
                if (stored.size() != count)
                    error = QStringLiteral("%1 of %2 rows stored").arg(stored.size()).arg(count);
            }
            if (error.isEmpty() && !control.exec(QStringLiteral("COMMIT")))
                error = control.lastError().text();
        }
        inserting = false;
        syncer.join();
        syncLog();
        spent = Measure::wallNs() - start;
        if (logFile >= 0)
            ::close(logFile);
        if (syncFailed && error.isEmpty())
            error = QStringLiteral("fdatasync failed");
    }
    QSqlDatabase::removeDatabase(name);
    if (!error.isEmpty())
        throw Measure::Failure(QStringLiteral("baseline inserts: ") + error);
    return kDocuments * 1e9 / double(spent);
}

BenchRow measureEngine(const BenchContext &context, const QString &label,
                       const std::function<QString(int)> &newStore)
{
    const bool postgresql = label == QLatin1String("PostgreSQL");
    QVector<double> service;
    QVector<double> baseline;
    QVector<double> batches;
    QVector<double> ratios;
    double meanBatch = 0;
    int batch = 0;
    const auto plain = [&](int run) {
        batch = qMax(1, qRound(meanBatch));
        const QString location = newStore(3 * run);
        baseline.append(postgresql
                            ? plainPostgresqlRate(location, run, batch, kPostgresqlConnections)
                            : plainSqliteRate(location, run, batch));
    };
    for (int run = 0; run < kRuns; ++run) {
        // By turns first: what one side leaves the engine doing (PostgreSQL's
        // background writing and vacuuming of a shared cluster) must not
        // always fall on the other. The first run's baseline needs the
        // service's batch; a baseline that goes first takes the last one.
        const bool baselineFirst = run % 2 != 0;
        if (baselineFirst)
            plain(run);
        const ServiceRun measured = serviceRate(context, newStore(3 * run + 1), run, run);
        service.append(measured.rate);
        batches.append(measured.meanBatch);
        meanBatch = measured.meanBatch;
        if (!baselineFirst)
            plain(run);
        // The ceiling of the service: the same requests answered without
        // any store.
        const double unstored = serviceRate(context, QString(), run, run).rate;
        QString more;
        if (postgresql) {
            // What the second connection buys: the same batches on one.
            more = QStringLiteral(", on one connection %1/s")
                       .arg(plainPostgresqlRate(newStore(3 * run + 2), run, batch, 1), 0, 'f', 0);
        }
        ratios.append(service.last() / baseline.last());
        std::printf("6. store, %s: run %d: service %.0f/s in transactions of %.1f rows (mean); "
                    "plain %s, %s batches of %d: %.0f/s%s; the HTTP path alone %.0f/s\n",
                    qPrintable(label), run + 1, service.last(), measured.meanBatch,
                    postgresql ? qPrintable(
                        QStringLiteral("libpq on %1 connections").arg(kPostgresqlConnections))
                               : "SQLite, the log synced behind",
                    baselineFirst ? "before, in" : "after, in", batch, baseline.last(),
                    qPrintable(more), unstored);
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
    std::printf("6. store, %s: the service's mean batch %.1f rows (median of the runs), run "
                "ratios %s\n",
                qPrintable(label), Measure::median(batches), qPrintable([&] {
                    QStringList texts;
                    for (const double ratio : qAsConst(ratios))
                        texts << QString::number(ratio, 'f', 3);
                    return texts.join(QLatin1String(" "));
                }()));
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
