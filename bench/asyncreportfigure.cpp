// 1. Host cost of an asynchronous report: CPU time of the host's thread per
// dataReport(record, false), against two bare queued invocations of a method
// taking the same record on two objects living in worker threads.
//
// What a hand-over costs the host depends on whether the receiving thread is
// asleep (the post then wakes it) or busy, so both sides are measured in the
// same two states: in bursts, while the receiving threads are busy (the
// dealers with their sends, the floor's receivers held), and one call at a
// time, with every receiving thread asleep.
#include "benchhost.h"
#include "collectorprocess.h"
#include "figures.h"
#include "floorreceiver.h"
#include "measure.h"
#include "qraplugin.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaMethod>
#include <QtCore/QThread>

#include <cstdio>
#include <memory>

namespace {

constexpr int kBurst = 500;
constexpr int kBurstRounds = 21;
constexpr int kSingles = 1000;
// Long enough for the receiving threads to be back asleep after their work.
constexpr unsigned long kSettleUs = 1500;
constexpr int kWaitTimeoutMs = 60000;

// Two receivers, each on a plain QThread running its own event loop.
class FloorPair
{
public:
    FloorPair()
    {
        for (Side &side : mSides) {
            side.thread = std::make_unique<QThread>();
            side.receiver = std::make_unique<FloorReceiver>();
            side.receiver->moveToThread(side.thread.get());
            side.thread->start();
        }
    }
    ~FloorPair()
    {
        for (Side &side : mSides) {
            side.receiver->release();
            side.thread->quit();
            side.thread->wait();
        }
    }

    // Resolved once: the floor is the invocation itself, not a search by name.
    void handOver(const QraBag &record)
    {
        for (Side &side : mSides)
            mSetData.invoke(side.receiver.get(), Qt::AutoConnection, Q_ARG(QraBag, record));
    }

    void hold()
    {
        for (Side &side : mSides)
            QMetaObject::invokeMethod(side.receiver.get(), "hold", Qt::QueuedConnection);
        waitUntil([](const FloorReceiver &receiver) { return receiver.isHeld(); });
    }
    void release()
    {
        for (Side &side : mSides)
            side.receiver->release();
    }

    void waitForReceived(int count)
    {
        waitUntil([count](const FloorReceiver &receiver) {
            return !receiver.isHeld() && receiver.received() >= count;
        });
    }

private:
    template<typename Predicate> void waitUntil(Predicate done)
    {
        QElapsedTimer timer;
        timer.start();
        for (Side &side : mSides) {
            while (!done(*side.receiver)) {
                if (timer.elapsed() > kWaitTimeoutMs)
                    throw Measure::Failure(QStringLiteral("the floor's receivers do not answer"));
                QThread::usleep(100);
            }
        }
    }

    struct Side
    {
        std::unique_ptr<QThread> thread;
        std::unique_ptr<FloorReceiver> receiver;
    };
    Side mSides[2];
    const QMetaMethod mSetData = FloorReceiver::staticMetaObject.method(
        FloorReceiver::staticMetaObject.indexOfMethod("setData(QraBag)"));
};

// What reading the thread's clock costs; taken off each call timed alone.
double clockCostNs()
{
    QVector<double> costs;
    for (int i = 0; i < 1000; ++i) {
        const qint64 first = Measure::threadCpuNs();
        costs.append(double(Measure::threadCpuNs() - first));
    }
    return Measure::median(costs);
}

// Medians of the samples, in microseconds.
struct Medians
{
    double subjectUs = 0;
    double floorUs = 0;
};

class AsyncReportRuns
{
public:
    explicit AsyncReportRuns(const BenchContext &context)
        : mCollector(context.collectorProgram, context.workDir + QStringLiteral("/async.jsonl"),
                     context.keepRecords)
    {
        mCollector.start();
        mCollector.pointTransportHere();
        BenchHost::initPlugin(mPlugin);
        mClockCost = clockCostNs();
    }

    // Interleaved rounds, alternating which side goes first so that a drift
    // of the machine favours neither.
    Medians bursts()
    {
        subjectBurst();
        floorBurst();
        QVector<double> subject, floor;
        for (int round = 0; round < kBurstRounds; ++round) {
            if (round % 2 == 0) {
                subject.append(subjectBurst());
                floor.append(floorBurst());
            } else {
                floor.append(floorBurst());
                subject.append(subjectBurst());
            }
        }
        return {Measure::median(subject) / 1000, Measure::median(floor) / 1000};
    }

    // One call of each side after the other; which goes first alternates, so
    // that each follows the other's aftermath as often.
    Medians singles()
    {
        QVector<double> subject, floor;
        for (int i = 0; i < kSingles; ++i) {
            if (i % 2 == 0) {
                subject.append(subjectSingle());
                floor.append(floorSingle());
            } else {
                floor.append(floorSingle());
                subject.append(subjectSingle());
            }
        }
        return {Measure::median(subject) / 1000, Measure::median(floor) / 1000};
    }

private:
    double subjectBurst()
    {
        const qint64 start = Measure::threadCpuNs();
        for (int i = 0; i < kBurst; ++i)
            mHost->dataReport(mRecord, false);
        const qint64 spent = Measure::threadCpuNs() - start;
        // Each batch waits for its work, so that none finds the workers busy
        // with an earlier one.
        mRequests += 3 * kBurst;
        mCollector.waitForLines(mRequests, kWaitTimeoutMs);
        QThread::usleep(kSettleUs);
        return double(spent) / kBurst;
    }

    double floorBurst()
    {
        mFloor.hold();
        const qint64 start = Measure::threadCpuNs();
        for (int i = 0; i < kBurst; ++i)
            mFloor.handOver(mRecord);
        const qint64 spent = Measure::threadCpuNs() - start;
        mFloor.release();
        mHandedOver += kBurst;
        mFloor.waitForReceived(mHandedOver);
        QThread::usleep(kSettleUs);
        return double(spent) / kBurst;
    }

    double subjectSingle()
    {
        const qint64 start = Measure::threadCpuNs();
        mHost->dataReport(mRecord, false);
        const qint64 spent = Measure::threadCpuNs() - start;
        mRequests += 3;
        mCollector.waitForLines(mRequests, kWaitTimeoutMs);
        QThread::usleep(kSettleUs);
        return double(spent) - mClockCost;
    }

    double floorSingle()
    {
        const qint64 start = Measure::threadCpuNs();
        mFloor.handOver(mRecord);
        const qint64 spent = Measure::threadCpuNs() - start;
        mFloor.waitForReceived(++mHandedOver);
        QThread::usleep(kSettleUs);
        return double(spent) - mClockCost;
    }

    CollectorProcess mCollector;
    QraPlugin mPlugin;
    QraInterface *const mHost = &mPlugin;
    FloorPair mFloor;
    const QraBag mRecord = BenchHost::typicalRecord();
    double mClockCost = 0;
    qint64 mRequests = 0;
    int mHandedOver = 0;
};

BenchRow row(const QString &figure, const Medians &medians, double most)
{
    BenchRow r;
    r.figure = figure;
    r.unit = QStringLiteral("us");
    r.value = medians.subjectUs;
    r.baseline = medians.floorUs;
    r.target = QStringLiteral("ratio <= %1").arg(most, 0, 'f', 2);
    r.met = r.ratio() <= most;
    return r;
}

} // namespace

QList<BenchRow> asyncReportFigure(const BenchContext &context)
{
    AsyncReportRuns runs(context);
    const Medians bursts = runs.bursts();
    const Medians singles = runs.singles();
    std::printf("1. async report: %.2f us of host CPU per call in bursts of %d (floor %.2f us), "
                "%.2f us one call at a time (floor %.2f us)\n",
                bursts.subjectUs, kBurst, bursts.floorUs, singles.subjectUs, singles.floorUs);
    return {row(QStringLiteral("1. async report, host CPU, bursts"), bursts, 1.25),
            row(QStringLiteral("1. async report, host CPU, one at a time"), singles, 1.15)};
}
