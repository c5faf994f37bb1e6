#include "qratrackidhandoff.h"

#include "qraapplifetime.h"

#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <mutex>
#include <vector>

namespace {
// A pthread mutex rather than QMutex, so that ThreadSanitizer sees the lock.
struct LatestTrackId
{
    std::mutex lock;
    QString id;
};

LatestTrackId &latest()
{
    static LatestTrackId sId;
    return sId;
}

// Timers of polls that ended after Qt's timers went: kept reachable, never
// touched again.
void abandon(QTimer *timer)
{
    static std::mutex sLock;
    static std::vector<QTimer *> &sAbandoned = *new std::vector<QTimer *>;
    std::lock_guard<std::mutex> locker(sLock);
    sAbandoned.push_back(timer);
}
} // namespace

// Shared with the timer's slot, which may run in another thread than the
// owner's: the lock keeps a delivery and shutDown() apart.
struct QraTrackIdHandoff::Poll
{
    std::mutex lock;
    Deliver deliver;
    bool alive = true;
    bool given = false; // an id was given to this object
    bool pending = false; // and is not delivered yet
    QTimer *timer = nullptr; // made in the first caller's thread, lives there

    // Not once Qt's machinery is going: the hand-over is a posted call.
    bool deliverLocked()
    {
        if (!alive || !QraAppLifetime::usable() || !deliver(latestTrackId()))
            return false;
        pending = false;
        return true;
    }

    void timeout(QTimer *fired)
    {
        std::lock_guard<std::mutex> locker(lock);
        if (!alive || !pending || deliverLocked())
            fired->stop();
    }
};

QraTrackIdHandoff::QraTrackIdHandoff(Deliver deliver)
    : mPoll(std::make_shared<Poll>())
{
    mPoll->deliver = std::move(deliver);
}

QraTrackIdHandoff::~QraTrackIdHandoff()
{
    shutDown();
}

QString QraTrackIdHandoff::latestTrackId()
{
    LatestTrackId &store = latest();
    std::lock_guard<std::mutex> locker(store.lock);
    return store.id;
}

void QraTrackIdHandoff::setTrackId(const QString &id)
{
    {
        LatestTrackId &store = latest();
        std::lock_guard<std::mutex> locker(store.lock);
        store.id = id;
    }
    std::lock_guard<std::mutex> locker(mPoll->lock);
    mPoll->given = true;
    mPoll->pending = true;
    // A poll still running from an earlier call delivers once more. No new
    // timer once Qt's timers are going either.
    if (!mPoll->alive || mPoll->deliverLocked() || !QraAppLifetime::usable())
        return;
    if (!mPoll->timer) {
        mPoll->timer = new QTimer;
        mPoll->timer->setInterval(100);
        std::weak_ptr<Poll> poll = mPoll;
        QTimer *timer = mPoll->timer;
        QObject::connect(timer, &QTimer::timeout, timer, [poll, timer] {
            if (const std::shared_ptr<Poll> alive = poll.lock())
                alive->timeout(timer);
            else
                timer->stop();
        });
    }
    // Restarts the interval when already running.
    if (mPoll->timer->thread() == QThread::currentThread())
        mPoll->timer->start();
    else
        QMetaObject::invokeMethod(mPoll->timer, "start", Qt::QueuedConnection);
}

bool QraTrackIdHandoff::takeTrackId(QString *id)
{
    std::lock_guard<std::mutex> locker(mPoll->lock);
    if (!mPoll->alive || !mPoll->given)
        return false;
    mPoll->pending = false;
    *id = latestTrackId();
    return true;
}

void QraTrackIdHandoff::shutDown()
{
    std::lock_guard<std::mutex> locker(mPoll->lock);
    mPoll->alive = false;
    QTimer *timer = std::exchange(mPoll->timer, nullptr);
    if (!timer)
        return;
    const QraAppLifetime::Use use;
    if (!use) {
        abandon(timer);
        return;
    }
    QThread *home = timer->thread();
    // A timer is stopped in its own thread: there, or by its own event loop;
    // one whose thread has ended has no loop left to run in.
    if (home == QThread::currentThread() || !home || home->isFinished())
        delete timer;
    else
        timer->deleteLater();
}
