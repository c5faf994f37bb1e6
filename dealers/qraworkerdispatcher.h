#ifndef QRAWORKERDISPATCHER_H
#define QRAWORKERDISPATCHER_H

#include <QtCore/QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// The event dispatcher of a dealer's worker thread: queued invocations and
// timers, nothing that waits on a file descriptor. A wake-up the worker has
// not taken yet is not repeated, so a host reporting in bursts while the
// worker sends pays no system call per report (GLib's dispatcher writes its
// wake-up descriptor at every post).
class QraWorkerDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit QraWorkerDispatcher(QObject *parent = nullptr);
    ~QraWorkerDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    // Any thread.
    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    using Clock = std::chrono::steady_clock;
    struct Timer
    {
        int id;
        int interval;
        Qt::TimerType type;
        QObject *object;
        Clock::time_point due;
    };

    bool sendPending(QEventLoop::ProcessEventsFlags flags);
    bool sendDueTimers();
    void waitForWakeUp();

    std::atomic<bool> mWakePending {false};
    // The last delivery was refused: the application is going or gone.
    // Worker thread only.
    bool mRefused = false;
    std::mutex mWaitLock;
    std::condition_variable mWoken;
    // The dispatcher's own thread only, as Qt registers timers there.
    std::vector<Timer> mTimers;
};

#endif // QRAWORKERDISPATCHER_H
