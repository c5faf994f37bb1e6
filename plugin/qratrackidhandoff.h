#ifndef QRATRACKIDHANDOFF_H
#define QRATRACKIDHANDOFF_H

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <functional>

// Hands the host's cross-end track id to the big-data dealer. The latest id
// is kept process-wide; while the dealer does not exist yet, a timer polls
// every 100 ms in the owner's thread and delivers the id once it does.
//
// The timer belongs to the plug-in object the id was given to, so the id
// reaches that object's dealer whichever object of the process it is, and
// nothing of the poll outlives the object (no static QObject at exit or at
// unload).
class QraTrackIdHandoff
{
public:
    using DealerLookup = std::function<QObject *()>;

    explicit QraTrackIdHandoff(DealerLookup dealer);

    void setTrackId(const QString &id);
    bool isPolling() const { return mPoll.isActive(); }

    // The latest id given to any plug-in object of the process; empty when none.
    static QString latestTrackId();

private:
    void poll();
    static void deliver(QObject *dealer);

    DealerLookup mDealer;
    QTimer mPoll;
};

#endif // QRATRACKIDHANDOFF_H
