// The worker thread's own event dispatcher: no queued invocation lost or
// reordered however the posts and the worker's waits interleave, a stop
// reaching a worker that waits, and timers of objects living on a worker.
#include "qraworkerthread.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int WaitMs = 20000;

class Sink : public QObject
{
    Q_OBJECT
public:
    explicit Sink(int posters, int slowEvery)
        : mLast(posters, -1)
        , mSlowEvery(slowEvery)
    { }

    int received() const { return mReceived.load(std::memory_order_acquire); }
    bool inOrder() const { return mInOrder.load(std::memory_order_acquire); }

public slots:
    void take(int poster, int serial)
    {
        if (mLast[poster] + 1 != serial)
            mInOrder.store(false, std::memory_order_release);
        mLast[poster] = serial;
        // Now and then the worker is busy when posts arrive, as while it sends.
        if (mSlowEvery && serial % mSlowEvery == 0)
            QThread::usleep(300);
        mReceived.fetch_add(1, std::memory_order_acq_rel);
    }

private:
    std::vector<int> mLast; // the worker's thread only
    const int mSlowEvery;
    std::atomic<int> mReceived {0};
    std::atomic<bool> mInOrder {true};
};

void post(Sink *sink, int poster, int serial)
{
    QMetaObject::invokeMethod(sink, "take", Qt::QueuedConnection, Q_ARG(int, poster),
                              Q_ARG(int, serial));
}

} // namespace

class tst_WorkerDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void noPostLost_data();
    void noPostLost();
    void stopReachesWaitingWorker_data();
    void stopReachesWaitingWorker();
    void timers();
};

void tst_WorkerDispatcher::noPostLost_data()
{
    QTest::addColumn<int>("posters");
    QTest::addColumn<int>("perPoster");
    QTest::addColumn<int>("slowEvery");
    QTest::addColumn<bool>("postBeforeStart");
    QTest::newRow("one poster, worker mostly waiting") << 1 << 2000 << 0 << false;
    QTest::newRow("one poster, worker now and then busy") << 1 << 2000 << 50 << false;
    QTest::newRow("eight posters") << 8 << 2000 << 0 << false;
    QTest::newRow("eight posters, worker now and then busy") << 8 << 1000 << 25 << false;
    QTest::newRow("posted before the thread starts") << 2 << 100 << 0 << true;
}

void tst_WorkerDispatcher::noPostLost()
{
    QFETCH(int, posters);
    QFETCH(int, perPoster);
    QFETCH(int, slowEvery);
    QFETCH(bool, postBeforeStart);
    std::atomic<int> drains {0};
    QraWorkerThread worker([&drains] { drains.fetch_add(1); });
    Sink sink(posters, slowEvery);
    sink.moveToThread(&worker);
    const auto stopWorker = qScopeGuard([&worker] { worker.stop(QraWorkerThread::StopBoundMs); });

    const auto postAll = [&sink, perPoster](int poster) {
        for (int serial = 0; serial < perPoster; ++serial) {
            post(&sink, poster, serial);
            // Some posts find the worker asleep, some find it awake.
            if (serial % 97 == 0)
                std::this_thread::yield();
        }
    };
    if (postBeforeStart) {
        for (int poster = 0; poster < posters; ++poster)
            postAll(poster);
        worker.start();
    } else {
        worker.start();
        std::vector<std::thread> threads;
        for (int poster = 0; poster < posters; ++poster)
            threads.emplace_back(postAll, poster);
        for (std::thread &thread : threads)
            thread.join();
    }
    // A lost wake-up leaves the last posts undelivered until the next one,
    // which never comes.
    QTRY_COMPARE_WITH_TIMEOUT(sink.received(), posters * perPoster, WaitMs);
    QVERIFY(sink.inOrder());
    QVERIFY(drains.load() >= 1);
}

void tst_WorkerDispatcher::stopReachesWaitingWorker_data()
{
    QTest::addColumn<int>("events");
    QTest::newRow("never had an event") << 0;
    QTest::newRow("waiting after its events") << 3;
}

void tst_WorkerDispatcher::stopReachesWaitingWorker()
{
    QFETCH(int, events);
    QraWorkerThread worker([] {});
    Sink sink(1, 0);
    sink.moveToThread(&worker);
    const auto stopWorker = qScopeGuard([&worker] { worker.stop(QraWorkerThread::StopBoundMs); });
    worker.start();
    for (int serial = 0; serial < events; ++serial)
        post(&sink, 0, serial);
    QTRY_COMPARE_WITH_TIMEOUT(sink.received(), events, WaitMs);
    // Time for the worker to go back to its wait.
    QTest::qWait(50);
    QElapsedTimer timer;
    timer.start();
    worker.requestStop();
    QVERIFY(worker.wait(WaitMs));
    QVERIFY2(timer.elapsed() < 1000, "the stop did not wake the worker");
}

void tst_WorkerDispatcher::timers()
{
    // Nothing of ours uses a timer on a worker today; one that does must work
    // as in any thread of Qt's.
    QraWorkerThread worker([] {});
    worker.start();
    QObject owner;
    owner.moveToThread(&worker);
    QThread *const here = QThread::currentThread();
    // The timers go with their objects, in the worker's thread.
    // (Not a blocking queued call: ThreadSanitizer does not see through Qt's
    // wait for it.)
    std::atomic<bool> cleared {false};
    const auto stopWorker = qScopeGuard([&] {
        QMetaObject::invokeMethod(
            &owner,
            [&owner, &cleared, here] {
                qDeleteAll(owner.children());
                owner.moveToThread(here);
                cleared.store(true, std::memory_order_release);
            },
            Qt::QueuedConnection);
        QDeadlineTimer bound(WaitMs);
        while (!cleared.load(std::memory_order_acquire) && !bound.hasExpired())
            QThread::msleep(1);
        worker.stop(QraWorkerThread::StopBoundMs);
    });

    std::atomic<int> ticks {0};
    std::atomic<bool> singleShot {false};
    std::atomic<int> remaining {-2};
    std::atomic<int> registered {0};
    QMetaObject::invokeMethod(
        &owner,
        [&] {
            auto *periodic = new QTimer(&owner);
            // Stops itself from its own timeout: no timeout after that.
            QObject::connect(periodic, &QTimer::timeout, &owner, [&, periodic] {
                if (ticks.fetch_add(1) + 1 == 5)
                    periodic->stop();
            });
            periodic->start(5);
            QTimer::singleShot(20, &owner, [&] { singleShot = true; });
            auto *longOne = new QTimer(&owner);
            longOne->start(60000);
            remaining = longOne->remainingTime();
            registered = worker.eventDispatcher()->registeredTimers(longOne).size();
        },
        Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(singleShot.load() && ticks.load() >= 5, WaitMs);
    QTest::qWait(50);
    QCOMPARE(ticks.load(), 5);
    QVERIFY(remaining.load() > 59000 && remaining.load() <= 60000);
    QCOMPARE(registered.load(), 1);
}

QTEST_GUILESS_MAIN(tst_WorkerDispatcher)
#include "tst_workerdispatcher.moc"
