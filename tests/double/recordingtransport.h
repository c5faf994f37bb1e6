// A transport that records every call instead of sending, for the plug-in's
// tests. It keeps the transport's boundary, so it can stand where the real
// library stands, and it can be told to fail, to block and to give no object.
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
};

// Forgets every call and every instruction.
RECORDING_EXPORT void reset();
RECORDING_EXPORT QList<Call> calls();
RECORDING_EXPORT QList<Call> calls(Op op);

// Results of the next calls of an operation, in order; afterwards the default.
RECORDING_EXPORT void pushResults(Op op, const QList<int> &results);
RECORDING_EXPORT void setDefaultResult(Op op, int result);

// Calls of op wait until released or until ms have passed (-1: until released).
RECORDING_EXPORT void setBlocking(Op op, int ms);
RECORDING_EXPORT void releaseBlocked();
// How many calls are waiting right now.
RECORDING_EXPORT int blockedCount();

// The next n calls of CreateExportObj answer null (-1: every call).
RECORDING_EXPORT void setNullObjects(int n);
RECORDING_EXPORT int createCount();
RECORDING_EXPORT int destroyCount();

} // namespace RecordingTransport

#endif // RECORDINGTRANSPORT_H
