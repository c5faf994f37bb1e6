#include "floorreceiver.h"

void FloorReceiver::setData(QraBag data)
{
    mData = std::move(data);
    mReceived.fetch_add(1, std::memory_order_release);
}

void FloorReceiver::hold()
{
    mHeld.store(true, std::memory_order_release);
    // Bounded, so that a bench that failed half-way still ends.
    mRelease.tryAcquire(1, 60000);
    mHeld.store(false, std::memory_order_release);
}
