// The dashboard's API and listener over a seeded store, on SQLite and on a
// throwaway PostgreSQL cluster: the same cases, the same expected numbers.
#include "dashboardapi.h"
#include "dashboardreaders_p.h"
#include "dashboardreference.h"
#include "dashboardseed.h"
#include "pgcluster.h"
#include "qradashboard.h"
#include "qrahttpdaemon.h"
#include "qrastore.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QtTest>

#include <condition_variable>
#include <memory>
#include <mutex>

Q_DECLARE_METATYPE(DashboardReference::Ask)

namespace {

struct Reply
{
    int status = 0;
    QByteArray head;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
};

// Sends one request on a connected socket and reads the answer until the
// server closes the connection.
Reply exchangeOn(QAbstractSocket &socket, const QByteArray &request)
{
    Reply reply;
    socket.write(request);
    QByteArray all;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        all += socket.readAll();
    all += socket.readAll();
    const int end = all.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    reply.head = all.left(end);
    reply.body = all.mid(end + 4);
    reply.status = reply.head.mid(9, 3).toInt();
    return reply;
}

QByteArray getRequest(const QByteArray &target, const QByteArray &host,
                      const QByteArray &extraHeaders)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders
        + "Connection: close\r\n\r\n";
}

// One request on a connection of its own; the server runs in its own thread.
Reply exchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return Reply();
    return exchangeOn(socket, request);
}

Reply get(quint16 port, const QByteArray &target, const QByteArray &extraHeaders = QByteArray())
{
    return exchange(port, getRequest(target, "127.0.0.1", extraHeaders));
}

QStringList column(const QJsonArray &rows, const QString &key)
{
    QStringList values;
    for (const QJsonValue &row : rows) {
        const QJsonValue value = row.toObject().value(key);
        values << (value.isDouble() ? QString::number(value.toDouble()) : value.toString());
    }
    return values;
}

QString cell(const QJsonValue &value)
{
    if (value.isNull() || value.isUndefined())
        return QString();
    if (value.isString())
        return value.toString();
    const double number = value.toDouble();
    return number == std::floor(number) ? QString::number(qint64(number)) : QString::number(number);
}

// What each endpoint's rows hold, in order: the keys of its objects; a key
// ending in '/' is the list of objects that rows of its own are made of, one
// ending in '*' a list of numbers.
struct Layout
{
    const char *listKey; // null: one object
    QStringList keys;
};

Layout layoutOf(const QString &endpoint, bool byVersion)
{
    const auto keys
        = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char('|')); };
    if (endpoint == QLatin1String("summary"))
        return {nullptr, keys("events|users|accounts|firstStarts")};
    if (endpoint == QLatin1String("daily"))
        return {"days", keys("day|events|users|accounts|firstStarts")};
    if (endpoint == QLatin1String("launches"))
        return {"days", keys("day|install|update|icon")};
    if (endpoint == QLatin1String("active"))
        return {"days", keys("day|dau|wau|mau")};
    if (endpoint == QLatin1String("newreturning"))
        return {"days", keys("day|new|returning")};
    if (endpoint == QLatin1String("retention"))
        return {"cohorts", keys("week|size|active*")};
    if (endpoint == QLatin1String("adoption"))
        return {"days", keys("day|versions/|version|users")};
    if (endpoint == QLatin1String("labels"))
        return {"labels", keys("label|events|users")};
    if (endpoint == QLatin1String("categories"))
        return {"categories", keys("category|events|users")};
    if (endpoint == QLatin1String("versions"))
        return {"versions", keys("version|events|users")};
    if (endpoint == QLatin1String("corefuncs"))
        return {"functions",
                keys(byVersion ? "name|version|starts|ends|completed|completionRate|meanMs|"
                                 "medianMs|p95Ms|minMs|maxMs"
                               : "name|starts|ends|completed|completionRate|meanMs|medianMs|"
                                 "p95Ms|minMs|maxMs")};
    return {};
}

// An answer's rows as the reference writes them: fields joined by '|', a
// list of numbers by ','.
QStringList rowsOf(const QJsonObject &body, const Layout &layout)
{
    QStringList rows;
    const QJsonArray objects
        = layout.listKey ? body.value(QLatin1String(layout.listKey)).toArray() : QJsonArray {body};
    for (const QJsonValue &value : objects) {
        const QJsonObject object = value.toObject();
        QStringList fields;
        for (int i = 0; i < layout.keys.size(); ++i) {
            QString key = layout.keys.at(i);
            if (key.endsWith(QLatin1Char('*'))) {
                key.chop(1);
                QStringList numbers;
                for (const QJsonValue &n : object.value(key).toArray())
                    numbers << cell(n);
                fields << numbers.join(QLatin1Char(','));
            } else if (key.endsWith(QLatin1Char('/'))) {
                key.chop(1);
                for (const QJsonValue &inner : object.value(key).toArray()) {
                    QStringList innerFields = fields;
                    for (const QString &innerKey : layout.keys.mid(i + 1))
                        innerFields << cell(inner.toObject().value(innerKey));
                    rows << innerFields.join(QLatin1Char('|'));
                }
                fields.clear();
                break;
            } else {
                fields << cell(object.value(key));
            }
        }
        if (!fields.isEmpty())
            rows << fields.join(QLatin1Char('|'));
    }
    return rows;
}

// RFC 4180 rows: quoted fields may hold commas, quotes doubled, line breaks.
QVector<QStringList> parseCsv(const QByteArray &text)
{
    QVector<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    const QString all = QString::fromUtf8(text);
    for (int i = 0; i < all.size(); ++i) {
        const QChar c = all.at(i);
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < all.size() && all.at(i + 1) == QLatin1Char('"'))
                field += all.at(++i);
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                field += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < all.size()
                   && all.at(i + 1) == QLatin1Char('\n')) {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

} // namespace

class tst_DashboardApi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanupTestCase();

    void summary_data();
    void summary();
    void lists_data();
    void lists();
    void coreFunctions_data();
    void coreFunctions();
    void pairedEdges_data();
    void pairedEdges();
    void latest();
    void latestPlan_data();
    void latestPlan();
    void readersInParallel();
    void answersFromReaders();
    void identityCounts_data();
    void identityCounts();
    void trueCounts();
    void csvMatchesJson_data();
    void csvMatchesJson();
    void badRequests_data();
    void badRequests();
    void pageAndHeaders();
    void hostNames_data();
    void hostNames();
    void hostileRequests_data();
    void hostileRequests();
    void token();
    void status();
    void https();
    void storeDown();
    // Last: these add documents of their own to the store.
    void textsAsStored();
    void csvFormulasAsText_data();
    void csvFormulasAsText();
    void bothReadingsAgree();
    void program();
    void programUsage_data();
    void programUsage();
    void installed();

private:
    struct Engine
    {
        QString store; // as given to --store
        QString skip;
        std::unique_ptr<QraDashboard> dashboard;
        // A store of the identity seed, whose documents know their
        // installation and run.
        QString identityStore;
        std::unique_ptr<QraDashboard> identity;
    };
    Engine &engine();
    quint16 port() { return engine().dashboard->port(); }
    quint16 identityPort() { return engine().identity->port(); }

    QTemporaryDir m_dir;
    PgCluster m_postgres;
    Engine m_sqlite;
    Engine m_postgresql;
};

void tst_DashboardApi::initTestCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void tst_DashboardApi::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_sqlite.store = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("store.db"));
    QString error;
    m_sqlite.identityStore
        = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("identity.db"));
    if (m_postgres.setUp(&error) && m_postgres.createDatabase(QStringLiteral("dashboard"), &error)
        && m_postgres.createDatabase(QStringLiteral("identity"), &error)) {
        m_postgresql.store = m_postgres.location(QStringLiteral("dashboard"));
        m_postgresql.identityStore = m_postgres.location(QStringLiteral("identity"));
    } else {
        m_postgresql.skip = QStringLiteral("no PostgreSQL cluster: ") + error;
    }

    for (Engine *engine : {&m_sqlite, &m_postgresql}) {
        if (!engine->skip.isEmpty())
            continue;
        for (const bool identity : {false, true}) {
            const QString store = identity ? engine->identityStore : engine->store;
            {
                QSqlDatabase db = QraStore(store).open(QStringLiteral("seed"));
                QVERIFY2(db.isOpen(), qPrintable(store));
                QVERIFY2(identity ? seedIdentityStore(db, &error) : seedDashboardStore(db, &error),
                         qPrintable(error));
            }
            QSqlDatabase::removeDatabase(QStringLiteral("seed"));
            QraDashboard::Options options;
            options.store = store;
            options.webRoot = QraDashboard::defaultWebRoot();
            auto &dashboard = identity ? engine->identity : engine->dashboard;
            dashboard = std::make_unique<QraDashboard>(options);
            QVERIFY2(dashboard->start(), qPrintable(dashboard->errorString()));
        }
    }
}

void tst_DashboardApi::init()
{
    if (!engine().skip.isEmpty())
        QSKIP(qPrintable(engine().skip));
}

void tst_DashboardApi::cleanupTestCase()
{
    for (Engine *engine : {&m_sqlite, &m_postgresql}) {
        engine->dashboard.reset();
        engine->identity.reset();
    }
    m_postgres.stop();
}

tst_DashboardApi::Engine &tst_DashboardApi::engine()
{
    QFETCH_GLOBAL(QString, engine);
    return engine == QLatin1String("sqlite") ? m_sqlite : m_postgresql;
}

void tst_DashboardApi::summary_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("events");
    QTest::addColumn<int>("users");
    QTest::addColumn<int>("firstStarts");
    QTest::addColumn<QStringList>("days"); // day:events/users/first starts

    QTest::newRow("everything") << QByteArray() << 17 << 4 << 6
                                << QStringList {QStringLiteral("2026-12-20:6/2/2"),
                                                QStringLiteral("2026-12-21:8/3/3"),
                                                QStringLiteral("2026-12-22:3/2/1")};
    QTest::newRow("one product, one day")
        << QByteArray("?product=Editor&from=2026-12-21&to=2026-12-21") << 7 << 2 << 2
        << QStringList {QStringLiteral("2026-12-21:7/2/2")};
    QTest::newRow("other product")
        << QByteArray("?product=Viewer") << 2 << 1 << 1
        << QStringList {QStringLiteral("2026-12-21:1/1/1"), QStringLiteral("2026-12-22:1/1/0")};
    // Dated by the first attempt: the replay that arrived on the 23rd counts on the 22nd.
    QTest::newRow("from a day on") << QByteArray("?from=2026-12-22") << 3 << 2 << 1
                                   << QStringList {QStringLiteral("2026-12-22:3/2/1")};
    QTest::newRow("up to a day") << QByteArray("?to=2026-12-20") << 6 << 2 << 2
                                 << QStringList {QStringLiteral("2026-12-20:6/2/2")};
    QTest::newRow("empty product is all")
        << QByteArray("?product=&from=&to=") << 17 << 4 << 6
        << QStringList {QStringLiteral("2026-12-20:6/2/2"), QStringLiteral("2026-12-21:8/3/3"),
                        QStringLiteral("2026-12-22:3/2/1")};
    QTest::newRow("unknown product")
        << QByteArray("?product=Nothing") << 0 << 0 << 0 << QStringList();
    QTest::newRow("quote in the product is a value")
        << QByteArray("?product=Editor%27%20OR%20%271%27%3D%271") << 0 << 0 << 0 << QStringList();
    QTest::newRow("days without documents")
        << QByteArray("?from=2027-01-01&to=2027-01-31") << 0 << 0 << 0 << QStringList();
}

void tst_DashboardApi::summary()
{
    QFETCH(QByteArray, query);
    QFETCH(int, events);
    QFETCH(int, users);
    QFETCH(int, firstStarts);
    QFETCH(QStringList, days);

    const Reply summary = get(port(), "/api/summary" + query);
    QCOMPARE(summary.status, 200);
    QCOMPARE(summary.json().value(QStringLiteral("events")).toInt(), events);
    QCOMPARE(summary.json().value(QStringLiteral("users")).toInt(), users);
    QCOMPARE(summary.json().value(QStringLiteral("firstStarts")).toInt(), firstStarts);

    const Reply daily = get(port(), "/api/daily" + query);
    QCOMPARE(daily.status, 200);
    QStringList seen;
    for (const QJsonValue &value : daily.json().value(QStringLiteral("days")).toArray()) {
        const QJsonObject day = value.toObject();
        seen << QStringLiteral("%1:%2/%3/%4")
                    .arg(day.value(QStringLiteral("day")).toString())
                    .arg(day.value(QStringLiteral("events")).toInt())
                    .arg(day.value(QStringLiteral("users")).toInt())
                    .arg(day.value(QStringLiteral("firstStarts")).toInt());
    }
    QCOMPARE(seen, days);
}

void tst_DashboardApi::lists_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("listKey");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("expected"); // the keys' values of each row, joined by '|'

    QTest::newRow("versions") << QByteArray("/api/versions?internal=1")
                              << QStringLiteral("versions")
                              << QStringList {QStringLiteral("version"), QStringLiteral("events"),
                                              QStringLiteral("users")}
                              << QStringList {QStringLiteral("2.0|13|3"), QStringLiteral("0.1|2|1"),
                                              QStringLiteral("1.9|2|1")};
    QTest::newRow("brands") << QByteArray("/api/brands?internal=1") << QStringLiteral("brands")
                            << QStringList {QStringLiteral("brand"), QStringLiteral("events")}
                            << QStringList {QStringLiteral("PC|13"),
                                            QStringLiteral("MacBookPro|4")};
    QTest::newRow("models") << QByteArray("/api/models?product=Editor&internal=1")
                            << QStringLiteral("models")
                            << QStringList {QStringLiteral("brand"), QStringLiteral("model"),
                                            QStringLiteral("events"), QStringLiteral("users")}
                            << QStringList {QStringLiteral("PC|PC|11|2"),
                                            QStringLiteral("MacBookPro|MacBookPro16,1|4|1")};
    QTest::newRow("categories")
        << QByteArray("/api/categories?internal=1") << QStringLiteral("categories")
        << QStringList {QStringLiteral("category"), QStringLiteral("events")}
        << QStringList {QStringLiteral("BigdataBasic|8"), QStringLiteral("Launch|6"),
                        QStringLiteral("Export|2"), QStringLiteral("View|1")};
    QTest::newRow("categories, top two")
        << QByteArray("/api/categories?limit=2&internal=1") << QStringLiteral("categories")
        << QStringList {QStringLiteral("category"), QStringLiteral("events")}
        << QStringList {QStringLiteral("BigdataBasic|8"), QStringLiteral("Launch|6")};
    QTest::newRow("actions") << QByteArray("/api/actions?internal=1") << QStringLiteral("actions")
                             << QStringList {QStringLiteral("category"), QStringLiteral("action"),
                                             QStringLiteral("events")}
                             << QStringList {QStringLiteral("Launch|Start|6"),
                                             QStringLiteral("BigdataBasic|CoreFuncEnd|4"),
                                             QStringLiteral("BigdataBasic|CoreFuncStart|4"),
                                             QStringLiteral("Export|Save|2"),
                                             QStringLiteral("View|Open|1")};
    // The plug-in's own core-function marks stay out of the top lists.
    QTest::newRow("categories without the marks")
        << QByteArray("/api/categories") << QStringLiteral("categories")
        << QStringList {QStringLiteral("category"), QStringLiteral("events")}
        << QStringList {QStringLiteral("Launch|6"), QStringLiteral("Export|2"),
                        QStringLiteral("View|1")};
    QTest::newRow("versions without the marks")
        << QByteArray("/api/versions?internal=0") << QStringLiteral("versions")
        << QStringList {QStringLiteral("version"), QStringLiteral("events"),
                        QStringLiteral("users")}
        << QStringList {QStringLiteral("2.0|5|3"), QStringLiteral("0.1|2|1"),
                        QStringLiteral("1.9|2|1")};
    QTest::newRow("launches") << QByteArray("/api/launches") << QStringLiteral("days")
                              << QStringList {QStringLiteral("day"), QStringLiteral("install"),
                                              QStringLiteral("update"), QStringLiteral("icon")}
                              << QStringList {QStringLiteral("2026-12-20|1|1|0"),
                                              QStringLiteral("2026-12-21|2|0|1"),
                                              QStringLiteral("2026-12-22|0|1|0")};
    QTest::newRow("launches of one product")
        << QByteArray("/api/launches?product=Editor") << QStringLiteral("days")
        << QStringList {QStringLiteral("day"), QStringLiteral("install"), QStringLiteral("update"),
                        QStringLiteral("icon")}
        << QStringList {QStringLiteral("2026-12-20|1|1|0"), QStringLiteral("2026-12-21|1|0|1"),
                        QStringLiteral("2026-12-22|0|1|0")};
    QTest::newRow("products") << QByteArray("/api/products?product=Viewer")
                              << QStringLiteral("products")
                              << QStringList {QStringLiteral("product"), QStringLiteral("events")}
                              << QStringList {QStringLiteral("Editor|15"),
                                              QStringLiteral("Viewer|2")};
}

void tst_DashboardApi::lists()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, listKey);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, expected);

    const Reply reply = get(port(), target);
    QCOMPARE(reply.status, 200);
    const QJsonArray rows = reply.json().value(listKey).toArray();
    QStringList seen;
    for (int i = 0; i < rows.size(); ++i) {
        QStringList values;
        for (const QString &key : keys)
            values << column({rows.at(i)}, key);
        seen << values.join(QLatin1Char('|'));
    }
    QCOMPARE(seen, expected);
}

void tst_DashboardApi::coreFunctions_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QStringList>("expected"); // name|starts|ends|completed|mean|min|max

    // A start pairs with the next mark of its pid and function when that is
    // an end: p1's last start stays open, p2's lone end pairs with nothing.
    QTest::newRow("everything") << QByteArray()
                                << QStringList {QStringLiteral("convert|3|3|2|10000|5000|15000"),
                                                QStringLiteral("print|1|1|1|2000|2000|2000")};
    QTest::newRow("one day") << QByteArray("?product=Editor&from=2026-12-21&to=2026-12-21")
                             << QStringList {QStringLiteral("convert|2|1|1|15000|15000|15000"),
                                             QStringLiteral("print|1|1|1|2000|2000|2000")};
    QTest::newRow("only the lone end")
        << QByteArray("?from=2026-12-22") << QStringList {QStringLiteral("convert|0|1|0|||")};
    QTest::newRow("none") << QByteArray("?product=Viewer") << QStringList();
}

void tst_DashboardApi::coreFunctions()
{
    QFETCH(QByteArray, query);
    QFETCH(QStringList, expected);

    const Reply reply = get(port(), "/api/corefuncs" + query);
    QCOMPARE(reply.status, 200);
    QStringList seen;
    for (const QJsonValue &value : reply.json().value(QStringLiteral("functions")).toArray()) {
        const QJsonObject f = value.toObject();
        QStringList fields {f.value(QStringLiteral("name")).toString()};
        for (const char *key : {"starts", "ends", "completed", "meanMs", "minMs", "maxMs"}) {
            const QJsonValue field = f.value(QLatin1String(key));
            fields << (field.isNull() ? QString() : QString::number(field.toDouble()));
        }
        seen << fields.join(QLatin1Char('|'));
    }
    QCOMPARE(seen, expected);
}

void tst_DashboardApi::pairedEdges_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QStringList>("expected"); // a missing value as "-"

    // The fixture's durations: 1, 2, 4, 5, 6 and 8 s (version 1.0: 4, 1,
    // 8; 2.0: 2, 6, 5), the 5 s pair across UTC's midnight.
    const QByteArray all = "from=2030-06-01&to=2030-06-02";
    QTest::newRow("an even count: the middle two") << "/api/corefuncs?"
            + all << QStringList {QStringLiteral("sync|7|7|6|0.8571|4333|4500|8000|1000|8000")};
    QTest::newRow("by version: a pair is its start's")
        << "/api/corefuncs?by=version&" + all
        << QStringList {QStringLiteral("sync|2.0|4|2|3|0.75|4333|5000|6000|2000|6000"),
                        QStringLiteral("sync|1.0|3|5|3|1|4333|4000|8000|1000|8000")};
    QTest::newRow("an odd count; the range cuts a pair")
        << QByteArray("/api/corefuncs?from=2030-06-01&to=2030-06-01")
        << QStringList {QStringLiteral("sync|7|6|5|0.7143|4200|4000|8000|1000|8000")};
    QTest::newRow("a zone's day holds the pair across UTC's midnight")
        << QByteArray("/api/corefuncs?from=2030-06-02&to=2030-06-02&tz=Asia/Tokyo")
        << QStringList {QStringLiteral("sync|2|2|2|1|6500|6500|8000|5000|8000")};
    QTest::newRow("no pair") << "/api/corefuncs?action=CoreFuncStart&" + all
                             << QStringList {QStringLiteral("sync|7|0|0|0|-|-|-|-|-")};
    // A run counts on its first day with every kind its documents carry; a
    // document without a run is a run of its own.
    QTest::newRow("launches") << "/api/launches?" + all
                              << QStringList {QStringLiteral("2030-06-01|0|1|1"),
                                              QStringLiteral("2030-06-02|2|0|0")};
    QTest::newRow("launches in New York") << "/api/launches?tz=America/New_York&" + all
                                          << QStringList {QStringLiteral("2030-06-01|2|1|1")};
    // NULL and '' are two products, a NULL first among equals.
    QTest::newRow("products") << "/api/products?" + all
                              << QStringList {QStringLiteral("Tool|18|4"), QStringLiteral("-|1|1"),
                                              QStringLiteral("|1|1")};
}

void tst_DashboardApi::pairedEdges()
{
    // Marks whose order is decided by their ids where the times tie, that
    // pair across versions, days and an installation known by nothing;
    // runs across days and documents without a run.
    QFETCH(QByteArray, target);
    QFETCH(QStringList, expected);
    const qint64 day0 = QDateTime(QDate(2030, 6, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const auto at = [day0](int hours, int minutes, int seconds) {
        return day0 + ((hours * 60 + minutes) * 60 + seconds) * qint64(1000);
    };
    struct Row
    {
        qint64 ms;
        const char *product;
        const char *version;
        const char *action; // CoreFunc...: a mark of "sync"
        const char *installation;
        const char *pid;
        const char *run;
        const char *entry;
    };
    const Row rows[] = {
        {at(10, 0, 0), "Tool", "1.0", "CoreFuncStart", "inst-a", "pa", nullptr, nullptr},
        {at(10, 0, 4), "Tool", "1.0", "CoreFuncEnd", "inst-a", "pa", nullptr, nullptr},
        // The same time: the end first, as stored.
        {at(12, 0, 0), "Tool", "1.0", "CoreFuncEnd", "inst-a", "pa", nullptr, nullptr},
        {at(12, 0, 0), "Tool", "1.0", "CoreFuncStart", "inst-a", "pa", nullptr, nullptr},
        {at(12, 0, 1), "Tool", "1.0", "CoreFuncEnd", "inst-a", "pa", nullptr, nullptr},
        {at(13, 0, 0), "Tool", "2.0", "CoreFuncStart", "inst-a", "pa", nullptr, nullptr},
        {at(13, 0, 2), "Tool", "1.0", "CoreFuncEnd", "inst-a", "pa", nullptr, nullptr},
        {at(14, 0, 0), "Tool", "2.0", "CoreFuncStart", "inst-a", "pa", nullptr, nullptr},
        {at(14, 0, 10), "Tool", "2.0", "CoreFuncStart", "inst-a", "pa", nullptr, nullptr},
        {at(14, 0, 16), "Tool", "2.0", "CoreFuncEnd", "inst-a", "pa", nullptr, nullptr},
        {at(23, 59, 59), "Tool", "2.0", "CoreFuncStart", "inst-b", "pb", nullptr, nullptr},
        {at(24, 0, 4), "Tool", "2.0", "CoreFuncEnd", "inst-b", "pb", nullptr, nullptr},
        {at(15, 0, 0), "Tool", "1.0", "CoreFuncStart", nullptr, "", nullptr, nullptr},
        {at(15, 0, 8), "Tool", "1.0", "CoreFuncEnd", nullptr, "", nullptr, nullptr},
        {at(10, 0, 0), "Tool", "1.0", "Open", "inst-c", "pc", "r1", "icon"},
        {at(25, 0, 0), "Tool", "1.0", "Open", "inst-c", "pc", "r1", "update"},
        {at(26, 0, 0), "Tool", "1.0", "Open", nullptr, "pd", nullptr, "install"},
        {at(26, 0, 0), "Tool", "1.0", "Open", nullptr, "pd", nullptr, "install"},
        {at(9, 0, 0), nullptr, "1.0", "Open", "inst-a", "pa", nullptr, nullptr},
        {at(9, 0, 0), "", "1.0", "Open", "inst-b", "pb", nullptr, nullptr},
    };
    const auto text = [](const char *value) {
        return value ? QVariant(QString::fromUtf8(value)) : QVariant(QVariant::String);
    };
    const QString connection = QStringLiteral("paired");
    {
        QSqlDatabase db = QraStore(engine().store).open(connection);
        QVERIFY(db.isOpen());
        // Rolled back at the end: the other cases count the seeded documents.
        QVERIFY(db.transaction());
        for (const Row &row : rows) {
            const bool mark = QByteArray(row.action).startsWith("CoreFunc");
            QSqlQuery insert(db);
            QVERIFY(insert.prepare(QStringLiteral(
                "INSERT INTO documents (received_ms, first_attempt_ms, product, product_version,"
                " category, action, event_type, core_func_name, installation_id, pid, run_id,"
                " entry, raw) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'raw')")));
            for (const QVariant &value :
                 {QVariant(row.ms), QVariant(row.ms), text(row.product), text(row.version),
                  text(mark ? "BigdataBasic" : "Launch"), text(row.action),
                  text(mark ? "CoreFuncEvent" : "event"), text(mark ? "sync" : nullptr),
                  text(row.installation), text(row.pid), text(row.run), text(row.entry)})
                insert.addBindValue(value);
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        }
        const QByteArray path = target.left(target.indexOf('?'));
        const QString endpoint = QString::fromLatin1(path.mid(5));
        const QStringList keys = endpoint == QLatin1String("products")
            ? QStringList {QStringLiteral("product"), QStringLiteral("events"),
                           QStringLiteral("users")}
            : layoutOf(endpoint, target.contains("by=version")).keys;
        for (const auto reading : {DashboardApi::Reading::Native, DashboardApi::Reading::QtSql}) {
            const DashboardApi api(db, reading);
            const DashboardApi::Answer answer = api.answer(path, target.mid(path.size() + 1));
            QVERIFY2(answer.status == 200, answer.body.constData());
            const QJsonObject body = QJsonDocument::fromJson(answer.body).object();
            QStringList seen;
            for (const QJsonValue &value : body.begin().value().toArray()) {
                QStringList fields;
                for (const QString &key : keys) {
                    const QJsonValue field = value.toObject().value(key);
                    fields << (field.isNull() ? QStringLiteral("-") : cell(field));
                }
                seen << fields.join(QLatin1Char('|'));
            }
            QCOMPARE(seen, expected);
        }
        db.rollback();
    }
    QSqlDatabase::removeDatabase(connection);
}

void tst_DashboardApi::latest()
{
    const Reply newest = get(port(), "/api/latest?limit=3");
    QCOMPARE(newest.status, 200);
    const QJsonArray documents = newest.json().value(QStringLiteral("documents")).toArray();
    QCOMPARE(column(documents, QStringLiteral("id")),
             (QStringList {QStringLiteral("17"), QStringLiteral("16"), QStringLiteral("15")}));
    QCOMPARE(documents.first().toObject().value(QStringLiteral("action")).toString(),
             QStringLiteral("CoreFuncEnd"));
    QCOMPARE(documents.first().toObject().value(QStringLiteral("pid")).toString(),
             QStringLiteral("p2"));

    const Reply after = get(port(), "/api/latest?after=15");
    QCOMPARE(
        column(after.json().value(QStringLiteral("documents")).toArray(), QStringLiteral("id")),
        (QStringList {QStringLiteral("17"), QStringLiteral("16")}));
    const Reply viewer = get(port(), "/api/latest?product=Viewer");
    QCOMPARE(
        column(viewer.json().value(QStringLiteral("documents")).toArray(), QStringLiteral("id")),
        (QStringList {QStringLiteral("16"), QStringLiteral("15")}));
}

void tst_DashboardApi::latestPlan_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("index");

    QTest::newRow("a product") << QByteArray("product=Viewer")
                               << QStringLiteral("documents_product_latest");
    QTest::newRow("a product in dates")
        << QByteArray("product=Viewer&from=2026-01-01&to=2026-12-31&after=3")
        << QStringLiteral("documents_product_latest");
    const QString ids = QStringLiteral("USING INTEGER PRIMARY KEY");
    QTest::newRow("dates") << QByteArray("from=2026-01-01&to=2026-12-31") << ids;
    QTest::newRow("a version in dates")
        << QByteArray("version=2.0&from=2026-01-01&to=2026-12-31&after=3") << ids;
}

// The tail's newest rows are found by walking ids backwards, never by
// sorting every document of the range. The planner weighs its indexes by the
// statistics of a large store: a million documents, four products.
void tst_DashboardApi::latestPlan()
{
    QFETCH_GLOBAL(QString, engine);
    QFETCH(QByteArray, query);
    QFETCH(QString, index);
    if (engine != QLatin1String("sqlite"))
        QSKIP("a plan of SQLite's");
    DashboardApi::Filter filter;
    QString error;
    QVERIFY2(DashboardApi::parseFilter(query, &filter, &error), qPrintable(error));
    const DashboardApi::Query q = DashboardApi::query(QStringLiteral("latest"), filter);
    const QString name = QStringLiteral("latest-plan");
    const QString path = m_dir.filePath(QStringLiteral("plan.db"));
    {
        const QraStore store(QStringLiteral("sqlite:") + path);
        QSqlDatabase db = store.open(name);
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QVERIFY2(QraStore::prepareSchema(db, &error), qPrintable(error));
        QSqlQuery statement(db);
        QVERIFY(statement.exec(QStringLiteral("ANALYZE")));
        QVERIFY(statement.exec(QStringLiteral("DELETE FROM sqlite_stat1")));
        QVERIFY2(statement.exec(QStringLiteral(
                     "INSERT INTO sqlite_stat1 VALUES"
                     " ('documents', 'documents_first_attempt', '1000000 2'),"
                     " ('documents', 'documents_product_first_attempt_installations',"
                     " '1000000 250000 2 2 2 2 2'),"
                     " ('documents', 'documents_product_latest', '1000000 250000 1'),"
                     " ('documents', NULL, '1000000')")),
                 qPrintable(statement.lastError().text()));
        // Read by the planner when a connection opens.
        QVERIFY(statement.exec(QStringLiteral("ANALYZE sqlite_schema")));
        QSqlQuery plan(db);
        QVERIFY(plan.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + q.sql));
        for (int i = 0; i < q.values.size(); ++i)
            plan.bindValue(i, q.values.at(i));
        QVERIFY2(plan.exec(), qPrintable(plan.lastError().text()));
        QStringList details;
        while (plan.next())
            details << plan.value(3).toString();
        const QString all = details.join(QLatin1String("; "));
        QVERIFY2(!all.contains(QLatin1String("TEMP B-TREE")), qPrintable(all));
        QVERIFY2(all.contains(index), qPrintable(all));
    }
    QSqlDatabase::removeDatabase(name);
}

// Two jobs that each wait for the other finish only when two readers run
// them at once; one after the other they would wait out their time.
void tst_DashboardApi::readersInParallel()
{
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    int met = 0;
    QSemaphore done;
    {
        DashboardReaders readers(2, [](int) { return std::unique_ptr<DashboardApi>(); });
        for (int i = 0; i < 2; ++i) {
            readers.post([&](const DashboardApi *) {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                arrived.notify_all();
                if (arrived.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == 2; }))
                    ++met;
                done.release();
            });
        }
        QVERIFY(done.tryAcquire(2, 60000));
    }
    QCOMPARE(met, 2);
}

// The readers run the listener themselves: the one that reads a request
// answers it on its connection at once, and a request whose answer takes
// long (a slow query) holds up none on other connections.
void tst_DashboardApi::answersFromReaders()
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    QraHttpDaemon::Shared shared;
    std::unique_ptr<QraHttpDaemon> listener;
    DashboardReaders readers(3, [](int) { return std::unique_ptr<DashboardApi>(); });
    QraHttpDaemon::Limits limits;
    limits.idleTimeoutSeconds = 1;
    listener = std::make_unique<QraHttpDaemon>(
        [&](const HttpRequest &request, quint64 exchange, int, QraHttpDaemon::Reply *) {
            readers.post([&, exchange, slow = request.path == "/slow"](const DashboardApi *) {
                if (slow) {
                    std::unique_lock<std::mutex> lock(mutex);
                    released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
                }
                QraHttpDaemon::Reply reply;
                reply.response = {200, "text/plain", slow ? "slow" : "small", {}};
                listener->answer(exchange, reply);
            });
            return false;
        },
        limits, &shared);
    listener->setRunByCaller(true);
    QString error;
    QVERIFY2(listener->listen(QHostAddress::LocalHost, 0, {}, {}, &error), qPrintable(error));
    readers.watch(listener->descriptor(), [&] { return listener->runOnce(); });

    QTcpSocket slowClient;
    slowClient.connectToHost(QHostAddress::LocalHost, listener->port());
    QVERIFY(slowClient.waitForConnected(5000));
    slowClient.write(getRequest("/slow", "127.0.0.1", QByteArray()));
    QVERIFY(slowClient.waitForBytesWritten(5000));
    for (int i = 0; i < 3; ++i) {
        const Reply small = get(listener->port(), "/small");
        QCOMPARE(small.status, 200);
        QCOMPARE(small.body, QByteArray("small"));
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    const Reply slow = exchangeOn(slowClient, QByteArray());
    QCOMPARE(slow.body, QByteArray("slow"));

    // A connection left idle after its answer is closed in its time: the
    // watching reader keeps the listener's clock as well as its descriptor.
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, listener->port());
    QVERIFY(idle.waitForConnected(5000));
    idle.write("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    while (!answer.endsWith("small") && idle.waitForReadyRead(10000))
        answer += idle.readAll();
    QVERIFY2(answer.endsWith("small"), answer.constData());
    QVERIFY(idle.state() == QAbstractSocket::UnconnectedState || idle.waitForDisconnected(10000));
}

void tst_DashboardApi::identityCounts_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<DashboardReference::Ask>("ask");

    using Ask = DashboardReference::Ask;
    const auto day = [](int d) { return QDate(2027, 3, 1).addDays(d); };
    QVector<QPair<const char *, Ask>> asks;
    asks.append({"everything", Ask()});
    Ask writer;
    writer.product = QStringLiteral("Writer");
    asks.append({"Writer", writer});
    Ask berlin;
    berlin.tz = "Europe/Berlin";
    berlin.product = QStringLiteral("Writer");
    asks.append({"Writer in Berlin", berlin});
    Ask newYork;
    newYork.tz = "America/New_York";
    newYork.product = QStringLiteral("Writer");
    newYork.from = day(7);
    newYork.to = day(20); // across the clocks' change on the 14th
    asks.append({"Writer in New York, two weeks", newYork});
    Ask kolkata;
    kolkata.tz = "Asia/Kolkata";
    kolkata.from = day(10);
    asks.append({"Kolkata from a day on", kolkata});
    Ask version;
    version.product = QStringLiteral("Writer");
    version.version = QStringLiteral("3.1");
    version.brand = QStringLiteral("PC");
    asks.append({"Writer 3.1 on PCs", version});
    Ask labels;
    labels.product = QStringLiteral("Writer");
    labels.category = QStringLiteral("Export");
    labels.action = QStringLiteral("Save");
    labels.to = day(30);
    asks.append({"Writer's saves", labels});
    Ask internal;
    internal.internal = true;
    internal.byVersion = true;
    internal.tz = "Pacific/Auckland";
    asks.append({"internal, by version, Auckland", internal});

    const char *endpoints[]
        = {"summary",  "daily",  "launches",  "active",     "newreturning", "retention",
           "adoption", "labels", "corefuncs", "categories", "versions"};
    for (const auto &ask : asks) {
        for (const char *endpoint : endpoints) {
            const QString name = QLatin1String(endpoint);
            // by=version is for the core functions; adoption needs a
            // product, labels a category: badRequests has those.
            if ((ask.second.byVersion && name != QLatin1String("corefuncs"))
                || (name == QLatin1String("adoption") && ask.second.product.isEmpty())
                || (name == QLatin1String("labels") && ask.second.category.isEmpty())
                || (name == QLatin1String("corefuncs") && !ask.second.category.isEmpty()))
                continue;
            QTest::addRow("%s: %s", ask.first, endpoint) << name << ask.second;
        }
    }
}

void tst_DashboardApi::identityCounts()
{
    // Every answer over the identity seed against the documents counted one
    // by one: installations, runs, accounts, the zone's days.
    QFETCH(QString, endpoint);
    QFETCH(DashboardReference::Ask, ask);
    const QByteArray target = "/api/" + endpoint.toLatin1() + '?' + ask.query();
    const Reply reply = get(identityPort(), target);
    QVERIFY2(reply.status == 200, reply.body.constData());
    const QStringList expected = DashboardReference(identitySeed(), ask).rows(endpoint);
    QVERIFY2(!expected.isEmpty(), "the seed has rows for every case");
    QCOMPARE(rowsOf(reply.json(), layoutOf(endpoint, ask.byVersion)), expected);
}

void tst_DashboardApi::trueCounts()
{
    // Installation 0 has no account; its first run, on 2027-03-01, is nine
    // events and two core-function marks, each saying is_new; on the 3rd
    // it ran offline, every spooled document carrying its entry.
    const Reply first = get(identityPort(), "/api/summary?product=Writer&to=2027-03-01");
    QCOMPARE(rowsOf(first.json(), layoutOf(QStringLiteral("summary"), false)),
             QStringList {QStringLiteral("11|1|0|1")});
    const Reply launches
        = get(identityPort(), "/api/launches?product=Writer&from=2027-03-01&to=2027-03-03");
    QCOMPARE(rowsOf(launches.json(), layoutOf(QStringLiteral("launches"), false)),
             (QStringList {QStringLiteral("2027-03-01|1|0|0"), QStringLiteral("2027-03-02|0|0|1"),
                           QStringLiteral("2027-03-03|0|1|0")}));
    // Its first document, 00:30 UTC on the 1st, is of the 28th in New York
    // and of the 1st in Berlin.
    const Reply newYork
        = get(identityPort(), "/api/daily?product=Writer&to=2027-03-01&tz=America/New_York");
    QCOMPARE(rowsOf(newYork.json(), layoutOf(QStringLiteral("daily"), false)),
             QStringList {QStringLiteral("2027-02-28|11|1|0|1")});
    const Reply berlin
        = get(identityPort(), "/api/daily?product=Writer&to=2027-03-01&tz=Europe/Berlin");
    QCOMPARE(rowsOf(berlin.json(), layoutOf(QStringLiteral("daily"), false)),
             QStringList {QStringLiteral("2027-03-01|11|1|0|1")});
    // Installations 1 and 4 share an account; 11 is known by its pid alone.
    const Reply all = get(identityPort(), "/api/summary");
    const QJsonObject summary = all.json();
    QCOMPARE(summary.value(QStringLiteral("users")).toInt(), 12);
    QCOMPARE(summary.value(QStringLiteral("accounts")).toInt(), 4);
    // Ten first runs with a run id; the nine documents of each of the two
    // first runs without one count as nine.
    QCOMPARE(summary.value(QStringLiteral("firstStarts")).toInt(), 10 + 2 * 9);
}

void tst_DashboardApi::csvMatchesJson_data()
{
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("summary") << QByteArray("/api/summary?tz=Europe/Berlin");
    QTest::newRow("daily") << QByteArray("/api/daily?product=Writer");
    QTest::newRow("active") << QByteArray("/api/active?from=2027-03-20");
    QTest::newRow("newreturning") << QByteArray("/api/newreturning?");
    QTest::newRow("retention") << QByteArray("/api/retention?product=Writer");
    QTest::newRow("adoption") << QByteArray("/api/adoption?product=Writer&from=2027-03-25");
    QTest::newRow("labels") << QByteArray("/api/labels?category=Export");
    QTest::newRow("corefuncs by version") << QByteArray("/api/corefuncs?by=version");
    QTest::newRow("models") << QByteArray("/api/models?internal=1");
    QTest::newRow("latest") << QByteArray("/api/latest?limit=5");
}

void tst_DashboardApi::csvMatchesJson()
{
    // A header row, then the JSON's rows field for field; a nested list is
    // a row for each of its items (adoption) or columns of their own
    // (retention's weeks).
    QFETCH(QByteArray, target);
    const Reply json = get(identityPort(), target);
    const Reply csv = get(identityPort(), target + "&format=csv");
    QCOMPARE(json.status, 200);
    QCOMPARE(csv.status, 200);
    QVERIFY(csv.header("content-type").startsWith("text/csv"));
    const QVector<QStringList> table = parseCsv(csv.body);
    QVERIFY(!table.isEmpty());
    const QStringList header = table.first();
    QStringList fromCsv;
    for (const QStringList &row : table.mid(1)) {
        QCOMPARE(row.size(), header.size());
        fromCsv << row.join(QLatin1Char('|'));
    }
    QStringList fromJson;
    const QJsonObject body = json.json();
    const QString listKey
        = body.size() == 1 && body.begin().value().isArray() ? body.begin().key() : QString();
    const QJsonArray objects
        = listKey.isEmpty() ? QJsonArray {body} : body.value(listKey).toArray();
    QVERIFY(!objects.isEmpty());
    for (const QJsonValue &value : objects) {
        const QJsonObject object = value.toObject();
        if (object.contains(QStringLiteral("versions"))) {
            QCOMPARE(header,
                     (QStringList {QStringLiteral("day"), QStringLiteral("version"),
                                   QStringLiteral("users")}));
            for (const QJsonValue &inner : object.value(QStringLiteral("versions")).toArray())
                fromJson << QStringList {cell(object.value(QStringLiteral("day"))),
                                         cell(inner.toObject().value(QStringLiteral("version"))),
                                         cell(inner.toObject().value(QStringLiteral("users")))}
                                .join(QLatin1Char('|'));
            continue;
        }
        QStringList fields;
        for (const QString &key : header) {
            if (key.startsWith(QLatin1String("active"))) {
                const QJsonArray weeks = object.value(QStringLiteral("active")).toArray();
                const int k = key.midRef(6).toInt();
                fields << (k < weeks.size() ? cell(weeks.at(k)) : QString());
            } else {
                QVERIFY2(object.contains(key), qPrintable(key));
                fields << cell(object.value(key));
            }
        }
        fromJson << fields.join(QLatin1Char('|'));
    }
    QCOMPARE(fromCsv, fromJson);
}

void tst_DashboardApi::badRequests_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");

    QTest::newRow("no such month") << QByteArray("/api/daily?from=2026-13-01") << 400;
    QTest::newRow("day without dashes") << QByteArray("/api/daily?from=20261220") << 400;
    QTest::newRow("day with a time") << QByteArray("/api/daily?to=2026-12-20T10:00") << 400;
    QTest::newRow("to before from")
        << QByteArray("/api/daily?from=2026-12-21&to=2026-12-20") << 400;
    QTest::newRow("limit zero") << QByteArray("/api/categories?limit=0") << 400;
    QTest::newRow("limit too large") << QByteArray("/api/categories?limit=1001") << 400;
    QTest::newRow("limit not a number") << QByteArray("/api/categories?limit=ten") << 400;
    QTest::newRow("after negative") << QByteArray("/api/latest?after=-1") << 400;
    QTest::newRow("zone unknown") << QByteArray("/api/daily?tz=Mars/Olympus_Mons") << 400;
    QTest::newRow("zone as an offset") << QByteArray("/api/daily?tz=%2B02:00") << 400;
    QTest::newRow("adoption without a product") << QByteArray("/api/adoption") << 400;
    QTest::newRow("labels without a category") << QByteArray("/api/labels?action=Save") << 400;
    QTest::newRow("by version beside daily") << QByteArray("/api/daily?by=version") << 400;
    QTest::newRow("by something else") << QByteArray("/api/corefuncs?by=brand") << 400;
    QTest::newRow("internal not 0 or 1") << QByteArray("/api/categories?internal=yes") << 400;
    QTest::newRow("format unknown") << QByteArray("/api/daily?format=xml") << 400;
    QTest::newRow("unknown endpoint") << QByteArray("/api/everything") << 404;
    QTest::newRow("api folder") << QByteArray("/api/") << 404;
    QTest::newRow("file outside the page") << QByteArray("/../../etc/passwd") << 404;
    QTest::newRow("source map not served") << QByteArray("/vendor/chart.umd.js.map") << 404;
}

void tst_DashboardApi::badRequests()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);

    const Reply reply = get(port(), target);
    QCOMPARE(reply.status, status);
    if (target.startsWith("/api/"))
        QVERIFY(!reply.json().value(QStringLiteral("error")).toString().isEmpty());
}

void tst_DashboardApi::pageAndHeaders()
{
    const Reply page = get(port(), "/");
    QCOMPARE(page.status, 200);
    QVERIFY(page.header("content-type").startsWith("text/html"));
    QVERIFY(page.header("content-security-policy").contains("default-src 'self'"));
    QVERIFY(page.body.contains("vendor/chart.umd.js"));
    const Reply library = get(port(), "/vendor/chart.umd.js");
    QCOMPARE(library.status, 200);
    QVERIFY(library.body.size() > 100000);

    const Reply head = exchange(port(),
                                "HEAD /api/summary HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: "
                                "close\r\n\r\n");
    QCOMPARE(head.status, 200);
    QVERIFY(head.body.isEmpty());
    QVERIFY(head.header("content-length").toInt() > 0);
    const Reply post
        = exchange(port(),
                   "POST /api/summary HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: "
                   "2\r\nConnection: close\r\n\r\n{}");
    QCOMPARE(post.status, 405);
    const Reply garbage = exchange(port(), "NOT HTTP AT ALL\r\n\r\n");
    QCOMPARE(garbage.status, 400);

    // Two requests on one connection: the second is answered too.
    const Reply both = exchange(port(),
                                "GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"
                                "GET /api/products HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: "
                                "close\r\n\r\n");
    QCOMPARE(both.status, 200);
    QVERIFY(both.body.contains("\"products\""));
}

void tst_DashboardApi::hostNames_data()
{
    QTest::addColumn<QByteArray>("hostHeader");
    QTest::addColumn<int>("status");

    QTest::newRow("address and port") << QByteArray("Host: 127.0.0.1:8090\r\n") << 200;
    QTest::newRow("localhost") << QByteArray("Host: localhost:8090\r\n") << 200;
    QTest::newRow("localhost in capitals") << QByteArray("Host: LOCALHOST\r\n") << 200;
    QTest::newRow("v6 loopback") << QByteArray("Host: [::1]:8090\r\n") << 200;
    QTest::newRow("other loopback address") << QByteArray("Host: 127.0.0.2\r\n") << 200;
    QTest::newRow("a rebound name") << QByteArray("Host: evil.example:8090\r\n") << 403;
    QTest::newRow("loopback as a prefix") << QByteArray("Host: 127.0.0.1.evil.example\r\n") << 403;
    QTest::newRow("other address") << QByteArray("Host: 192.0.2.1\r\n") << 403;
    QTest::newRow("unclosed bracket") << QByteArray("Host: [::1\r\n") << 403;
    // HTTP/1.1 without a Host is refused before the dashboard sees it.
    QTest::newRow("no host") << QByteArray() << 400;
    QTest::newRow("two hosts") << QByteArray("Host: 127.0.0.1\r\nHost: evil.example\r\n") << 400;
}

void tst_DashboardApi::hostNames()
{
    // Without a token the dashboard answers only requests that name it by
    // its loopback address, so a rebound name of another site gets nothing.
    QFETCH(QByteArray, hostHeader);
    QFETCH(int, status);
    const Reply reply = exchange(
        port(), "GET /api/summary HTTP/1.1\r\n" + hostHeader + "Connection: close\r\n\r\n");
    QCOMPARE(reply.status, status);
}

void tst_DashboardApi::hostileRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status"); // 0: closed unanswered

    const QByteArray post = "POST /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QTest::newRow("length beside chunked")
        << post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        << 400;
    QTest::newRow("a coding besides chunked") << post + "Transfer-Encoding: gzip, chunked\r\n\r\n"
                                              << 400;
    QTest::newRow("chunked on HTTP/1.0")
        << QByteArray("POST /api/summary HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n0\r\n\r\n")
        << 400;
    QTest::newRow("two lengths") << post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc"
                                 << 400;
    QTest::newRow("length not a number") << post + "Content-Length: 12abc\r\n\r\n" << 400;
    QTest::newRow("length past any integer")
        << post + "Content-Length: 99999999999999999999999\r\n\r\n"
        << 413;
    QTest::newRow("chunk size not hex") << post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" << 400;
    QTest::newRow("space before the colon")
        << QByteArray("GET /api/summary HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n") << 400;
    QTest::newRow("head over 64 KiB") << "GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
            + QByteArray(200 * 1024, 'a')
            + "\r\n\r\n" << 431;
    QTest::newRow("HTTP/2 request line")
        << QByteArray("GET /api/summary HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n") << 505;
    QTest::newRow("TLS hello on the plain port") << QByteArray::fromHex("16030100a5010000a10303")
            + "\r\n\r\n" << 0;
}

void tst_DashboardApi::hostileRequests()
{
    // Refused, and the connection closed: nothing after them is read as a
    // request of its own.
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    const Reply reply
        = exchange(port(), request + "GET /api/products HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(reply.status, status);
    QVERIFY(status == 0 || reply.head.contains("\r\nConnection: close"));
    QVERIFY(!reply.body.contains("\"products\""));
    QCOMPARE(get(port(), "/api/summary").status, 200);
}

// The service's state, beside the API and behind the same token; with a
// warehouse, its lag and its error's text.
void tst_DashboardApi::status()
{
    const QString engineName = engine().store.startsWith(QLatin1String("sqlite:"))
        ? QStringLiteral("sqlite")
        : QStringLiteral("postgresql");
    const Reply plain = get(port(), "/api/status");
    QCOMPARE(plain.status, 200);
    QCOMPARE(plain.json().value(QStringLiteral("store")).toString(), engineName);
    QVERIFY(plain.json().value(QStringLiteral("warehouse")).isNull());

    QraDashboard::Options options;
    options.store = engine().store;
    options.webRoot = QraDashboard::defaultWebRoot();
    options.token = "0123456789abcdef0123456789abcdef";
    options.warehouseStatus = [] {
        QraServiceStatus::Warehouse warehouse;
        warehouse.rowsPending = 40;
        warehouse.oldestPendingAgeMs = 61000;
        warehouse.lastError = QStringLiteral("shard 2, 10.0.0.7:8443: timed out (attempt 10)");
        return warehouse;
    };
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    QCOMPARE(get(dashboard.port(), "/api/status").status, 401);
    const Reply lagging = get(dashboard.port(), "/api/status",
                              "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n");
    QCOMPARE(lagging.status, 200);
    QCOMPARE(lagging.header("content-type"), QByteArray("application/json"));
    QCOMPARE(lagging.header("cache-control"), QByteArray("no-store"));
    const QJsonObject warehouse = lagging.json().value(QStringLiteral("warehouse")).toObject();
    QCOMPARE(warehouse.value(QStringLiteral("rowsPending")).toInt(), 40);
    QCOMPARE(warehouse.value(QStringLiteral("oldestPendingAgeMs")).toInt(), 61000);
    QVERIFY(warehouse.value(QStringLiteral("lastShippedAt")).isNull());
    QCOMPARE(warehouse.value(QStringLiteral("failing")).toBool(), true);
    QCOMPARE(warehouse.value(QStringLiteral("lastError")).toString(),
             QStringLiteral("shard 2, 10.0.0.7:8443: timed out (attempt 10)"));
}

void tst_DashboardApi::token()
{
    QraDashboard::Options options;
    options.store = engine().store;
    options.webRoot = QraDashboard::defaultWebRoot();
    options.address = QHostAddress(QStringLiteral("127.0.0.2"));

    // An address that is not loopback never runs without a token.
    QraDashboard::Options open = options;
    open.address = QHostAddress(QHostAddress::AnyIPv4);
    QraDashboard refused(open);
    QVERIFY(!refused.start());
    QVERIFY(refused.errorString().contains(QLatin1String("token")));

    options.token = "0123456789abcdef0123456789abcdef";
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    const auto getFrom = [&](const QByteArray &target, const QByteArray &headers) {
        QTcpSocket socket;
        socket.connectToHost(options.address, dashboard.port());
        if (!socket.waitForConnected(5000))
            return Reply();
        return exchangeOn(socket, getRequest(target, "x", headers));
    };
    QCOMPARE(getFrom("/api/summary", QByteArray()).status, 401);
    QCOMPARE(getFrom("/", QByteArray()).status, 401);
    QCOMPARE(getFrom("/api/summary", "Authorization: Bearer 0123456789abcdef0123456789abcdee\r\n")
                 .status,
             401);
    QCOMPARE(getFrom("/api/summary", "Authorization: Bearer 0123456789abcdef\r\n").status, 401);
    QCOMPARE(getFrom("/api/summary?token=0123456789abcdef0123456789abcdef", QByteArray()).status,
             401);
    const Reply bearer
        = getFrom("/api/summary", "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n");
    QCOMPARE(bearer.status, 200);
    QCOMPARE(bearer.json().value(QStringLiteral("events")).toInt(), 17);
    // Schemes are case-insensitive.
    for (const char *scheme : {"bearer", "BEARER", "bEaReR"}) {
        QCOMPARE(getFrom("/api/summary",
                         "Authorization: " + QByteArray(scheme)
                             + " 0123456789abcdef0123456789abcdef\r\n")
                     .status,
                 200);
    }
    QCOMPARE(
        getFrom("/api/summary", "Authorization: Basic 0123456789abcdef0123456789abcdef\r\n").status,
        401);

    // The printed address: the token once in the URL, then a cookie.
    const Reply entry = getFrom("/?token=0123456789abcdef0123456789abcdef", QByteArray());
    QCOMPARE(entry.status, 303);
    QCOMPARE(entry.header("location"), QByteArray("/"));
    const QByteArray cookie = entry.header("set-cookie");
    QVERIFY(cookie.contains("HttpOnly"));
    const QByteArray pair = cookie.left(cookie.indexOf(';'));
    QCOMPARE(getFrom("/", "Cookie: other=1; " + pair + "\r\n").status, 200);
    QCOMPARE(getFrom("/api/daily", "Cookie: " + pair + "\r\n").status, 200);
    QCOMPARE(getFrom("/", "Cookie: qra_dashboard_token=wrong-token-wrong-token\r\n").status, 401);
}

void tst_DashboardApi::https()
{
    // With the service's certificate the dashboard speaks HTTPS only, and
    // its cookie is marked for HTTPS.
    QraDashboard::Options options;
    options.store = engine().store;
    options.webRoot = QraDashboard::defaultWebRoot();
    options.certificateFile = QStringLiteral(QRA_TEST_CERT);
    options.keyFile = QStringLiteral(QRA_TEST_KEY);
    options.token = "0123456789abcdef0123456789abcdef";
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    QVERIFY(dashboard.url().startsWith(QLatin1String("https://127.0.0.1:")));

    const auto getTls = [&](const QByteArray &target, const QByteArray &headers) {
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), dashboard.port());
        if (!socket.waitForEncrypted(10000))
            return Reply();
        return exchangeOn(socket, getRequest(target, "x", headers));
    };
    const Reply entry = getTls("/?token=0123456789abcdef0123456789abcdef", QByteArray());
    QCOMPARE(entry.status, 303);
    QVERIFY(entry.header("set-cookie").contains("; Secure"));
    const Reply summary
        = getTls("/api/summary", "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n");
    QCOMPARE(summary.status, 200);
    QCOMPARE(summary.json().value(QStringLiteral("events")).toInt(), 17);
    // Plain HTTP to the HTTPS port gets no answer of the API.
    QVERIFY(get(dashboard.port(), "/api/summary").status != 200);
}

void tst_DashboardApi::storeDown()
{
    // A store that cannot be opened: the dashboard starts and answers 503.
    QraDashboard::Options options;
    options.webRoot = QraDashboard::defaultWebRoot();
    options.store = engine().store.startsWith(QLatin1String("sqlite:"))
        ? QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("no/such/folder/store.db"))
        : QStringLiteral("postgresql://qra@/postgres?host=")
            + m_dir.filePath(QStringLiteral("no-socket-here"));
    QraDashboard dashboard(options);
    QVERIFY2(dashboard.start(), qPrintable(dashboard.errorString()));
    const Reply reply = get(dashboard.port(), "/api/summary");
    QCOMPARE(reply.status, 503);
    QVERIFY(!reply.json().value(QStringLiteral("error")).toString().isEmpty());
    QCOMPARE(get(dashboard.port(), "/").status, 200);
}

void tst_DashboardApi::textsAsStored()
{
    // Whatever a document's texts hold comes back as the same text in valid JSON.
    const QString odd = QStringLiteral("Ed\"i\\t\u0001or\tü 漢 \U0001F600 </script>");
    {
        QSqlDatabase db = QraStore(engine().store).open(QStringLiteral("odd"));
        QSqlQuery insert(db);
        QVERIFY(insert.prepare(QStringLiteral(
            "INSERT INTO documents (received_ms, first_attempt_ms, product, category, pid, raw)"
            " VALUES (1, ?, ?, ?, 'odd', '{}')")));
        insert.addBindValue(SeedDay0Ms);
        insert.addBindValue(odd);
        insert.addBindValue(odd);
        QVERIFY(insert.exec());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("odd"));
    const QByteArray product = QUrl::toPercentEncoding(odd);
    const QByteArray targets[]
        = {"/api/latest?limit=1&product=" + product, "/api/categories?product=" + product};
    for (const QByteArray &target : targets) {
        const Reply reply = get(port(), target);
        QCOMPARE(reply.status, 200);
        QJsonParseError error;
        const QJsonObject body = QJsonDocument::fromJson(reply.body, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, reply.body.constData());
        const QJsonObject row = body.begin().value().toArray().first().toObject();
        QCOMPARE(row.value(row.contains(QStringLiteral("product")) ? QStringLiteral("product")
                                                                   : QStringLiteral("category"))
                     .toString(),
                 odd);
    }
}

void tst_DashboardApi::csvFormulasAsText_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("field");

    QTest::newRow("equals") << QStringLiteral("=HYPERLINK(\"http://x\",\"y\")")
                            << QStringLiteral("'=HYPERLINK(\"http://x\",\"y\")");
    QTest::newRow("plus") << QStringLiteral("+1+1") << QStringLiteral("'+1+1");
    QTest::newRow("minus") << QStringLiteral("-2+3") << QStringLiteral("'-2+3");
    QTest::newRow("at") << QStringLiteral("@SUM(A1)") << QStringLiteral("'@SUM(A1)");
    QTest::newRow("tab") << QStringLiteral("\t=1") << QStringLiteral("'\t=1");
    QTest::newRow("carriage return") << QStringLiteral("\r=1") << QStringLiteral("'\r=1");
    QTest::newRow("inside") << QStringLiteral("a=b+c") << QStringLiteral("a=b+c");
}

void tst_DashboardApi::csvFormulasAsText()
{
    // A downloaded table is opened in a spreadsheet: a text that would be
    // read as a formula stays text there, and its JSON stays as stored.
    QFETCH(QString, stored);
    QFETCH(QString, field);
    const QString product = QStringLiteral("csv ") + QString::fromLatin1(QTest::currentDataTag());
    {
        QSqlDatabase db = QraStore(engine().store).open(QStringLiteral("formula"));
        QSqlQuery insert(db);
        QVERIFY(insert.prepare(QStringLiteral(
            "INSERT INTO documents (received_ms, first_attempt_ms, product, category, pid, raw)"
            " VALUES (1, ?, ?, ?, 'formula', '{}')")));
        insert.addBindValue(SeedDay0Ms);
        insert.addBindValue(product);
        insert.addBindValue(stored);
        QVERIFY(insert.exec());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("formula"));
    const QByteArray target = "/api/categories?product=" + QUrl::toPercentEncoding(product);
    const Reply csv = get(port(), target + "&format=csv");
    QCOMPARE(csv.status, 200);
    const QVector<QStringList> table = parseCsv(csv.body);
    QCOMPARE(table.size(), 2);
    QCOMPARE(table.at(1).first(), field);
    const Reply json = get(port(), target);
    QCOMPARE(json.status, 200);
    const QJsonArray rows = json.json().begin().value().toArray();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().toObject().value(QStringLiteral("category")).toString(), stored);
}

void tst_DashboardApi::bothReadingsAgree()
{
    // A SQLite store is read through the engine's own interface; what the API
    // writes must be what Qt SQL's driver gives, byte for byte, whatever the
    // file holds: odd texts, bytes that are not UTF-8, a surrogate written as
    // UTF-8, a blob or a fraction where a text or a count belongs, nulls.
    if (!engine().store.startsWith(QLatin1String("sqlite:")))
        QSKIP("only a SQLite store has a reading of its own");
    const QString odd = QStringLiteral("Ed\"i\\t\u0001or\tü 漢 \U0001F600 </script>");
    {
        QSqlDatabase db = QraStore(engine().store).open(QStringLiteral("readings"));
        QVERIFY(db.isOpen());
        // Rolled back at the end: the later cases count the seeded documents.
        QVERIFY(db.transaction());
        const QString insert = QStringLiteral(
            "INSERT INTO documents (received_ms, first_attempt_ms, product, product_version,"
            " category, action, event_type, pid, entry, core_func_name, brand, model, raw)"
            " VALUES (%1, 'raw')");
        const QString rows[] = {
            QStringLiteral("1, %1, :odd, :odd, :odd, :odd, :odd, :odd, :odd, :odd, :odd, :odd"),
            QStringLiteral("2, %1, CAST(x'ff41c0af' AS TEXT), CAST(x'eda080' AS TEXT),"
                           " CAST(x'f4908080' AS TEXT), 'CoreFuncStart', 'CoreFuncEvent',"
                           " CAST(x'e282' AS TEXT), 'install', CAST(x'c3' AS TEXT), NULL, NULL"),
            QStringLiteral("2.5, %1, 'Editor', x'00ff', x'41', 'CoreFuncEnd', 'CoreFuncEvent',"
                           " 7, 'update', 'convert', 1.25, -3"),
            QStringLiteral("3, %1 + 0.75, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
                           " NULL, NULL"),
            // Longer than the room an answer starts with.
            QStringLiteral("4, %1, :long, '1.0', :long, 'Save', 'event', 'long', NULL, NULL,"
                           " :long, 'M'"),
        };
        for (const QString &row : rows) {
            QSqlQuery query(db);
            QVERIFY(query.prepare(insert.arg(row.arg(SeedDay0Ms))));
            if (row.contains(QLatin1String(":odd")))
                query.bindValue(QStringLiteral(":odd"), odd);
            if (row.contains(QLatin1String(":long")))
                query.bindValue(QStringLiteral(":long"), odd.repeated(1000));
            QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
        }

        const DashboardApi native(db);
        const DashboardApi qtSql(db, DashboardApi::Reading::QtSql);
        const QByteArray product = QUrl::toPercentEncoding(odd);
        const QByteArray filters[] = {
            "",           "product=" + product, "product=Editor&from=2026-12-20&to=2026-12-21",
            "limit=1000", "limit=2&after=1",
        };
        for (const QString &endpoint : DashboardApi::endpoints()) {
            for (const QByteArray &filter : filters) {
                const QByteArray path = "/api/" + endpoint.toLatin1();
                const DashboardApi::Answer expected = qtSql.answer(path, filter);
                const DashboardApi::Answer answer = native.answer(path, filter);
                const QByteArray what = path + '?' + filter;
                // Only these two want a filter that not every case gives.
                QVERIFY2(expected.status == 200
                             || (expected.status == 400
                                 && (endpoint == QLatin1String("adoption")
                                     || endpoint == QLatin1String("labels"))),
                         what.constData());
                QCOMPARE(answer.status, expected.status);
                const QByteArray both = what + "\n" + answer.body + "\n" + expected.body;
                QVERIFY2(answer.body == expected.body, both.constData());
                QJsonParseError error;
                QJsonDocument::fromJson(answer.body, &error);
                QVERIFY2(error.error == QJsonParseError::NoError, what.constData());
            }
        }
        db.rollback();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("readings"));
}

void tst_DashboardApi::program()
{
    // The service as run: a document posted to the ingest port shows on the
    // dashboard's port, with the token of its file.
    const QString tokenFile = m_dir.filePath(QStringLiteral("token"));
    QFile file(tokenFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("program-token-0123456789\n");
    file.close();
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(QRA_COLLECTOR_BIN),
                  {QStringLiteral("--quiet"), QStringLiteral("--output"), QString(),
                   QStringLiteral("--store"), engine().store, QStringLiteral("--dashboard"),
                   QStringLiteral("127.0.0.1:0"), QStringLiteral("--dashboard-token-file"),
                   tokenFile});
    QVERIFY(service.waitForStarted());
    QByteArray out;
    QDeadlineTimer deadline(20000);
    while (!out.contains("dashboard http") && !deadline.hasExpired()
           && service.state() == QProcess::Running) {
        service.waitForReadyRead(200);
        out += service.readAllStandardOutput();
    }
    QVERIFY2(out.contains("dashboard http"), out.constData());
    const quint16 ingest = quint16(out.mid(out.indexOf("port ") + 5).split('\n').first().toUInt());
    const QByteArray dashboardUrl = out.mid(out.indexOf("dashboard ") + 10).split('\n').first();
    const quint16 dashboardPort
        = quint16(dashboardUrl.split(':').last().split('/').first().toUInt());
    QVERIFY(ingest != 0 && dashboardPort != 0 && ingest != dashboardPort);

    const QByteArray document = R"({"actions":{"core_func_name":null,"event_action":"Run",)"
                                R"("event_category":"Program","event_type":"event"},"brand":"PC",)"
                                R"("is_new":1,"model":"PC","pid":"px","product":"ProgramTest",)"
                                R"("product_version":"9.9"})";
    const Reply posted = exchange(
        ingest,
        "POST /bigdata HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Idempotency-Key: 0f0f0f0f-1111-4222-8333-444444444444\r\n"
        "Installation-Id: 555.1700000000\r\nRun-Id: 0e0e0e0e-1111-4222-8333-444444444444\r\n"
        "Content-Length: "
            + QByteArray::number(document.size()) + "\r\nConnection: close\r\n\r\n" + document);
    QVERIFY2(posted.status / 100 == 2, posted.head.constData());

    const QByteArray auth = "Authorization: Bearer program-token-0123456789\r\n";
    QCOMPARE(get(dashboardPort, "/api/summary?product=ProgramTest").status, 401);
    const Reply summary = get(dashboardPort, "/api/summary?product=ProgramTest", auth);
    QCOMPARE(summary.status, 200);
    QCOMPARE(summary.json().value(QStringLiteral("events")).toInt(), 1);
    QCOMPARE(summary.json().value(QStringLiteral("firstStarts")).toInt(), 1);
    const QJsonArray active = get(dashboardPort, "/api/active?product=ProgramTest", auth)
                                  .json()
                                  .value(QStringLiteral("days"))
                                  .toArray();
    QCOMPARE(
        rowsOf(QJsonObject {{QStringLiteral("days"), active}},
               {"days",
                QStringList {QStringLiteral("dau"), QStringLiteral("wau"), QStringLiteral("mau")}}),
        QStringList {QStringLiteral("1|1|1")});
    {
        // As the service stored it: the installation and run of the headers.
        QSqlDatabase db = QraStore(engine().store).open(QStringLiteral("program"));
        QSqlQuery stored(db);
        QVERIFY(stored.exec(QStringLiteral("SELECT installation_id || '|' || run_id FROM "
                                           "documents WHERE product = 'ProgramTest'")));
        QVERIFY(stored.next());
        QCOMPARE(stored.value(0).toString(),
                 QStringLiteral("555.1700000000|0e0e0e0e-1111-4222-8333-444444444444"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("program"));
    const Reply latest = get(dashboardPort, "/api/latest?limit=1", auth);
    const QJsonObject newest
        = latest.json().value(QStringLiteral("documents")).toArray().first().toObject();
    QCOMPARE(newest.value(QStringLiteral("product")).toString(), QStringLiteral("ProgramTest"));
    QCOMPARE(newest.value(QStringLiteral("action")).toString(), QStringLiteral("Run"));
    QCOMPARE(newest.value(QStringLiteral("version")).toString(), QStringLiteral("9.9"));

    service.terminate();
    QVERIFY(service.waitForFinished(10000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
}

void tst_DashboardApi::programUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    const QString store = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("usage.db"));
    QTest::newRow("no store") << QStringList {QStringLiteral("--dashboard"),
                                              QStringLiteral("127.0.0.1:0")}
                              << QStringLiteral("needs --store");
    QTest::newRow("host name") << QStringList {QStringLiteral("--store"), store,
                                               QStringLiteral("--dashboard"),
                                               QStringLiteral("example.org:80")}
                               << QStringLiteral("wants ADDR:PORT");
    QTest::newRow("port too large")
        << QStringList {QStringLiteral("--store"), store, QStringLiteral("--dashboard"),
                        QStringLiteral("70000")}
        << QStringLiteral("wants ADDR:PORT");
    QTest::newRow("v6 without brackets")
        << QStringList {QStringLiteral("--store"), store, QStringLiteral("--dashboard"),
                        QStringLiteral("::1:8080")}
        << QStringLiteral("wants ADDR:PORT");
    QTest::newRow("token file missing") << QStringList {QStringLiteral("--store"),
                                                        store,
                                                        QStringLiteral("--dashboard"),
                                                        QStringLiteral("0"),
                                                        QStringLiteral("--dashboard-token-file"),
                                                        QStringLiteral("/nonexistent/token")}
                                        << QStringLiteral("cannot read the token file");
    QTest::newRow("token file alone") << QStringList {QStringLiteral("--dashboard-token-file"),
                                                      QStringLiteral("/nonexistent/token")}
                                      << QStringLiteral("goes with --dashboard");
}

void tst_DashboardApi::programUsage()
{
    QFETCH_GLOBAL(QString, engine);
    if (engine != QLatin1String("sqlite"))
        QSKIP("the command line does not depend on the engine");
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    QProcess service;
    service.start(QStringLiteral(QRA_COLLECTOR_BIN),
                  QStringList {QStringLiteral("--quiet"), QStringLiteral("--output"), QString()}
                      + arguments);
    QVERIFY(service.waitForFinished(20000));
    QCOMPARE(service.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(service.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));
}

void tst_DashboardApi::installed()
{
    // cmake --install puts the page beside the program, and the program finds
    // it there after the whole prefix has been moved.
    QFETCH_GLOBAL(QString, engine);
    if (engine != QLatin1String("sqlite"))
        QSKIP("the installed layout does not depend on the engine");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(QRA_CMAKE),
                  {QStringLiteral("--install"), QStringLiteral(QRA_BUILD_DIR),
                   QStringLiteral("--prefix"), root.filePath(QStringLiteral("first"))});
    QVERIFY(install.waitForFinished(120000));
    QVERIFY2(install.exitCode() == 0, install.readAll().constData());
    QVERIFY(QDir().rename(root.filePath(QStringLiteral("first")),
                          root.filePath(QStringLiteral("moved"))));
    const QString prefix = root.filePath(QStringLiteral("moved"));
    // Marked, so that the answer tells the installed page from the build tree's.
    QFile page(prefix + QStringLiteral("/share/qra/dashboard/index.html"));
    QVERIFY(page.open(QIODevice::Append));
    page.write("<!-- installed copy -->\n");
    page.close();

    QProcess service;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QRA_DASHBOARD_WEB"));
    service.setProcessEnvironment(environment);
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(prefix + QStringLiteral("/bin/qra-collector"),
                  {QStringLiteral("--quiet"), QStringLiteral("--output"), QString(),
                   QStringLiteral("--store"),
                   QStringLiteral("sqlite:") + root.filePath(QStringLiteral("store.db")),
                   QStringLiteral("--dashboard"), QStringLiteral("0")});
    QVERIFY(service.waitForStarted());
    QByteArray out;
    QDeadlineTimer deadline(20000);
    while (!out.contains("dashboard http") && !deadline.hasExpired()
           && service.state() == QProcess::Running) {
        service.waitForReadyRead(200);
        out += service.readAllStandardOutput();
    }
    QVERIFY2(out.contains("dashboard http://127.0.0.1:"), out.constData());
    const QByteArray url = out.mid(out.indexOf("dashboard ") + 10).split('\n').first();
    const quint16 dashboardPort = quint16(url.split(':').last().split('/').first().toUInt());
    const Reply served = get(dashboardPort, "/");
    QCOMPARE(served.status, 200);
    QVERIFY(served.body.contains("<!-- installed copy -->"));
    QCOMPARE(get(dashboardPort, "/vendor/chart.umd.js").status, 200);
    QVERIFY(
        QFile::exists(prefix + QStringLiteral("/share/qra/dashboard/vendor/chart.js-LICENSE.md")));
    service.terminate();
    QVERIFY(service.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(tst_DashboardApi)
#include "tst_dashboardapi.moc"
