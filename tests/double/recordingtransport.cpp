#include "recordingtransport.h"

#include "exportobj.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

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
    bool reportingOff = false;
    QSet<const void *> cutOff;
    bool ignoreCutOff = false;
    int workAfterDeadlineMs = 0;
    ControlCalls control;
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

thread_local qint64 tDeadlineMs = 0;
std::atomic<bool> sCleanedUp {false};

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool pastDeadline()
{
    return tDeadlineMs != 0 && monotonicMs() >= tDeadlineMs;
}

std::atomic<int> sInFlight {0};

void cleanUpAtExit()
{
    sCleanedUp.store(true);
    // A call under way meets the freed state when it goes on; give it the
    // time to, as a real exit would while its other clean-up runs.
    for (int i = 0; i < 100 && sInFlight.load() > 0; ++i)
        ::usleep(2000);
}

// What a TLS library's freed state would do to a call that meets it.
void checkNotCleanedUp()
{
    if (!sCleanedUp.load())
        return;
    static const char message[] = "recording transport: called after its exit clean-up\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(70);
}

void waitForRelease(const void *object, quint64 generation, const QDeadlineTimer &deadline)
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
            if (generation != s.releaseGeneration || deadline.hasExpired() || s.reportingOff
                || pastDeadline() || (s.cutOff.contains(object) && !s.ignoreCutOff))
                return;
        }
        QThread::msleep(2);
    }
}

// The spooling of a call cut off by its deadline, outside the lock.
int cutByDeadline(std::unique_lock<std::mutex> &locker)
{
    const int ms = state().workAfterDeadlineMs;
    locker.unlock();
    if (ms > 0)
        QThread::msleep(ulong(ms));
    return -1;
}

int record(const void *object, Op op, QStringList texts)
{
    ++sInFlight;
    struct Leave
    {
        ~Leave() { --sInFlight; }
    } leave;
    checkNotCleanedUp();
    State &s = state();
    std::unique_lock<std::mutex> locker(s.lock);
    s.calls.append(Call {op, std::move(texts), QThread::currentThread(), object, tDeadlineMs,
                         s.cutOff.contains(object)});
    // As the real library: no traffic past the deadline, once cut off or
    // without consent.
    if (s.reportingOff || s.cutOff.contains(object))
        return -1;
    if (pastDeadline())
        return cutByDeadline(locker);

    const int ms = s.blockMs.value(key(op), 0);
    if (ms != 0) {
        // Sleep in short steps with the lock released: a worker terminated
        // here is cancelled inside the sleep and leaves no lock behind.
        ++s.blocked;
        const quint64 generation = s.releaseGeneration;
        const QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                             : QDeadlineTimer(ms));
        locker.unlock();
        waitForRelease(object, generation, deadline);
        checkNotCleanedUp();
        locker.lock();
        if (s.reportingOff || s.cutOff.contains(object))
            return -1;
        if (pastDeadline())
            return cutByDeadline(locker);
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
    s.reportingOff = false;
    s.cutOff.clear();
    s.ignoreCutOff = false;
    s.workAfterDeadlineMs = 0;
    s.control = ControlCalls();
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

void setIgnoreCutOff(bool ignore)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.ignoreCutOff = ignore;
}

void setWorkAfterDeadline(int ms)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.workAfterDeadlineMs = ms;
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

ControlCalls controlCalls()
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    ControlCalls copy = s.control;
    copy.deadlines.detach();
    copy.reportingEnabled.detach();
    copy.auditLogs.detach();
    copy.products.detach();
    return copy;
}

bool hasEntryPoints()
{
#ifdef RECORDING_NO_CONTROL
    return false;
#else
    return true;
#endif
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
    // Registered by the first object, as curl registers its TLS library's.
    static std::once_flag sCleanUp;
    std::call_once(sCleanUp, [] { std::atexit(cleanUpAtExit); });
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
        // A later object may get the same address.
        s.cutOff.remove(obj);
    }
    delete static_cast<RecordingObj *>(obj);
    return 0;
}

#ifndef RECORDING_NO_CONTROL
extern "C" {
BREVANT_EXPORT void BrevantSetThreadDeadline(long long monotonicMs)
{
    tDeadlineMs = monotonicMs;
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.control.deadlines.append(monotonicMs);
}

BREVANT_EXPORT void BrevantCutOff(ExportObj *obj)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.cutOff.insert(obj);
    ++s.control.cutOffs;
}

BREVANT_EXPORT void BrevantSetReportingEnabled(int enabled)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.reportingOff = enabled == 0;
    s.control.reportingEnabled.append(enabled);
}

BREVANT_EXPORT void BrevantSetAuditLog(const char *path)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.control.auditLogs.append(path ? QString::fromUtf8(path) : QString());
}

BREVANT_EXPORT void BrevantSetProduct(const char *product)
{
    State &s = state();
    std::lock_guard<std::mutex> locker(s.lock);
    s.control.products.append(product ? QString::fromUtf8(product) : QString());
}
}
#endif
