/*
 * Runs the syncer on a thread it owns against a scripted disk and checks when, how often and with
 * what outcome it answers. A commit passed to hand() waits for a sync. Disk holds that sync until
 * the test grants a permit, and Answers then records the callback. The syncer's thread and the
 * test's meet only in Disk and Answers, each behind its own mutex. The last test instead calls the
 * file-backed sync directly on a real file in a temporary folder.
 */
#include "qrawalsyncer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Result = QraStoreWriter::Result;
using Outcome = QraStoreWriter::Outcome;

// A sync that waits to be let through, one call at a time, and can fail.
class Disk
{
public:
    // The returned function keeps a pointer to this Disk, so the Disk must outlive any syncer that
    // was given it.
    QraWalSyncer::Sync sync()
    {
        return [this] {
            std::unique_lock<std::mutex> locker(mMutex);
            ++mStarted;
            mChanged.notify_all();
            // Waits on a count and not on a bare signal, so a permit granted before the sync
            // begins is kept and not lost.
            mChanged.wait(locker, [this] { return mLetThrough > 0; });
            --mLetThrough;
            // The failure is read once the permit is taken, so failWith() also affects a sync that
            // is already waiting. An empty string means success.
            return mFailure;
        };
    }
    void letThrough(int syncs = 1)
    {
        std::lock_guard<std::mutex> locker(mMutex);
        mLetThrough += syncs;
        mChanged.notify_all();
    }
    void failWith(const QString &failure)
    {
        std::lock_guard<std::mutex> locker(mMutex);
        mFailure = failure;
    }
    // Every sync from now on goes through.
    void open() { letThrough(1 << 20); }
    // The number is a total since the Disk was made, not since the last wait: after one finished
    // sync, waiting for the second takes 2. Gives up with false after ten seconds.
    bool waitForStarted(int syncs)
    {
        std::unique_lock<std::mutex> locker(mMutex);
        return mChanged.wait_for(locker, std::chrono::seconds(10),
                                 [&] { return mStarted >= syncs; });
    }
    int started()
    {
        std::lock_guard<std::mutex> locker(mMutex);
        return mStarted;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mStarted = 0;
    int mLetThrough = 0;
    QString mFailure;
};

// What Done was given, call by call: copied element by element, so that
// no container is shared between the syncer's thread and the test's.
using Calls = std::vector<std::vector<Result>>;

class Answers
{
public:
    QraStoreWriter::Done done()
    {
        return [this](const QVector<Result> &results) {
            std::vector<Result> call(results.cbegin(), results.cend());
            std::lock_guard<std::mutex> locker(mMutex);
            mCalls.push_back(std::move(call));
        };
    }
    Calls calls()
    {
        std::lock_guard<std::mutex> locker(mMutex);
        return mCalls;
    }
    int count()
    {
        std::lock_guard<std::mutex> locker(mMutex);
        return int(mCalls.size());
    }

private:
    std::mutex mMutex;
    Calls mCalls;
};

// A syncer over the disk; a test that fails half-way must not leave the
// syncer's thread waiting on the disk while the syncer joins it.
struct Fixture
{
    Fixture()
        : syncer(disk.sync(), answers.done())
    { }
    // The body runs before any member is destroyed, so the permits are there by the time the
    // syncer is torn down.
    ~Fixture() { disk.open(); }

    // Declaration order matters: the syncer comes last, so it is built from a live disk and
    // answers and destroyed before them.
    Disk disk;
    Answers answers;
    QraWalSyncer syncer;
};

// Tickets count up from the first: commitOf(2, 2) gives tickets 2 and 3.
QVector<Result> commitOf(quint64 firstTicket, int rows, Outcome outcome = Outcome::Stored)
{
    QVector<Result> results;
    for (int i = 0; i < rows; ++i)
        results.append({firstTicket + quint64(i), outcome});
    return results;
}

// Commas join the results of one call and bars separate calls, so the text shows the grouping too:
// "1S | 2D,3D" is two calls, the second with two results.
QString describe(const Calls &calls)
{
    QStringList parts;
    for (const std::vector<Result> &call : calls) {
        QStringList results;
        for (const Result &result : call) {
            const char *outcome = result.outcome == Outcome::Stored ? "S"
                : result.outcome == Outcome::Duplicate              ? "D"
                                                                    : "U";
            results << QString::number(result.ticket) + QLatin1String(outcome);
        }
        parts << results.join(QLatin1Char(','));
    }
    return parts.join(QLatin1String(" | "));
}

} // namespace

class TestWalSyncer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answersOnlyAfterTheSync();
    void oneSyncServesTheCommitsThatWaited();
    void failedSyncAnswersUnavailable();
    void stopAnswersWhatWasHanded();
    void fileSync_data();
    void fileSync();
};

void TestWalSyncer::answersOnlyAfterTheSync()
{
    Fixture f;
    f.syncer.hand(commitOf(1, 3));
    QVERIFY(f.disk.waitForStarted(1));
    // Gives a premature answer time to show up; checking at once could pass merely because the
    // thread was slow.
    QTest::qWait(100);
    QCOMPARE(f.answers.count(), 0);
    f.disk.letThrough();
    QTRY_COMPARE(f.answers.count(), 1);
    QCOMPARE(describe(f.answers.calls()), QStringLiteral("1S,2S,3S"));
}

void TestWalSyncer::oneSyncServesTheCommitsThatWaited()
{
    Fixture f;
    f.syncer.hand(commitOf(1, 1));
    QVERIFY(f.disk.waitForStarted(1));
    // Committed while the first sync runs: that sync may not cover them.
    f.syncer.hand(commitOf(2, 2, Outcome::Duplicate));
    f.syncer.hand(commitOf(4, 1));
    // One permit frees the first sync only. The second one starts and then waits, which lets the
    // test see that tickets 2 to 4 are still unanswered.
    f.disk.letThrough();
    QTRY_COMPARE(f.answers.count(), 1);
    QVERIFY(f.disk.waitForStarted(2));
    QTest::qWait(50);
    QCOMPARE(f.answers.count(), 1);
    f.disk.letThrough();
    QTRY_COMPARE(f.answers.count(), 3);
    // One call a commit, in the order of the commits.
    QCOMPARE(describe(f.answers.calls()), QStringLiteral("1S | 2D,3D | 4S"));
    QCOMPARE(f.disk.started(), 2);
}

void TestWalSyncer::failedSyncAnswersUnavailable()
{
    Fixture f;
    f.disk.failWith(QStringLiteral("cannot sync: Input/output error"));
    f.syncer.hand(commitOf(1, 1));
    f.syncer.hand(commitOf(2, 1, Outcome::Duplicate));
    // If one sync covers both commits a permit is left over, which is harmless because the failure
    // is cleared before the next commit is handed over.
    f.disk.letThrough(2); // one sync or two, as the thread comes by
    QTRY_COMPARE(f.answers.count(), 2);
    QCOMPARE(describe(f.answers.calls()), QStringLiteral("1U | 2U"));
    // The next sync that works answers as committed again.
    f.disk.failWith(QString());
    f.syncer.hand(commitOf(3, 1));
    f.disk.letThrough();
    QTRY_COMPARE(f.answers.count(), 3);
    const Calls calls = f.answers.calls();
    QCOMPARE(describe(Calls(calls.begin() + 2, calls.end())), QStringLiteral("3S"));
}

void TestWalSyncer::stopAnswersWhatWasHanded()
{
    Disk disk;
    Answers answers;
    // The permits are granted up front, since leaving the block below destroys the syncer while
    // this thread can no longer grant any.
    disk.letThrough(2);
    {
        QraWalSyncer syncer(disk.sync(), answers.done());
        syncer.hand(commitOf(1, 2));
        syncer.hand(commitOf(3, 1));
    }
    // No retry loop is needed: the answers must all be in when the destructor returns.
    QCOMPARE(describe(answers.calls()), QStringLiteral("1S,2S | 3S"));
    QVERIFY(disk.started() >= 1);
}

void TestWalSyncer::fileSync_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("usable");
    QTest::newRow("a log beside the store") << QStringLiteral("store.db-wal") << true;
    QTest::newRow("no such file") << QStringLiteral("missing-wal") << false;
    QTest::newRow("no such folder") << QStringLiteral("gone/store.db-wal") << false;
}

void TestWalSyncer::fileSync()
{
    QFETCH(QString, name);
    QFETCH(bool, usable);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile log(folder.filePath(QStringLiteral("store.db-wal")));
    QVERIFY(log.open(QIODevice::WriteOnly));
    QVERIFY(log.write("frames") == 6);
    log.close();
    QString why;
    const QraWalSyncer::Sync sync = QraWalSyncer::fileSync(folder.filePath(name), &why);
    QCOMPARE(bool(sync), usable);
    if (!usable) {
        // Only the first path component has to be named: "gone" for "gone/store.db-wal", the whole
        // name for "missing-wal".
        QVERIFY2(why.contains(name.section(QLatin1Char('/'), 0, 0)), qPrintable(why));
        return;
    }
    QVERIFY2(sync().isEmpty(), qPrintable(sync()));
    // The file it holds open is synced, not a name looked up again.
    QVERIFY(QFile::remove(folder.filePath(name)));
    QCOMPARE(sync(), QString());
}

QTEST_GUILESS_MAIN(TestWalSyncer)
#include "tst_walsyncer.moc"
