// The dashboard's API over a million documents in SQLite: the answer time of
// an HTTP GET of /api/<endpoint> from the running service (qra-collector
// --store --dashboard) on a kept-alive connection, against the same SQL with
// the same values prepared and run through Qt SQL on a connection of our own,
// as a tool that queries the database does, and read to the last row. The
// difference is what the API adds: HTTP and the JSON, less what the service
// saves by keeping its statements prepared.
//
// Each case is measured twice, each time against a service of its own:
// unpinned, as users meet it, waiting for an idle processor to wake (on a
// virtual machine tens of microseconds, more than the smallest answers
// take); and with the service and this thread kept on one processor, taking
// turns, where both sides meet the same speed (a virtual machine's
// processors do not run at one speed: one can be slower by half for a
// second or more) and nobody waits for a wake-up. The target is judged on
// the unpinned figure; the pinned one is printed beside it. Beside the
// small endpoints: the round trip of an answer that reads nothing, the part
// of the API's time that no query can shorten, and that of one of the
// page's files, answered by the listener's thread without handing the
// request to a reader, what no answer of the service can go under; and the same statements
// prepared once and stepped through SQLite's C interface, the floor under
// both sides. Summary, daily, the top lists, products, adoption, active
// users, new against returning, retention, launches and the core functions
// are one scan of each document's day, keys and installation (or run, or
// mark) that the API counts itself; their baseline reads the same scan
// through Qt SQL and counts (or pairs) the same plainly, in Qt's and the
// standard library's sets, maps and sorts.
#include "dashboardapi.h"
#include "dashboardfigure.h"
#include "measure.h"
#include "qrastore.h"

#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kDocuments = 1000000;
constexpr int kDays = 30;
// At least this many rounds a case; a quick one gets more, up to a second of
// both sides together, so that its median is not a handful of noisy samples.
constexpr int kMinRounds = 7;
constexpr int kMaxRounds = 1001;
constexpr double kCaseBudgetNs = 1e9;
constexpr qint64 kDay0Ms = 1797724800000; // 2026-12-20 00:00 UTC

} // namespace

void seedDashboardStore(QSqlDatabase &db, int documents, qint64 day0Ms, int days)
{
    QString error;
    if (!QraStore::prepareSchema(db, &error))
        throw Measure::Failure(QStringLiteral("dashboard figure: schema: ") + error);
    QSqlQuery pragma(db);
    pragma.exec(QStringLiteral("PRAGMA synchronous=OFF"));
    const QString products[] = {QStringLiteral("Editor"), QStringLiteral("Viewer"),
                                QStringLiteral("Studio"), QStringLiteral("Notes")};
    const QString versions[]
        = {QStringLiteral("2.0.1"), QStringLiteral("2.0.0"), QStringLiteral("1.9.4")};
    const QString categories[]
        = {QStringLiteral("Export"), QStringLiteral("Edit"), QStringLiteral("View"),
           QStringLiteral("Launch"), QStringLiteral("BigdataBasic")};
    const QString actions[] = {QStringLiteral("Save"), QStringLiteral("Open"),
                               QStringLiteral("Print"), QStringLiteral("Zoom")};
    const QString entries[]
        = {QStringLiteral("icon"), QStringLiteral("install"), QStringLiteral("update")};
    // About the size of a real document.
    const QString raw = QStringLiteral("{\"actions\":{},\"brand\":\"PC\",\"model\":\"PC\",")
        + QString(180, QLatin1Char('x')) + QStringLiteral("\"}");

    db.transaction();
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral(
        "INSERT INTO documents (received_ms, first_attempt_ms, product, product_version,"
        " category, action, event_type, labels, pid, is_new, is_login, is_vip, entry, brand,"
        " model, core_func_name, source_type, raw, installation_id, run_id)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, 0, 0, ?, ?, ?, ?, 'product', ?, ?, ?)"));
    quint32 state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int i = 0; i < documents; ++i) {
        const qint64 time = day0Ms + qint64(i) * (qint64(days) * 86400000 / documents);
        const quint32 r = next();
        const bool core = r % 10 == 0;
        const bool launch = r % 10 == 1;
        insert.addBindValue(time + 50);
        insert.addBindValue(time);
        insert.addBindValue(products[r % 4]);
        insert.addBindValue(versions[(r >> 3) % 3]);
        insert.addBindValue(core         ? categories[4]
                                : launch ? categories[3]
                                         : categories[(r >> 5) % 3]);
        insert.addBindValue(
            core ? ((r >> 7) % 2 ? QStringLiteral("CoreFuncStart") : QStringLiteral("CoreFuncEnd"))
                 : actions[(r >> 9) % 4]);
        insert.addBindValue(core ? QStringLiteral("CoreFuncEvent") : QStringLiteral("event"));
        insert.addBindValue(QStringLiteral("pid-%1").arg((r >> 11) % 20000));
        insert.addBindValue(launch && (r >> 13) % 2 ? 1 : 0);
        insert.addBindValue(launch ? QVariant(entries[(r >> 14) % 3]) : QVariant(QVariant::String));
        insert.addBindValue((r >> 16) % 5 ? QStringLiteral("PC") : QStringLiteral("MacBookPro"));
        insert.addBindValue((r >> 16) % 5 ? QStringLiteral("PC")
                                          : QStringLiteral("MacBookPro16,1"));
        insert.addBindValue(core ? QVariant(QStringLiteral("convert"))
                                 : QVariant(QVariant::String));
        insert.addBindValue(raw);
        // Most documents name their installation and run (a run a day);
        // those of older clients do not.
        const quint32 installation = (r >> 11) % 20000;
        const bool known = installation % 10 != 0;
        insert.addBindValue(known ? QVariant(QStringLiteral("inst-%1").arg(installation))
                                  : QVariant(QVariant::String));
        insert.addBindValue(
            known ? QVariant(QStringLiteral("run-%1-%2").arg(installation).arg(time / 86400000))
                  : QVariant(QVariant::String));
        if (!insert.exec())
            throw Measure::Failure(QStringLiteral("dashboard figure: insert: ")
                                   + insert.lastError().text());
    }
    db.commit();
    QSqlQuery(db).exec(QStringLiteral("ANALYZE"));
    // The rows are copied into the database and the write-ahead log emptied.
    // A log that keeps its million rows' frames, copied or not, is looked up
    // for every page by a connection that began reading before the copy
    // ended: such a connection reads each page more slowly all its life, and
    // which connection it is, the service's or ours, was left to chance.
    QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

namespace {

// One GET on the kept connection, read to the end of its body; true when
// the answer has the status wanted. A plain socket: the time is the
// service's answer, not a client library's buffering.
bool fetch(int socket, const QByteArray &target, QByteArray *body, const char *status = "200")
{
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(socket, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return false;
    QByteArray buffer;
    qsizetype headEnd = -1;
    qsizetype length = -1;
    char chunk[65536];
    while (true) {
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, int(got));
        if (headEnd < 0) {
            headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                continue;
            const QByteArray head = buffer.left(headEnd).toLower();
            const qsizetype at = head.indexOf("content-length:");
            length = head.mid(at + 15).split('\r').first().trimmed().toLongLong();
            if (!head.startsWith("http/1.1 " + QByteArray(status)))
                return false;
        }
        if (buffer.size() >= headEnd + 4 + length) {
            *body = buffer.mid(headEnd + 4, length);
            return true;
        }
    }
}

// A kept-alive connection to the service on loopback, closed with it; -1
// when there is none.
struct Connection
{
    explicit Connection(int fd)
        : fd(fd)
    { }
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    const int fd;
};

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A service that stops answering fails the figure instead of hanging it.
    timeval timeout = {60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The endpoints whose rows the API counts itself.
bool isCounted(const char *endpoint)
{
    for (const char *name : {"active", "newreturning", "retention", "summary", "daily",
                             "categories", "products", "adoption", "launches", "corefuncs"}) {
        if (std::strcmp(endpoint, name) == 0)
            return true;
    }
    return false;
}

// The statement prepared once, as the service keeps its own, then bound,
// run and read to the last row through Qt SQL for each round.
class DirectStatement
{
public:
    DirectStatement(QSqlDatabase &db, const QString &sql)
        : m_query(db)
    {
        m_query.setForwardOnly(true);
        if (!m_query.prepare(sql))
            throw Measure::Failure(QStringLiteral("dashboard figure: ")
                                   + m_query.lastError().text());
    }

    // counted: the endpoint whose rows the API counts itself (its
    // documents' days and installations, or keys); counted here too, plainly.
    double run(const QVariantList &values, const char *counted = nullptr)
    {
        const qint64 start = Measure::wallNs();
        for (int i = 0; i < values.size(); ++i)
            m_query.bindValue(i, values.at(i));
        if (!m_query.exec())
            throw Measure::Failure(QStringLiteral("dashboard figure: ")
                                   + m_query.lastError().text());
        if (counted && !isCounted(counted))
            counted = nullptr;
        if (counted
            && (std::strcmp(counted, "summary") == 0 || std::strcmp(counted, "daily") == 0)) {
            plainTally(std::strcmp(counted, "summary") == 0);
        } else if (counted
                   && (std::strcmp(counted, "categories") == 0
                       || std::strcmp(counted, "products") == 0)) {
            plainTop();
        } else if (counted && std::strcmp(counted, "launches") == 0) {
            plainLaunches();
        } else if (counted && std::strcmp(counted, "corefuncs") == 0) {
            plainCoreFunctions();
        } else if (counted && std::strcmp(counted, "adoption") == 0) {
            plainAdoption();
        } else if (counted) {
            plainSweep(counted);
        } else {
            const int columns = m_query.record().count();
            while (m_query.next()) {
                for (int i = 0; i < columns; ++i)
                    m_query.value(i);
            }
        }
        m_query.finish();
        return double(Measure::wallNs() - start);
    }

private:
    // Each installation's set of days, then the same counts as the API's:
    // the windows' running sums, the first days, the weekly cohorts.
    void plainSweep(const char *endpoint)
    {
        QHash<QString, std::set<qint64>> days;
        while (m_query.next())
            days[m_query.value(1).toString()].insert(m_query.value(0).toLongLong());
        std::map<qint64, std::array<qint64, 3>> counts;
        for (const std::set<qint64> &own : qAsConst(days)) {
            qint64 previous = std::numeric_limits<qint64>::min() / 2;
            for (const qint64 d : own) {
                if (std::strcmp(endpoint, "active") == 0) {
                    ++counts[d][0];
                    ++counts[qMax(d, previous + 7)][1];
                    --counts[d + 7][1];
                    ++counts[qMax(d, previous + 30)][2];
                    --counts[d + 30][2];
                } else if (std::strcmp(endpoint, "newreturning") == 0) {
                    ++counts[d][d == *own.begin() ? 0 : 1];
                } else if (d == *own.begin() || (d + 3) / 7 != (previous + 3) / 7) {
                    ++counts[(*own.begin() + 3) / 7 * 100000 + (d + 3) / 7][0];
                }
                previous = d;
            }
        }
        qint64 week = 0;
        qint64 month = 0;
        for (auto &count : counts) {
            week += count.second[1];
            month += count.second[2];
            m_sum += count.second[0] + week + month;
        }
    }

    // summary and daily: each group's documents and sets of installations,
    // accounts and first runs.
    void plainTally(bool oneGroup)
    {
        QHash<qint64, std::array<QSet<QString>, 3>> sets;
        QHash<qint64, qint64> documents;
        qint64 first = std::numeric_limits<qint64>::max();
        while (m_query.next()) {
            const qint64 group = oneGroup ? 0 : m_query.value(0).toLongLong();
            first = qMin(first, m_query.value(0).toLongLong());
            ++documents[group];
            for (int i = 0; i < 3; ++i) {
                if (!m_query.isNull(i + 1))
                    sets[group][size_t(i)].insert(m_query.value(i + 1).toString());
            }
        }
        std::map<qint64, qint64> ordered;
        for (auto it = sets.cbegin(); it != sets.cend(); ++it)
            ordered[it.key()] = it->at(0).size() + it->at(1).size() + it->at(2).size();
        for (const auto &group : ordered)
            m_sum += group.second + documents.value(group.first);
        m_sum += first;
    }

    // A top list of one key: each key's documents and set of installations,
    // the most documents first.
    void plainTop()
    {
        QHash<QString, QPair<qint64, QSet<QString>>> keys;
        while (m_query.next()) {
            auto &key = keys[m_query.value(0).toString()];
            ++key.first;
            if (!m_query.isNull(1))
                key.second.insert(m_query.value(1).toString());
        }
        QVector<QPair<qint64, QString>> order;
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            order.append({-it->first, it.key()});
        std::sort(order.begin(), order.end());
        for (const auto &key : order.mid(0, 10))
            m_sum += keys.value(key.second).second.size();
    }

    // launches: each run's first day and kinds of entry, then each day's runs.
    void plainLaunches()
    {
        QHash<QString, QPair<qint64, QSet<QString>>> runs;
        while (m_query.next()) {
            const qint64 day = m_query.value(0).toLongLong();
            auto found = runs.find(m_query.value(2).toString());
            if (found == runs.end())
                found = runs.insert(m_query.value(2).toString(), {day, {}});
            found->first = qMin(found->first, day);
            found->second.insert(m_query.value(1).toString());
        }
        std::map<qint64, std::array<qint64, 3>> days;
        for (const auto &run : qAsConst(runs)) {
            std::array<qint64, 3> &counts = days[run.first];
            counts[0] += run.second.contains(QStringLiteral("install"));
            counts[1] += run.second.contains(QStringLiteral("update"));
            counts[2] += run.second.contains(QStringLiteral("icon"));
        }
        for (const auto &day : days)
            m_sum += day.second[0] + day.second[1] + day.second[2];
    }

    // corefuncs: each product, installation and function's marks sorted by
    // time and id, a start paired with an end right after it; each
    // function's durations sorted for the median and the 95th percentile.
    void plainCoreFunctions()
    {
        struct Mark
        {
            qint64 ms;
            qint64 id;
            QString version;
            bool start;
        };
        QHash<QString, QVector<Mark>> sequences;
        while (m_query.next()) {
            const QString key = m_query.value(0).toString() + QLatin1Char('\n')
                + m_query.value(1).toString() + QLatin1Char('\n') + m_query.value(2).toString();
            sequences[key].append(
                {m_query.value(4).toLongLong(), m_query.value(5).toLongLong(),
                 m_query.value(2).toString() + QLatin1Char('\n') + m_query.value(6).toString(),
                 m_query.value(3).toString() == QLatin1String("CoreFuncStart")});
        }
        QMap<QString, QPair<qint64, QVector<qint64>>> functions;
        for (QVector<Mark> &marks : sequences) {
            std::sort(marks.begin(), marks.end(), [](const Mark &a, const Mark &b) {
                return a.ms != b.ms ? a.ms < b.ms : a.id < b.id;
            });
            for (int i = 0; i < marks.size(); ++i) {
                auto &function = functions[marks.at(i).version];
                ++function.first;
                if (marks.at(i).start && i + 1 < marks.size() && !marks.at(i + 1).start)
                    function.second.append(marks.at(i + 1).ms - marks.at(i).ms);
            }
        }
        for (auto &function : functions) {
            QVector<qint64> &durations = function.second;
            std::sort(durations.begin(), durations.end());
            m_sum += function.first;
            if (!durations.isEmpty())
                m_sum += durations.at(durations.size() / 2)
                    + durations.at((95 * durations.size() + 99) / 100 - 1);
        }
    }

    // adoption: each day's versions with their sets of installations.
    void plainAdoption()
    {
        std::map<QPair<qint64, QString>, QSet<QString>> versions;
        while (m_query.next()) {
            QSet<QString> &users
                = versions[{m_query.value(0).toLongLong(), m_query.value(1).toString()}];
            if (!m_query.isNull(2))
                users.insert(m_query.value(2).toString());
        }
        for (const auto &version : versions)
            m_sum += version.second.size();
    }

    QSqlQuery m_query;
    qint64 m_sum = 0; // what the counts come to, so that none is left out
};

// The same statement prepared once, bound and stepped through SQLite's own
// interface, each column of each row read: what the database alone takes.
class NativeStatement
{
public:
    NativeStatement(const QSqlDatabase &db, const QString &sql)
    {
        const QByteArray text = sql.toUtf8();
        sqlite3 *const connection = QraStore::sqliteHandle(db);
        if (!connection
            || sqlite3_prepare_v3(connection, text.constData(), text.size(),
                                  SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr)
                != SQLITE_OK) {
            throw Measure::Failure(QStringLiteral("dashboard figure: cannot prepare ") + sql);
        }
    }
    ~NativeStatement() { sqlite3_finalize(m_statement); }
    NativeStatement(const NativeStatement &) = delete;
    NativeStatement &operator=(const NativeStatement &) = delete;

    double run(const QVariantList &values)
    {
        const qint64 start = Measure::wallNs();
        sqlite3_reset(m_statement);
        for (int i = 0; i < values.size(); ++i) {
            if (values.at(i).userType() == QMetaType::QString) {
                const QByteArray text = values.at(i).toString().toUtf8();
                sqlite3_bind_text(m_statement, i + 1, text.constData(), text.size(),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(m_statement, i + 1, values.at(i).toLongLong());
            }
        }
        const int columns = sqlite3_column_count(m_statement);
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(m_statement)) == SQLITE_ROW) {
            for (int i = 0; i < columns; ++i) {
                if (sqlite3_column_type(m_statement, i) == SQLITE_TEXT)
                    sqlite3_column_bytes(m_statement, i);
                else
                    sqlite3_column_int64(m_statement, i);
            }
        }
        if (status != SQLITE_DONE)
            throw Measure::Failure(QStringLiteral("dashboard figure: a statement failed"));
        return double(Measure::wallNs() - start);
    }

private:
    sqlite3_stmt *m_statement = nullptr;
};

// This thread kept on the processor it is on, with every process it starts
// meanwhile; the set it had comes back at the end.
class OneProcessor
{
public:
    OneProcessor()
    {
        const int processor = sched_getcpu();
        if (processor < 0 || sched_getaffinity(0, sizeof m_before, &m_before) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        m_kept = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor()
    {
        if (m_kept)
            sched_setaffinity(0, sizeof m_before, &m_before);
    }
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;

    bool kept() const { return m_kept; }

private:
    cpu_set_t m_before;
    bool m_kept = false;
};

} // namespace

namespace {

struct CaseTimes
{
    double apiNs = 0;
    double directNs = 0;
    double nativeNs = 0;
};

struct ModeTimes
{
    QVector<CaseTimes> cases;
    double emptyNs = 0; // the round trip of an answer that reads nothing
    double fileNs = 0; // and of a file, which no reader takes
};

// What the page asks first for one product over one week, and what it asks
// over everything: the core functions' pairing, the products, the launches.
const struct
{
    const char *endpoint;
    const char *query;
} kCases[] = {
    {"daily", "product=Editor&from=2026-12-27&to=2027-01-02"},
    {"summary", ""},
    {"categories", "product=Viewer"},
    {"corefuncs", "from=2026-12-27&to=2027-01-02"},
    {"corefuncs", "by=version"},
    {"products", ""},
    {"launches", ""},
    {"latest", "limit=50"},
    {"active", "product=Editor&from=2026-12-27&to=2027-01-02"},
    {"newreturning", "product=Editor&from=2026-12-27&to=2027-01-02"},
    {"retention", "product=Editor"},
    {"adoption", "product=Editor&from=2026-12-27&to=2027-01-02"},
    {"daily", "product=Editor&from=2026-12-27&to=2027-01-02&tz=Europe/Berlin"},
};

// The service as it is run, over the store just filled, and every case
// against it; with pinned, the service and this thread on this thread's
// processor.
ModeTimes measureMode(const BenchContext &context, const QString &storeName, QSqlDatabase &db,
                      bool pinned)
{
    std::unique_ptr<OneProcessor> oneProcessor;
    if (pinned) {
        oneProcessor = std::make_unique<OneProcessor>();
        if (!oneProcessor->kept())
            std::printf("7. dashboard API: the service and the client could not be kept on one "
                        "processor; they may meet different speeds\n");
    }
    QProcess service;
    const quint16 port
        = quint16(QUrl(startDashboardService(service, context.collectorProgram, storeName)).port());
    const Connection connection(connectTo(port));
    if (connection.fd < 0)
        throw Measure::Failure(QStringLiteral("dashboard figure: no connection"));

    ModeTimes times;
    for (const auto &c : kCases) {
        DashboardApi::Filter filter;
        QString error;
        DashboardApi::parseFilter(c.query, &filter, &error);
        const DashboardApi::Query query = DashboardApi::query(QLatin1String(c.endpoint), filter);
        const QByteArray target = "/api/" + QByteArray(c.endpoint) + '?' + c.query;
        QVector<double> api;
        QVector<double> baseline;
        QVector<double> floorTimes;
        DirectStatement direct(db, query.sql);
        NativeStatement native(db, query.sql);
        QByteArray body;
        int rounds = kMinRounds;
        for (int round = -1; round < rounds; ++round) { // round -1 warms both up
            const qint64 start = Measure::wallNs();
            if (!fetch(connection.fd, target, &body))
                throw Measure::Failure(QStringLiteral("dashboard figure: GET %1 failed")
                                           .arg(QString::fromLatin1(target)));
            const double apiNs = double(Measure::wallNs() - start);
            const double directNs = direct.run(query.values, c.endpoint);
            const double nativeNs = native.run(query.values);
            if (round < 0) {
                rounds
                    = int(qBound(double(kMinRounds), kCaseBudgetNs / (apiNs + directNs + nativeNs),
                                 double(kMaxRounds)));
            } else {
                api.append(apiNs);
                baseline.append(directNs);
                floorTimes.append(nativeNs);
            }
        }
        times.cases.append(
            {Measure::median(api), Measure::median(baseline), Measure::median(floorTimes)});
    }
    QVector<double> empty;
    QByteArray body;
    for (int round = 0; round < kMaxRounds; ++round) {
        const qint64 start = Measure::wallNs();
        if (!fetch(connection.fd, "/api/none", &body, "404"))
            throw Measure::Failure(QStringLiteral("dashboard figure: GET /api/none failed"));
        empty.append(double(Measure::wallNs() - start));
    }
    times.emptyNs = Measure::median(empty);
    QVector<double> file;
    for (int round = 0; round < kMaxRounds; ++round) {
        const qint64 start = Measure::wallNs();
        if (!fetch(connection.fd, "/favicon.svg", &body))
            throw Measure::Failure(QStringLiteral("dashboard figure: GET /favicon.svg failed"));
        file.append(double(Measure::wallNs() - start));
    }
    times.fileNs = Measure::median(file);
    service.terminate();
    service.waitForFinished(10000);
    return times;
}

} // namespace

QString startDashboardService(QProcess &service, const QString &program, const QString &store)
{
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(program,
                  {QStringLiteral("--quiet"), QStringLiteral("--output"), QString(),
                   QStringLiteral("--store"), store, QStringLiteral("--dashboard"),
                   QStringLiteral("127.0.0.1:0")});
    QByteArray out;
    while (!out.contains("dashboard http") && service.waitForReadyRead(30000))
        out += service.readAllStandardOutput();
    const int at = out.indexOf("dashboard http");
    if (at < 0)
        throw Measure::Failure(QStringLiteral("dashboard figure: the service did not start"));
    return QString::fromLatin1(
        out.mid(at + int(sizeof "dashboard ") - 1).split('\n').first().trimmed());
}

QList<BenchRow> dashboardApiFigure(const BenchContext &context)
{
    const QString storeName = QStringLiteral("sqlite:")
        + QDir(context.workDir).filePath(QStringLiteral("dashboard-bench.db"));
    const QraStore store(storeName);
    QList<BenchRow> rows;
    {
        QSqlDatabase db = store.open(QStringLiteral("dashboard-bench"));
        if (!db.isOpen())
            throw Measure::Failure(QStringLiteral("dashboard figure: ") + db.lastError().text());
        std::printf("dashboard API: storing %d documents ...\n", kDocuments);
        std::fflush(stdout);
        seedDashboardStore(db, kDocuments, kDay0Ms, kDays);
        // The million rows go to the disk now, not in the kernel's background
        // writing while the cases run.
        ::sync();

        const ModeTimes unpinned = measureMode(context, storeName, db, false);
        const ModeTimes pinned = measureMode(context, storeName, db, true);
        int i = 0;
        for (const auto &c : kCases) {
            const CaseTimes &free = unpinned.cases.at(i);
            const CaseTimes &kept = pinned.cases.at(i);
            ++i;
            BenchRow row;
            row.figure
                = QStringLiteral("7. dashboard API, 1M documents: %1%2")
                      .arg(QLatin1String(c.endpoint),
                           std::strstr(c.query, "tz=")              ? QStringLiteral(" in a zone")
                               : std::strstr(c.query, "by=version") ? QStringLiteral(" by version")
                                                                    : QString());
            row.unit = QStringLiteral("ms");
            row.value = free.apiNs / 1e6;
            row.baseline = free.directNs / 1e6;
            row.target = QStringLiteral("ratio <= 1.5, unpinned");
            row.met = row.ratio() <= 1.5;
            rows.append(row);
            std::printf(
                "7. dashboard API, %s?%s: unpinned %.3f ms against %.3f ms (%.2f), pinned "
                "%.3f ms against %.3f ms (%.2f); the empty answer's round trip %.1f us "
                "unpinned, %.1f us pinned, a file's %.1f us unpinned, %.1f us pinned; SQLite's C "
                "interface %.3f ms (medians)\n",
                c.endpoint, c.query, free.apiNs / 1e6, free.directNs / 1e6,
                free.apiNs / free.directNs, kept.apiNs / 1e6, kept.directNs / 1e6,
                kept.apiNs / kept.directNs, unpinned.emptyNs / 1000, pinned.emptyNs / 1000,
                unpinned.fileNs / 1000, pinned.fileNs / 1000, free.nativeNs / 1e6);
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("dashboard-bench"));
    return rows;
}
