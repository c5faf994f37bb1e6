#include "qratrackidhandoff.h"

#include <mutex>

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
} // namespace

QraTrackIdHandoff::QraTrackIdHandoff(DealerLookup dealer)
    : mDealer(std::move(dealer))
{
    mPoll.setInterval(100);
    QObject::connect(&mPoll, &QTimer::timeout, [this] { poll(); });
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
    if (QObject *dealer = mDealer()) {
        // A poll still running from an earlier call delivers once more.
        deliver(dealer);
        return;
    }
    mPoll.start(); // restarts the interval when already running
}

void QraTrackIdHandoff::poll()
{
    QObject *dealer = mDealer();
    if (!dealer)
        return;
    mPoll.stop();
    deliver(dealer);
}

void QraTrackIdHandoff::deliver(QObject *dealer)
{
    // Queued into the dealer's thread, behind the records handed over before.
    QMetaObject::invokeMethod(dealer, "setTrackId", Qt::AutoConnection,
                              Q_ARG(QString, latestTrackId()));
}
