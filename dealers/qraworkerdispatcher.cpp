#include "qraworkerdispatcher.h"

#include "qraapplifetime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <algorithm>

QraWorkerDispatcher::QraWorkerDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent)
{ }

QraWorkerDispatcher::~QraWorkerDispatcher() = default;

bool QraWorkerDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    if (sendPending(flags) || !(flags & QEventLoop::WaitForMoreEvents))
        return true;
    waitForWakeUp();
    sendPending(flags);
    return true;
}

// Whether there was anything to send. The wake-up is taken before the events
// are: whatever is posted after it was taken wakes the next wait.
bool QraWorkerDispatcher::sendPending(QEventLoop::ProcessEventsFlags flags)
{
    emit awake();
    const bool woken = mWakePending.exchange(false, std::memory_order_acq_rel);
    // Delivering an event goes through the application object: not while it
    // is being taken down in the host's thread, nor after. What is left
    // queued then is the worker's stop's to deal with.
    const QraAppLifetime::Use use;
    mRefused = !use;
    if (mRefused)
        return false;
    QCoreApplication::sendPostedEvents();
    const bool timers = !(flags & QEventLoop::X11ExcludeTimers) && sendDueTimers();
    return woken || timers;
}

void QraWorkerDispatcher::waitForWakeUp()
{
    const auto woken = [this] { return mWakePending.load(std::memory_order_acquire); };
    if (woken())
        return;
    emit aboutToBlock();
    std::unique_lock<std::mutex> lock(mWaitLock);
    // Due timers that cannot be delivered would wake it again at once.
    if (mTimers.empty() || mRefused) {
        mWoken.wait(lock, woken);
        return;
    }
    const auto next
        = std::min_element(mTimers.cbegin(), mTimers.cend(),
                           [](const Timer &a, const Timer &b) { return a.due < b.due; });
    mWoken.wait_until(lock, next->due, woken);
}

bool QraWorkerDispatcher::sendDueTimers()
{
    if (mTimers.empty())
        return false;
    const Clock::time_point now = Clock::now();
    std::vector<int> due;
    for (const Timer &timer : mTimers) {
        if (timer.due <= now)
            due.push_back(timer.id);
    }
    // A timer's event may kill or start timers: each is looked up afresh.
    for (const int id : due) {
        const auto it = std::find_if(mTimers.begin(), mTimers.end(),
                                     [id](const Timer &timer) { return timer.id == id; });
        if (it == mTimers.end())
            continue;
        // A timer that fell behind fires once, not once per interval missed.
        it->due = std::max(it->due + std::chrono::milliseconds(it->interval), now);
        QObject *const object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
    }
    return !due.empty();
}

bool QraWorkerDispatcher::hasPendingEvents()
{
    return mWakePending.load(std::memory_order_acquire);
}

void QraWorkerDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    // Nothing on a worker waits on a descriptor; a notifier would never fire.
    qWarning("QraWorkerDispatcher: socket notifier %lld is not supported on a worker thread",
             qlonglong(notifier->socket()));
}

void QraWorkerDispatcher::unregisterSocketNotifier(QSocketNotifier *) { }

void QraWorkerDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType,
                                        QObject *object)
{
    mTimers.push_back({timerId, qMax(0, interval), timerType, object,
                       Clock::now() + std::chrono::milliseconds(qMax(0, interval))});
}

bool QraWorkerDispatcher::unregisterTimer(int timerId)
{
    const auto it = std::find_if(mTimers.begin(), mTimers.end(),
                                 [timerId](const Timer &timer) { return timer.id == timerId; });
    if (it == mTimers.end())
        return false;
    mTimers.erase(it);
    return true;
}

bool QraWorkerDispatcher::unregisterTimers(QObject *object)
{
    const auto end = std::remove_if(mTimers.begin(), mTimers.end(), [object](const Timer &timer) {
        return timer.object == object;
    });
    const bool any = end != mTimers.end();
    mTimers.erase(end, mTimers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo>
QraWorkerDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const Timer &timer : mTimers) {
        if (timer.object == object)
            timers.append(TimerInfo(timer.id, timer.interval, timer.type));
    }
    return timers;
}

int QraWorkerDispatcher::remainingTime(int timerId)
{
    for (const Timer &timer : mTimers) {
        if (timer.id != timerId)
            continue;
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - Clock::now());
        return int(qMax<qint64>(0, left.count()));
    }
    return -1;
}

void QraWorkerDispatcher::wakeUp()
{
    // Already pending: the worker has yet to take the events, this one with
    // them. Read first, so that a burst of posts leaves the line shared.
    if (mWakePending.load(std::memory_order_acquire)
        || mWakePending.exchange(true, std::memory_order_acq_rel))
        return;
    // Taken once, so that a worker between its test and its wait has begun
    // to wait before the notification.
    {
        const std::lock_guard<std::mutex> lock(mWaitLock);
    }
    mWoken.notify_one();
}

void QraWorkerDispatcher::interrupt()
{
    wakeUp();
}

void QraWorkerDispatcher::flush() { }
