/*
 * Fills the documents table with known data for the dashboard's tests. One seed is a small table
 * written out by hand with its expected counts, the other is generated by identitySeed() as a
 * vector that can be both stored and counted in memory. Either way the schema is prepared first,
 * then one prepared insert is run for each document with its values bound by position. Failures
 * come back as false, with the database's message in *error where the insert fails.
 */
#include "dashboardseed.h"

#include "qrastore.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace {

// One document of the hand-written table; timeOf() makes its day and time into milliseconds, and
// textOrNull() stores a null pointer as NULL.
struct Seed
{
    int day; // 0: 2026-12-20
    const char *time; // HH:MM:SS of the first attempt
    const char *product;
    const char *version;
    const char *pid;
    int isNew;
    const char *entry; // null: none
    const char *brand;
    const char *model;
    const char *category;
    const char *action;
    const char *coreFunc; // null: an ordinary event
    int receivedLateDays; // a replay that arrived days after its first attempt
};

// Expected, all products: 17 events, 4 users, 6 first starts; per day 6/2/2,
// 8/3/3, 3/2/1 (events/users/first starts); convert 3 starts, 3 ends, 2
// completed of 5 s and 15 s; print 1/1/1 of 2 s.
const Seed seeds[] = {
    {0, "10:00:00", "Editor", "2.0", "p1", 1, "install", "PC", "PC", "Launch", "Start", nullptr, 0},
    {0, "10:01:00", "Editor", "2.0", "p1", 0, nullptr, "PC", "PC", "Export", "Save", nullptr, 0},
    {0, "10:02:00", "Editor", "2.0", "p1", 0, nullptr, "PC", "PC", "BigdataBasic", "CoreFuncStart",
     "convert", 0},
    {0, "10:02:05", "Editor", "2.0", "p1", 0, nullptr, "PC", "PC", "BigdataBasic", "CoreFuncEnd",
     "convert", 0},
    {0, "11:00:00", "Editor", "1.9", "p2", 1, "update", "MacBookPro", "MacBookPro16,1", "Launch",
     "Start", nullptr, 0},
    {0, "11:01:00", "Editor", "1.9", "p2", 0, nullptr, "MacBookPro", "MacBookPro16,1", "Export",
     "Save", nullptr, 0},
    {1, "09:00:00", "Editor", "2.0", "p1", 1, "icon", "PC", "PC", "Launch", "Start", nullptr, 0},
    {1, "09:10:00", "Editor", "2.0", "p1", 0, nullptr, "PC", "PC", "BigdataBasic", "CoreFuncStart",
     "convert", 0},
    {1, "09:10:15", "Editor", "2.0", "p1", 0, nullptr, "PC", "PC", "BigdataBasic", "CoreFuncEnd",
     "convert", 0},
    {1, "09:20:00", "Editor", "2.0", "p1", 0, nullptr, "PC", "PC", "BigdataBasic", "CoreFuncStart",
     "convert", 0},
    {1, "12:00:00", "Editor", "2.0", "p3", 1, "install", "PC", "PC", "Launch", "Start", nullptr, 0},
    {1, "12:00:30", "Editor", "2.0", "p3", 0, nullptr, "PC", "PC", "BigdataBasic", "CoreFuncStart",
     "print", 0},
    {1, "12:00:32", "Editor", "2.0", "p3", 0, nullptr, "PC", "PC", "BigdataBasic", "CoreFuncEnd",
     "print", 0},
    {2, "08:00:00", "Editor", "2.0", "p2", 1, "update", "MacBookPro", "MacBookPro16,1", "Launch",
     "Start", nullptr, 1},
    {1, "10:00:00", "Viewer", "0.1", "p9", 1, "install", "PC", "PC", "Launch", "Start", nullptr, 0},
    {2, "10:00:00", "Viewer", "0.1", "p9", 0, nullptr, "PC", "PC", "View", "Open", nullptr, 0},
    // An end without its start, of another pid: it pairs with nothing.
    {2, "08:05:00", "Editor", "2.0", "p2", 0, nullptr, "MacBookPro", "MacBookPro16,1",
     "BigdataBasic", "CoreFuncEnd", "convert", 0},
};

// Reads the time by fixed positions, so it needs its leading zeros: "09:10:15" gives 33015 s after
// the start of the day.
qint64 timeOf(const Seed &seed)
{
    const QByteArray time(seed.time);
    const qint64 seconds = time.mid(0, 2).toLongLong() * 3600 + time.mid(3, 2).toLongLong() * 60
        + time.mid(6, 2).toLongLong();
    // The 64-bit factor matters: as int, the product would overflow from day 25 on.
    return SeedDay0Ms + seed.day * qint64(86400000) + seconds * 1000;
}

// A null pointer becomes a null value of string type, which is stored as NULL; an empty text stays
// a text.
QVariant textOrNull(const char *text)
{
    return text ? QVariant(QString::fromUtf8(text)) : QVariant(QVariant::String);
}

} // namespace

// Opens no transaction itself, so rows inserted before a failure stay unless the caller has one
// open.
bool seedDashboardStore(QSqlDatabase &db, QString *error)
{
    if (!QraStore::prepareSchema(db, error))
        return false;
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral(
            "INSERT INTO documents (idempotency_key, received_ms, first_attempt_ms, product,"
            " product_version, category, action, event_type, labels, pid, is_new, is_login,"
            " is_vip, entry, brand, model, core_func_name, source_type, raw)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, 0, 0, ?, ?, ?, ?, 'product', ?)"))) {
        *error = insert.lastError().text();
        return false;
    }
    int number = 0;
    for (const Seed &seed : seeds) {
        const qint64 firstAttempt = timeOf(seed);
        // The function's name alone decides the event type, so a mark cannot be seeded as an
        // ordinary event by mistake.
        const QString eventType
            = seed.coreFunc ? QStringLiteral("CoreFuncEvent") : QStringLiteral("event");
        QJsonObject raw {{QStringLiteral("product"), QLatin1String(seed.product)},
                         {QStringLiteral("pid"), QLatin1String(seed.pid)}};
        // From here on the order of the bindings must follow the columns of the statement. The
        // counter fills the last twelve digits and starts at 1, so each row has a key of its own:
        // 000000000001, 000000000002.
        insert.addBindValue(
            QStringLiteral("00000000-0000-4000-8000-%1").arg(++number, 12, 10, QLatin1Char('0')));
        // A late row is received days after its first attempt but still belongs to the day of that
        // attempt: the one of day 2 arrives on day 3, and the expected counts have it on day 2.
        insert.addBindValue(firstAttempt + seed.receivedLateDays * qint64(86400000) + 100);
        insert.addBindValue(firstAttempt);
        insert.addBindValue(QString::fromUtf8(seed.product));
        insert.addBindValue(QString::fromUtf8(seed.version));
        insert.addBindValue(QString::fromUtf8(seed.category));
        insert.addBindValue(QString::fromUtf8(seed.action));
        insert.addBindValue(eventType);
        insert.addBindValue(QString::fromUtf8(seed.pid));
        insert.addBindValue(seed.isNew);
        insert.addBindValue(textOrNull(seed.entry));
        insert.addBindValue(QString::fromUtf8(seed.brand));
        insert.addBindValue(QString::fromUtf8(seed.model));
        insert.addBindValue(textOrNull(seed.coreFunc));
        insert.addBindValue(QString::fromUtf8(QJsonDocument(raw).toJson(QJsonDocument::Compact)));
        if (!insert.exec()) {
            *error = insert.lastError().text();
            return false;
        }
    }
    return true;
}

// Builds twelve installations, 0 to 7 on Writer and 8 to 11 on Sheet, over 42 days. It draws on no
// clock or random number itself, so a second call gives the same documents in the same order. They
// are ordered by installation, not by time.
QVector<SeedDocument> identitySeed()
{
    QVector<SeedDocument> documents;
    const auto text = [](const char *value) { return QString::fromLatin1(value); };
    for (int i = 0; i < 12; ++i) {
        const bool writer = i < 8;
        const int firstDay = i * 3;
        const int stride = 1 + i % 4;
        // k numbers the runs of an installation, one on each of its days. Installation 2 starts on
        // day 6 with a stride of 3 and runs on days 6, 9 and so on to 39.
        for (int k = 0, day = firstDay; day < 42; ++k, day += stride) {
            SeedDocument base;
            base.product = writer ? text("Writer") : text("Sheet");
            // Writer changes version on a different day for each installation: number 5 has 3.0 up
            // to day 24 and 3.1 from day 25, so for a while both are in use.
            base.version = !writer ? text("1.0") : day < 20 + i ? text("3.0") : text("3.1");
            base.brand = i % 2 ? text("PC") : text("MacBookPro");
            // Installations 1 and 4 share an account, 7 and 10 have one each. Counting accounts
            // and counting installations must therefore give different numbers.
            if (i % 3 == 1)
                base.pid
                    = i == 1 || i == 4 ? text("acct-shared") : QStringLiteral("acct-%1").arg(i);
            else if (i % 3 == 2)
                base.pid = QStringLiteral(""); // empty: no account
            // Number 11 has only a pid, which makes userOf() fall back to it.
            if (i != 11)
                base.installation = QStringLiteral("inst-%1").arg(i);
            else
                base.pid = text("p11");
            // Numbers 10 and 11 have no run id, so runOf() takes each of their documents for a run
            // of its own.
            if (i != 10 && i != 11)
                base.run = QStringLiteral("run-%1-%2").arg(i).arg(k);
            // Spreads the starts over the hours: i = 1 and k = 2 give 19 and so 19:30 after the
            // day's start.
            const qint64 start = IdentityDay0Ms + day * qint64(86400000)
                + ((i * 5 + k * 7) % 24) * qint64(3600000) + 30 * 60000;
            // The first run is longer than the others. Its events lie a minute apart, and the core
            // function mark follows a minute after the last.
            const int events = k == 0 ? 9 : 3;
            for (int j = 0; j < events; ++j) {
                SeedDocument document = base;
                document.firstAttemptMs = start + j * 60000;
                document.eventType = text("event");
                if (j % 2 == 0) {
                    document.category = text("Launch");
                    document.action = text("Start");
                    document.labels = QStringLiteral("[\"menu\"]");
                } else {
                    document.category = text("Export");
                    document.action = text("Save");
                    // j is odd here, so even installations get the two texts and odd ones the text
                    // with a number, which exercises labels of both JSON types.
                    document.labels = (i + j) % 2 ? QStringLiteral("[\"pdf\",\"a4\"]")
                                                  : QStringLiteral("[\"docx\",3]");
                }
                // A first run says so on each of its documents, and a run
                // that waited offline carries its entry on every one it
                // spooled.
                document.isNew = k == 0;
                // Run 0 has its entry on every event, and so have runs 2, 6 and 10. Odd runs have
                // it on the first event only, and runs 4 and 8 on none.
                if (k == 0)
                    document.entry = text("install");
                else if (k % 4 == 2)
                    document.entry = text("update");
                else if (k % 2 == 1 && j == 0)
                    document.entry = text("icon");
                documents.append(document);
            }
            // Copied from base, not from the last event, so the mark carries neither that event's
            // entry nor its first-run flag.
            SeedDocument mark = base;
            mark.eventType = text("CoreFuncEvent");
            mark.category = text("BigdataBasic");
            mark.coreFunc = k % 2 ? text("convert") : text("print");
            mark.labels = text("[]");
            mark.action = text("CoreFuncStart");
            mark.firstAttemptMs = start + events * 60000;
            documents.append(mark);
            // Runs 2, 5, 8 and so on leave their start without an end. Elsewhere the duration
            // varies with installation and run: i = 3 and k = 4 give 1000 + 1500 + 400 = 2900 ms.
            if (k % 3 != 2) {
                mark.action = text("CoreFuncEnd");
                mark.firstAttemptMs += 1000 + 500 * i + 100 * k;
                documents.append(mark);
            }
        }
    }
    return documents;
}

bool seedDocuments(QSqlDatabase &db, const QVector<SeedDocument> &documents, QString *error,
                   const SeedOptions &options)
{
    if (!QraStore::prepareSchema(db, error))
        return false;
    // The rows go in together and are kept only by the commit at the end.
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral(
            "INSERT INTO documents (idempotency_key, received_ms, first_attempt_ms, product,"
            " product_version, category, action, event_type, labels, pid, is_new, entry, brand,"
            " model, core_func_name, installation_id, run_id, raw)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'M', ?, ?, ?, '{}')"))) {
        *error = insert.lastError().text();
        return false;
    }
    // Keeps a null text apart from an empty one: the first is stored as NULL, the second as a
    // text.
    const auto orNull = [](const QString &text) {
        return text.isNull() ? QVariant(QVariant::String) : QVariant(text);
    };
    for (int i = 0; i < documents.size(); ++i) {
        const SeedDocument &document = documents.at(i);
        // Keys follow the position in the vector, so document 7 gets key-00007. Without keyed the
        // column is NULL in every row.
        insert.addBindValue(options.keyed
                                ? QVariant(QStringLiteral("key-%1").arg(i, 5, 10, QLatin1Char('0')))
                                : QVariant(QVariant::String));
        // A positive receivedMs gives all rows that one time of receipt; otherwise each is
        // received 50 ms after its own first attempt.
        insert.addBindValue(options.receivedMs > 0 ? options.receivedMs
                                                   : document.firstAttemptMs + 50);
        insert.addBindValue(document.firstAttemptMs);
        insert.addBindValue(document.product);
        insert.addBindValue(document.version);
        insert.addBindValue(document.category);
        insert.addBindValue(document.action);
        insert.addBindValue(document.eventType);
        insert.addBindValue(document.labels);
        insert.addBindValue(orNull(document.pid));
        insert.addBindValue(document.isNew);
        insert.addBindValue(orNull(document.entry));
        insert.addBindValue(document.brand);
        insert.addBindValue(orNull(document.coreFunc));
        insert.addBindValue(orNull(document.installation));
        insert.addBindValue(orNull(document.run));
        if (!insert.exec()) {
            *error = insert.lastError().text();
            return false;
        }
    }
    return db.commit();
}

// Stores what identitySeed() returns; a caller can build the same vector again and hand it to
// DashboardReference for the expected rows.
bool seedIdentityStore(QSqlDatabase &db, QString *error)
{
    return seedDocuments(db, identitySeed(), error);
}
