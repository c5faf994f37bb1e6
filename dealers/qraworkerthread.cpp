#include "qraworkerthread.h"

#include <QtCore/QAbstractEventDispatcher>

QraWorkerThread::QraWorkerThread(std::function<void()> drain)
    : mDrain(std::move(drain))
{ }

void QraWorkerThread::requestStop()
{
    mStop.store(true, std::memory_order_release);
    // A wake-up before the loop blocks makes its next wait return at once.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(this))
        dispatcher->wakeUp();
}

void QraWorkerThread::run()
{
    QAbstractEventDispatcher *dispatcher = eventDispatcher();
    while (!stopRequested()) {
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        mDrain();
    }
}
