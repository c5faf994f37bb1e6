#include "recordingtransport.h"

#include "exportobj.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QHash>
#include <QtCore/QThread>

#include <mutex>

namespace RecordingTransport {
namespace {

// A pthread mutex rather than QMutex, so that ThreadSanitizer sees the lock
// (it cannot see QMutex's futex path inside the uninstrumented Qt library).
struct State
{
    std::mutex lock;
    quint64 releaseGeneration = 0;
    QList<Call> calls;
    QHash<int, QList<int>> results;
    QHash<int, int> defaults;
    QHash<int, int> blockMs;
    int blocked = 0;
    int nullObjects = 0;
    int created = 0;
    int destroyed = 0;
};

State &state()
{
    static State s;
    return s;
}

int key(Op op)
{
    return int(op);
}

void waitForRelease(quint64 generation, const QDeadlineTimer &deadline)
{
    State &s = state();
    struct Unblock
    {
        ~Unblock()
        {
            std::lock_guard<std::mutex> relock(state().lock);
            --state().blocked;
        }
    } unblock;
    for (;;) {
        {
            std::lock_guard<std::mutex> check(s.lock);
            if (generation != s.releaseGeneration || deadline.hasExpired())
                return;
        }
        QThread::msleep(2);
    }
}

int record(const void *object, Op op, QStringList texts)
{
    State &s = state();
    std::unique_lock<std::mutex> locker(s.lock);
    s.calls.append(Call {op, std::move(texts), QThread::currentThread(), object});

    const int ms = s.blockMs.value(key(op), 0);
    if (ms != 0) {
        // Sleep in short steps with the lock released: a worker terminated
        // here is cancelled inside the sleep and leaves no lock behind.
        ++s.blocked;
        const quint64 generation = s.releaseGeneration;
        const QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                             : QDeadlineTimer(ms));
        locker.unlock();
        waitForRelease(generation, deadline);
        locker.lock();
    }

    QList<int> &queued = s.results[key(op)];
    if (!queued.isEmpty())
        return queued.takeFirst();
    return s.defaults.value(key(op), 0);
}

class RecordingObj final : public ExportObj
{
public:
    int sendUaHit(const char *trackId, const char *productName, const char *productVersion,
                  const char *category, const char *action, const char *label,
                  const char *dimension) override
    {
        return record(this, Op::UaHit,
                      {QString::fromUtf8(trackId), QString::fromUtf8(productName),
                       QString::fromUtf8(productVersion), QString::fromUtf8(category),
                       QString::fromUtf8(action), QString::fromUtf8(label),
                       QString::fromUtf8(dimension)});
    }
    int sendBigData(const char *json) override
    {
        return record(this, Op::BigData, {QString::fromUtf8(json)});
    }
    int sendGa4Hit(const char *query) override
    {
        return record(this, Op::Ga4Hit, {QString::fromUtf8(query)});
    }
    ~RecordingObj() = default;
};

} // namespace

void reset()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.calls.clear();
    s.results.clear();
    s.defaults.clear();
    s.blockMs.clear();
    ++s.releaseGeneration;
    s.nullObjects = 0;
    s.created = 0;
    s.destroyed = 0;
}

QList<Call> calls()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    // A list of its own, never shared with the original that the workers
    // append to: Qt's check whether a list is shared is a relaxed load, which
    // orders nothing between threads.
    QList<Call> copy = s.calls;
    copy.detach();
    return copy;
}

QList<Call> calls(Op op)
{
    // Filtered under the lock: iterating a copy of the list outside it would
    // detach that copy while a worker appends to the shared original.
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    QList<Call> matching;
    for (const Call &call : qAsConst(s.calls)) {
        if (call.op == op)
            matching.append(call);
    }
    return matching;
}

void pushResults(Op op, const QList<int> &results)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.results[key(op)] += results;
}

void setDefaultResult(Op op, int result)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.defaults[key(op)] = result;
}

void setBlocking(Op op, int ms)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.blockMs[key(op)] = ms;
}

void releaseBlocked()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.blockMs.clear();
    ++s.releaseGeneration;
}

int blockedCount()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    return s.blocked;
}

void setNullObjects(int n)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.nullObjects = n;
}

int createCount()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    return s.created;
}

int destroyCount()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    return s.destroyed;
}

} // namespace RecordingTransport

using namespace RecordingTransport;

ExportObj *CreateExportObj()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    ++s.created;
    if (s.nullObjects != 0) {
        if (s.nullObjects > 0)
            --s.nullObjects;
        return nullptr;
    }
    return new RecordingObj;
}

int DestroyExportObj(ExportObj *obj)
{
    if (!obj)
        return 1;
    {
        State &s = state();
        std::lock_guard<std::mutex> locker(s.lock);
        ++s.destroyed;
    }
    delete static_cast<RecordingObj *>(obj);
    return 0;
}
