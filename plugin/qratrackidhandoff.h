#ifndef QRATRACKIDHANDOFF_H
#define QRATRACKIDHANDOFF_H

#include <QtCore/QString>

#include <functional>
#include <memory>

// Hands the host's cross-end track id to the big-data dealer. The latest id
// is kept process-wide. An id given before init is taken by init itself,
// before the dealer's first record; for one that init did not take (given
// from another thread while init ran), a timer polls every 100 ms and
// delivers the id once the dealer exists.
//
// The timer is made in the thread that first gives an id, and runs in that
// thread's event loop: that is the host's thread, whichever thread made the
// plug-in object. It belongs to the plug-in object the id was given to, so
// the id reaches that object's dealer, and nothing of the poll outlives the
// object (no static QObject at exit or at unload).
class QraTrackIdHandoff
{
public:
    // Hands the id to the dealer and says whether there was one. Called in
    // the poll's thread, never after shutDown().
    using Deliver = std::function<bool(const QString &id)>;

    explicit QraTrackIdHandoff(Deliver deliver);
    ~QraTrackIdHandoff();
    QraTrackIdHandoff(const QraTrackIdHandoff &) = delete;
    QraTrackIdHandoff &operator=(const QraTrackIdHandoff &) = delete;

    void setTrackId(const QString &id);
    // For a dealer made now: the latest id, when this object was given one;
    // the poll has nothing left to deliver then. Called with the owner's
    // state locked, so it never delivers itself.
    bool takeTrackId(QString *id);
    // Nothing is delivered afterwards; the owner calls it before it goes.
    // Once Qt's timers are going (the application or the process ending) the
    // poll's timer is left alone.
    void shutDown();

    // The latest id given to any plug-in object of the process; empty when none.
    static QString latestTrackId();

private:
    struct Poll;
    std::shared_ptr<Poll> mPoll;
};

#endif // QRATRACKIDHANDOFF_H
