// The floor of an asynchronous hand-over: an object on a worker thread whose
// invokable method takes the record and does nothing else with it.
#ifndef FLOORRECEIVER_H
#define FLOORRECEIVER_H

#include "qrabag.h"

#include <QtCore/QObject>
#include <QtCore/QSemaphore>

#include <atomic>

class FloorReceiver : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void setData(QraBag data);

    // Keeps the receiver's thread busy until release(), as a dealer's is
    // while it sends: calls queued meanwhile find it awake.
    Q_INVOKABLE void hold();
    void release() { mRelease.release(); }
    bool isHeld() const { return mHeld.load(std::memory_order_acquire); }

    int received() const { return mReceived.load(std::memory_order_acquire); }

private:
    QraBag mData;
    std::atomic<int> mReceived {0};
    std::atomic<bool> mHeld {false};
    QSemaphore mRelease;
};

#endif // FLOORRECEIVER_H
