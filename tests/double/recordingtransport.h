// A transport that records every call instead of sending, for the plug-in's
// tests. It keeps the transport's boundary, so it can stand where the real
// library stands, and it can be told to fail, to block and to give no object.
//
// Like the real library it honours a thread's deadline (a call past it fails
// at once, a blocked call is cut off at it) and consent (off: every call
// fails at once and blocked ones are let go). Like a TLS library it has an
// exit clean-up, registered by its first object: a call that runs into it
// ends the process with status 70 and a message, as a use of freed state would.
#ifndef RECORDINGTRANSPORT_H
#define RECORDINGTRANSPORT_H

#include <QtCore/QList>
#include <QtCore/QStringList>

class QThread;

#define RECORDING_EXPORT __attribute__((visibility("default")))

namespace RecordingTransport {

enum class Op { UaHit, BigData, Ga4Hit };

struct Call
{
    Op op;
    QStringList texts;
    QThread *thread;
    const void *object; // the transport object that was called
    qint64 deadlineMs; // the calling thread's deadline (CLOCK_MONOTONIC ms), 0 for none
    bool cutOff; // made after its object was cut off
};

// What reached the optional entry points, in order. The plain build of the
// double has none of them, as another library behind the boundary may not.
struct ControlCalls
{
    QList<qint64> deadlines;
    QList<int> reportingEnabled;
    QStringList auditLogs;
    QStringList products;
    int cutOffs = 0;
};

// Forgets every call and every instruction (consent included).
RECORDING_EXPORT void reset();
RECORDING_EXPORT QList<Call> calls();
RECORDING_EXPORT QList<Call> calls(Op op);

// Results of the next calls of an operation, in order; afterwards the default.
RECORDING_EXPORT void pushResults(Op op, const QList<int> &results);
RECORDING_EXPORT void setDefaultResult(Op op, int result);

// Calls of op wait until released or until ms have passed (-1: until released).
RECORDING_EXPORT void setBlocking(Op op, int ms);
RECORDING_EXPORT void releaseBlocked();
// Blocked calls go on waiting after their object is cut off, as a library
// without that entry point would.
RECORDING_EXPORT void setIgnoreCutOff(bool ignore);
// A call that meets its thread's deadline spends this long more before it
// answers, as the real library does when it spools what was cut off.
RECORDING_EXPORT void setWorkAfterDeadline(int ms);
// How many calls are waiting right now.
RECORDING_EXPORT int blockedCount();

RECORDING_EXPORT ControlCalls controlCalls();
// Whether this build exports the optional entry points.
RECORDING_EXPORT bool hasEntryPoints();

// The next n calls of CreateExportObj answer null (-1: every call).
RECORDING_EXPORT void setNullObjects(int n);
RECORDING_EXPORT int createCount();
RECORDING_EXPORT int destroyCount();

} // namespace RecordingTransport

#endif // RECORDINGTRANSPORT_H
