/*
 * Walks the seed documents for each answer and keeps those that matches() lets through, after the
 * constructor has turned the asked dates into milliseconds of the asked time zone. rows() picks
 * the counter for an endpoint. The counters share userOf(), runOf() and dayOf() to tell who, which
 * launch and when, and collect ids into sets so that repeats count once. Ordered maps and sorted
 * pairs fix the order of the rows, so that answers can be compared text by text. Nothing is
 * cached, and the object does not change after its construction.
 */
#include "dashboardreference.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Turns a day number of dayOf() back into a date: 0 is 1970-01-01, 1 is 1970-01-02.
QString day(qint64 number)
{
    return QDate(1970, 1, 1).addDays(number).toString(Qt::ISODate);
}

// A share rounded to four decimals: 2 of 3 gives 0.6667. With nothing to divide by, the text is
// empty, not 0.
QString rate(qint64 part, qint64 whole)
{
    return whole > 0 ? QString::number(std::round(part * 10000.0 / whole) / 10000) : QString();
}

QString number(qint64 value)
{
    return QString::number(value);
}

} // namespace

QByteArray DashboardReference::Ask::query() const
{
    QByteArray text;
    // An empty value adds no parameter at all, so an unset filter is absent from the query. Values
    // are percent-encoded: the slash of a zone name becomes %2F.
    const auto add = [&text](const char *key, const QString &value) {
        if (!value.isEmpty())
            text += (text.isEmpty() ? "" : "&") + QByteArray(key) + '='
                + QUrl::toPercentEncoding(value);
    };
    add("product", product);
    add("version", version);
    add("brand", brand);
    add("category", category);
    add("action", action);
    add("tz", QString::fromLatin1(tz));
    add("from", from.isValid() ? from.toString(Qt::ISODate) : QString());
    add("to", to.isValid() ? to.toString(Qt::ISODate) : QString());
    add("internal", internal ? QStringLiteral("1") : QString());
    add("by", byVersion ? QStringLiteral("version") : QString());
    return text;
}

DashboardReference::DashboardReference(const QVector<SeedDocument> &documents, const Ask &ask)
    : m_documents(documents)
    , m_ask(ask)
    , m_zone(ask.tz.isEmpty() ? QTimeZone::utc() : QTimeZone(ask.tz))
{
    // A missing date becomes the far end of the number range, so matches() needs no case of its
    // own for an open range.
    m_fromMs = ask.from.isValid() ? QDateTime(ask.from, QTime(0, 0), m_zone).toMSecsSinceEpoch()
                                  : std::numeric_limits<qint64>::min();
    // The upper bound is exclusive, the midnight after the last asked day: to = 2026-12-20 takes
    // everything before 2026-12-21 00:00 in the zone. Adding a calendar day instead of 24 hours
    // keeps this right on days when the clocks change.
    m_toMs = ask.to.isValid()
        ? QDateTime(ask.to.addDays(1), QTime(0, 0), m_zone).toMSecsSinceEpoch()
        : std::numeric_limits<qint64>::max();
}

// An empty filter accepts every value. Without withDates only the lower date bound is dropped, the
// upper one still holds: callers that need a user's earlier history look back before the range but
// never past its end.
bool DashboardReference::matches(const SeedDocument &document, bool withDates) const
{
    const auto same = [](const QString &wanted, const QString &value) {
        return wanted.isEmpty() || wanted == value;
    };
    return same(m_ask.product, document.product) && same(m_ask.version, document.version)
        && same(m_ask.brand, document.brand) && same(m_ask.category, document.category)
        && same(m_ask.action, document.action) && document.firstAttemptMs < m_toMs
        && (!withDates || document.firstAttemptMs >= m_fromMs);
}

// Days since 1970-01-01 by the calendar of the asked zone, not of UTC: a document of 23:30 UTC
// belongs to the next day in a zone one hour ahead.
qint64 DashboardReference::dayOf(const SeedDocument &document) const
{
    return QDate(1970, 1, 1)
        .daysTo(QDateTime::fromMSecsSinceEpoch(document.firstAttemptMs, m_zone).date());
}

// The installation stands for the user, and the pid only where there is none. With neither, the
// text is empty and callers leave the document out of their user counts, though it may still count
// as an event.
QString DashboardReference::userOf(const SeedDocument &document)
{
    if (!document.installation.isEmpty())
        return document.installation;
    // The prefix keeps a pid apart from an installation id of the same text.
    return document.pid.isEmpty() ? QString() : QStringLiteral("p:") + document.pid;
}

// A document without a run counts as a run of its own, named by its position. The index must
// therefore be one into m_documents, which is why the callers loop by index.
QString DashboardReference::runOf(int index) const
{
    const QString &run = m_documents.at(index).run;
    return run.isEmpty() ? QStringLiteral("document %1").arg(index) : run;
}

QStringList DashboardReference::rows(const QString &endpoint) const
{
    if (endpoint == QLatin1String("summary"))
        return summary();
    if (endpoint == QLatin1String("daily"))
        return daily();
    if (endpoint == QLatin1String("launches"))
        return launches();
    if (endpoint == QLatin1String("active"))
        return active();
    if (endpoint == QLatin1String("newreturning"))
        return newReturning();
    if (endpoint == QLatin1String("retention"))
        return retention();
    if (endpoint == QLatin1String("adoption"))
        return adoption();
    if (endpoint == QLatin1String("labels"))
        return labels();
    if (endpoint == QLatin1String("corefuncs"))
        return coreFunctions();
    if (endpoint == QLatin1String("categories"))
        return topList(QStringLiteral("category"));
    if (endpoint == QLatin1String("versions"))
        return topList(QStringLiteral("version"));
    // An unknown endpoint gives a row that says so; an empty list would look like an answer
    // without rows.
    return {QStringLiteral("no reference for ") + endpoint};
}

// Gives exactly one row, also when nothing matches: then it is 0|0|0|0.
QStringList DashboardReference::summary() const
{
    qint64 events = 0;
    QSet<QString> users, accounts, firstRuns;
    for (int i = 0; i < m_documents.size(); ++i) {
        const SeedDocument &document = m_documents.at(i);
        if (!matches(document, true))
            continue;
        ++events;
        if (!userOf(document).isEmpty())
            users.insert(userOf(document));
        if (!document.pid.isEmpty())
            accounts.insert(document.pid);
        // Several documents of one run may carry the flag; the set of run ids counts that run
        // once.
        if (document.isNew == 1)
            firstRuns.insert(runOf(i));
    }
    return {QStringLiteral("%1|%2|%3|%4")
                .arg(events)
                .arg(users.size())
                .arg(accounts.size())
                .arg(firstRuns.size())};
}

// The sets are kept per day, so a user active on two days counts on both and the rows need not add
// up to the summary. A day without a matching document has no row.
QStringList DashboardReference::daily() const
{
    struct Day
    {
        qint64 events = 0;
        QSet<QString> users, accounts, firstRuns;
    };
    QMap<qint64, Day> days;
    for (int i = 0; i < m_documents.size(); ++i) {
        const SeedDocument &document = m_documents.at(i);
        if (!matches(document, true))
            continue;
        Day &d = days[dayOf(document)];
        ++d.events;
        if (!userOf(document).isEmpty())
            d.users.insert(userOf(document));
        if (!document.pid.isEmpty())
            d.accounts.insert(document.pid);
        if (document.isNew == 1)
            d.firstRuns.insert(runOf(i));
    }
    QStringList rows;
    for (auto it = days.cbegin(); it != days.cend(); ++it)
        rows << QStringList {day(it.key()), number(it->events), number(it->users.size()),
                             number(it->accounts.size()), number(it->firstRuns.size())}
                    .join(QLatin1Char('|'));
    return rows;
}

// Counts runs by how they were entered. Each run is first gathered whole, then counted on one day
// only, the earliest on which one of its matching documents carries an entry.
QStringList DashboardReference::launches() const
{
    struct Run
    {
        // Starts at the largest value so that the first qMin() takes the document's day.
        qint64 day = std::numeric_limits<qint64>::max();
        QSet<QString> kinds;
    };
    QMap<QString, Run> runs;
    for (int i = 0; i < m_documents.size(); ++i) {
        const SeedDocument &document = m_documents.at(i);
        if (document.entry.isNull() || !matches(document, true))
            continue;
        Run &run = runs[runOf(i)];
        run.day = qMin(run.day, dayOf(document));
        run.kinds.insert(document.entry);
    }
    QMap<qint64, QVector<int>> days;
    for (const Run &run : runs) {
        QVector<int> &counts = days[run.day];
        // A new day's vector is empty and grows to three zeros here; for a known day this changes
        // nothing.
        counts.resize(3);
        // Each test adds 0 or 1. A run with two kinds of entry counts in both columns.
        counts[0] += run.kinds.contains(QStringLiteral("install"));
        counts[1] += run.kinds.contains(QStringLiteral("update"));
        counts[2] += run.kinds.contains(QStringLiteral("icon"));
    }
    QStringList rows;
    for (auto it = days.cbegin(); it != days.cend(); ++it)
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(day(it.key()))
                    .arg(it->at(0))
                    .arg(it->at(1))
                    .arg(it->at(2));
    return rows;
}

QStringList DashboardReference::active() const
{
    // Every installation's days, whatever the range; the range picks the days shown.
    QMap<qint64, QSet<QString>> byDay;
    // Days with a user's document inside the asked range. The windows below may still reach back
    // to days before it.
    QSet<qint64> shown;
    for (const SeedDocument &document : m_documents) {
        if (userOf(document).isEmpty() || !matches(document, false))
            continue;
        byDay[dayOf(document)].insert(userOf(document));
        if (matches(document, true))
            shown.insert(dayOf(document));
    }
    QList<qint64> days = shown.values();
    std::sort(days.begin(), days.end());
    QStringList rows;
    for (const qint64 d : days) {
        QSet<QString> week, month;
        for (auto it = byDay.cbegin(); it != byDay.cend(); ++it) {
            // Both windows end with day d itself: for d = 100 the month is days 71 to 100 and the
            // week days 94 to 100. Uniting the sets counts a user once, however many of those days
            // were active.
            if (it.key() <= d && it.key() > d - 30)
                month.unite(*it);
            if (it.key() <= d && it.key() > d - 7)
                week.unite(*it);
        }
        rows << QStringLiteral("%1|%2|%3|%4")
                    .arg(day(d))
                    .arg(byDay.value(d).size())
                    .arg(week.size())
                    .arg(month.size());
    }
    return rows;
}

// Splits each day's users into new and returning. The first day is sought without the lower date
// bound, so a user already seen before the range is returning in it, but the other filters do
// apply: new means new to that selection.
QStringList DashboardReference::newReturning() const
{
    QMap<QString, qint64> firstDay;
    QMap<qint64, QSet<QString>> byDay;
    for (const SeedDocument &document : m_documents) {
        const QString user = userOf(document);
        if (user.isEmpty() || !matches(document, false))
            continue;
        firstDay[user]
            = firstDay.contains(user) ? qMin(firstDay[user], dayOf(document)) : dayOf(document);
        if (matches(document, true))
            byDay[dayOf(document)].insert(user);
    }
    QStringList rows;
    for (auto it = byDay.cbegin(); it != byDay.cend(); ++it) {
        int fresh = 0;
        // Adds 1 for a user whose first day is this one. With 5 users of whom 2 are fresh, the row
        // ends in 2|3.
        for (const QString &user : *it)
            fresh += firstDay.value(user) == it.key();
        rows << QStringLiteral("%1|%2|%3").arg(day(it.key())).arg(fresh).arg(it->size() - fresh);
    }
    return rows;
}

QStringList DashboardReference::retention() const
{
    // Weeks start on Mondays: count them from Monday 1969-12-29.
    const auto weekOf = [this](const SeedDocument &document) { return (dayOf(document) + 3) / 7; };
    // For each user the first week and all active weeks; the last week of anyone sets how far the
    // rows run.
    QMap<QString, qint64> firstWeek;
    QMap<QString, QSet<qint64>> weeks;
    qint64 last = std::numeric_limits<qint64>::min();
    for (const SeedDocument &document : m_documents) {
        const QString user = userOf(document);
        if (user.isEmpty() || !matches(document, false))
            continue;
        const qint64 week = weekOf(document);
        firstWeek[user] = firstWeek.contains(user) ? qMin(firstWeek[user], week) : week;
        weeks[user].insert(week);
        last = qMax(last, week);
    }
    // The week that holds the asked date, so a range that starts on a Wednesday still includes the
    // cohort of that whole week.
    const qint64 fromWeek = m_ask.from.isValid() ? (QDate(1970, 1, 1).daysTo(m_ask.from) + 3) / 7
                                                 : std::numeric_limits<qint64>::min();
    QMap<qint64, QVector<int>> cohorts;
    for (auto it = firstWeek.cbegin(); it != firstWeek.cend(); ++it) {
        if (it.value() < fromWeek)
            continue;
        QVector<int> &active = cohorts[it.value()];
        // One zeroed cell for each week from the cohort's first to the last one seen: first week
        // 10 and last 12 make three cells. All users of a cohort share that length, so later calls
        // leave the counts alone.
        active.resize(int(last - it.value() + 1));
        // A user's weeks are never before the first one nor after the last, so the index stays
        // within the cells. Cell 0 counts every member and is the cohort's size.
        for (const qint64 week : weeks.value(it.key()))
            ++active[int(week - it.value())];
    }
    QStringList rows;
    for (auto it = cohorts.cbegin(); it != cohorts.cend(); ++it) {
        QStringList active;
        for (const int n : *it)
            active << number(n);
        // Undoes weekOf(): week 1 gives day 4, which is Monday 1970-01-05.
        rows << QStringLiteral("%1|%2|%3")
                    .arg(day(it.key() * 7 - 3))
                    .arg(it->first())
                    .arg(active.join(QLatin1Char(',')));
    }
    return rows;
}

QStringList DashboardReference::adoption() const
{
    QMap<qint64, QMap<QString, QSet<QString>>> days;
    for (const SeedDocument &document : m_documents) {
        if (!matches(document, true))
            continue;
        // Taking the reference creates the entry even when the document has no user, so such a
        // version still gets a row, with 0.
        QSet<QString> &users = days[dayOf(document)][document.version];
        if (!userOf(document).isEmpty())
            users.insert(userOf(document));
    }
    QStringList rows;
    for (auto it = days.cbegin(); it != days.cend(); ++it) {
        QVector<QPair<int, QString>> versions;
        // The negated count lets a plain ascending sort put the largest first, with ties in order
        // of the version text: 4 users of 3.0 and 6 of 3.1 sort as -6, -4. The sign is turned back
        // when the row is written.
        for (auto v = it->cbegin(); v != it->cend(); ++v)
            versions.append({-v->size(), v.key()});
        std::sort(versions.begin(), versions.end());
        for (const auto &version : versions)
            rows << QStringLiteral("%1|%2|%3")
                        .arg(day(it.key()), version.second)
                        .arg(-version.first);
    }
    return rows;
}

QStringList DashboardReference::labels() const
{
    QMap<QString, QPair<int, QSet<QString>>> counts;
    for (const SeedDocument &document : m_documents) {
        if (!matches(document, true))
            continue;
        QSet<QString> seen;
        // Labels that do not parse as a JSON array give an empty one, and the document then adds
        // nothing.
        for (const QJsonValue &label : QJsonDocument::fromJson(document.labels.toUtf8()).array()) {
            // A number becomes its text, so the label 3 and the label "3" are counted as one.
            const QString text
                = label.isString() ? label.toString() : QString::number(label.toDouble());
            // A label repeated within a document counts once for it.
            if (seen.contains(text))
                continue;
            seen.insert(text);
            ++counts[text].first;
            if (!userOf(document).isEmpty())
                counts[text].second.insert(userOf(document));
        }
    }
    QVector<QPair<int, QString>> order;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        order.append({-it->first, it.key()});
    std::sort(order.begin(), order.end());
    QStringList rows;
    // At most ten labels, equal counts in order of their text.
    for (const auto &label : order.mid(0, 10))
        rows << QStringLiteral("%1|%2|%3")
                    .arg(label.second)
                    .arg(-label.first)
                    .arg(counts.value(label.second).second.size());
    return rows;
}

// Counts events and users by category, or by version for any other key, and gives the ten largest.
QStringList DashboardReference::topList(const QString &key) const
{
    QMap<QString, QPair<int, QSet<QString>>> counts;
    for (const SeedDocument &document : m_documents) {
        // Core function marks are left out unless the ask includes internal events.
        if (!matches(document, true)
            || (!m_ask.internal && document.eventType == QLatin1String("CoreFuncEvent")))
            continue;
        auto &count
            = counts[key == QLatin1String("category") ? document.category : document.version];
        ++count.first;
        if (!userOf(document).isEmpty())
            count.second.insert(userOf(document));
    }
    QVector<QPair<int, QString>> order;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        order.append({-it->first, it.key()});
    std::sort(order.begin(), order.end());
    QStringList rows;
    for (const auto &row : order.mid(0, 10))
        rows << QStringLiteral("%1|%2|%3")
                    .arg(row.second)
                    .arg(-row.first)
                    .arg(counts.value(row.second).second.size());
    return rows;
}

QStringList DashboardReference::coreFunctions() const
{
    // The marks of each product, installation and function in time order; a
    // start followed by an end is a completed call.
    QMap<QString, QVector<int>> sequences;
    for (int i = 0; i < m_documents.size(); ++i) {
        const SeedDocument &document = m_documents.at(i);
        if (document.eventType != QLatin1String("CoreFuncEvent") || document.coreFunc.isNull()
            || !matches(document, true))
            continue;
        // Documents without a user share one sequence per product and function. The line break
        // between the parts keeps different triples from running together into the same key.
        sequences[QStringList {document.product, userOf(document), document.coreFunc}.join(
                      QLatin1Char('\n'))]
            .append(i);
    }
    struct Function
    {
        qint64 starts = 0;
        qint64 ends = 0;
        QVector<qint64> durations;
    };
    QMap<QPair<QString, QString>, Function> functions;
    for (QVector<int> marks : sequences) {
        // Stable, so marks of the same millisecond keep the order of the seed; otherwise a start
        // and its end could change places.
        std::stable_sort(marks.begin(), marks.end(), [this](int a, int b) {
            return m_documents.at(a).firstAttemptMs < m_documents.at(b).firstAttemptMs;
        });
        for (int m = 0; m < marks.size(); ++m) {
            const SeedDocument &mark = m_documents.at(marks.at(m));
            // Without byVersion the second half of the key is empty and all versions fall
            // together. With it, a completed call belongs to the version of its start.
            Function &f = functions[{mark.coreFunc, m_ask.byVersion ? mark.version : QString()}];
            if (mark.action == QLatin1String("CoreFuncEnd")) {
                ++f.ends;
                continue;
            }
            ++f.starts;
            // Only the very next mark can complete a start. Start at 0 s, start at 5 s, end at 7
            // s: two starts, one end and a single duration of 2 s, for the second start.
            if (m + 1 < marks.size()
                && m_documents.at(marks.at(m + 1)).action == QLatin1String("CoreFuncEnd"))
                f.durations.append(m_documents.at(marks.at(m + 1)).firstAttemptMs
                                   - mark.firstAttemptMs);
        }
    }
    QVector<QPair<qint64, QPair<QString, QString>>> order;
    for (auto it = functions.cbegin(); it != functions.cend(); ++it)
        order.append(qMakePair(-it->starts, it.key()));
    std::sort(order.begin(), order.end());
    QStringList rows;
    for (const auto &entry : order.mid(0, 10)) {
        Function f = functions.value(entry.second);
        QStringList fields {entry.second.first};
        if (m_ask.byVersion)
            fields << entry.second.second;
        fields << number(f.starts) << number(f.ends) << number(f.durations.size())
               << rate(f.durations.size(), f.starts);
        std::sort(f.durations.begin(), f.durations.end());
        const int n = f.durations.size();
        if (n == 0) {
            // Five empty fields, as many as the other branch writes, so every row has the same
            // width.
            fields << QString() << QString() << QString() << QString() << QString();
        } else {
            qint64 sum = 0;
            for (const qint64 d : f.durations)
                sum += d;
            // The durations are sorted by now. Of 3 the median is the one at index 1, of 4 the
            // mean of those at 1 and 2.
            const double median = n % 2 ? double(f.durations.at(n / 2))
                                        : (f.durations.at(n / 2 - 1) + f.durations.at(n / 2)) / 2.0;
            // Rounds 95 % of n up, then makes it an index: n = 20 gives 19 and index 18, n = 1
            // gives index 0. It stays below n for any n from 1 on.
            const int p95 = (95 * n + 99) / 100 - 1; // the nearest rank
            fields << number(std::llround(double(sum) / n)) << number(std::llround(median))
                   << number(f.durations.at(p95)) << number(f.durations.first())
                   << number(f.durations.last());
        }
        rows << fields.join(QLatin1Char('|'));
    }
    return rows;
}
