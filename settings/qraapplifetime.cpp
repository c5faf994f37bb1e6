#include "qraapplifetime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace QraAppLifetime {
namespace {

struct State
{
    std::mutex lock;
    std::condition_variable idle;
    int uses = 0;
    bool exiting = false;
    // The application whose end has begun (null again once it is gone, so
    // that a new one made at the same address is not taken for it), and
    // whether one has ended: after it, no application means a gone one, not
    // one still to come. A QObject pointer: read by a worker while the
    // application's QObject part is still being destroyed, a
    // QPointer<QCoreApplication> would cast down to what is no longer one.
    QPointer<QObject> ending;
    bool ended = false;
    // The application our post routine waits for.
    const QCoreApplication *watched = nullptr;
    // The same while it is usable, for a check without the lock on every report.
    std::atomic<const QCoreApplication *> granted {nullptr};
};

void applicationEnds();

State &state()
{
    // Never destroyed: the exit handlers and the static clean-up reach it.
    static State &sState = *[] {
        // At the exit, and at the unloading of the module, whose post
        // routine must not outlive it.
        std::atexit(processEnds);
        return new State;
    }();
    return sState;
}

void waitForUses(State &s, std::unique_lock<std::mutex> &locker)
{
    s.idle.wait_for(locker, std::chrono::milliseconds(EndWaitMs), [&s] { return s.uses == 0; });
}

// Runs in the application's destructor, before it lets go of anything.
void applicationEnds()
{
    State &s = state();
    std::unique_lock<std::mutex> locker(s.lock);
    s.ending = QCoreApplication::instance();
    s.ended = true;
    s.watched = nullptr;
    s.granted.store(nullptr, std::memory_order_release);
    waitForUses(s, locker);
}

} // namespace

void processEnds()
{
    qRemovePostRoutine(applicationEnds);
    State &s = state();
    std::unique_lock<std::mutex> locker(s.lock);
    s.exiting = true;
    s.granted.store(nullptr, std::memory_order_release);
    waitForUses(s, locker);
}

namespace {

bool usableLocked(State &s)
{
    if (s.exiting)
        return false;
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app) // Qt's settings work before the application is made, not after
        return !s.ended;
    if (app == s.ending.data() || QCoreApplication::closingDown())
        return false;
    if (s.watched != app) {
        qAddPostRoutine(applicationEnds);
        s.watched = app;
        s.ended = false;
        s.granted.store(app, std::memory_order_release);
    }
    return true;
}

} // namespace

bool usable()
{
    State &s = state();
    const QCoreApplication *app = QCoreApplication::instance();
    if (app && app == s.granted.load(std::memory_order_acquire))
        return true;
    std::lock_guard<std::mutex> locker(s.lock);
    return usableLocked(s);
}

Use::Use()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    mGranted = usableLocked(s);
    if (mGranted)
        ++s.uses;
}

Use::~Use()
{
    if (!mGranted)
        return;
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    if (--s.uses == 0)
        s.idle.notify_all();
}

} // namespace QraAppLifetime
