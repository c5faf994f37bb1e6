// Optional entry points of our transport library, beside the boundary of
// exportobj.h. A host looks them up at run time (dlsym on the library that
// provides CreateExportObj), so that any other library behind the boundary
// still works without them.
#ifndef EXPORTCONTROL_H
#define EXPORTCONTROL_H

#ifndef BREVANT_EXPORT
#if defined(_WIN32)
#define BREVANT_EXPORT __declspec(dllexport)
#else
#define BREVANT_EXPORT __attribute__((visibility("default")))
#endif
#endif

class ExportObj;

extern "C" {
// Deadline of the calling thread's transport calls, in milliseconds of
// CLOCK_MONOTONIC (the same clock as std::chrono::steady_clock on Linux); 0 clears it.
// No call of that thread runs past it: a call that starts after it makes no traffic,
// a running call is cut off at it; a cut-off big-data document or GA4 hit is spooled.
BREVANT_EXPORT void BrevantSetThreadDeadline(long long monotonicMs);
// From now on no call of the object makes traffic: a running call is cut off within a
// second and later ones fail at once, kept in the spool as if a deadline had passed. For
// the owner's shut-down; any thread, while the object lives.
BREVANT_EXPORT void BrevantCutOff(ExportObj *obj);
// Process-wide consent. 0: every call fails at once without traffic, nothing is spooled,
// the replay stops and the spool loses the entries of the product named last (see
// BrevantSetProduct), those of earlier runs too, but never another product's nor one
// that another running process is sending. Non-zero: normal again.
BREVANT_EXPORT void BrevantSetReportingEnabled(int enabled);
// The product (UTF-8) that the objects made from then on report for; their spool entries
// are that product's. Until first called, and for null or "", no product is named, which
// counts as a product of its own.
BREVANT_EXPORT void BrevantSetProduct(const char *product);
// The audit log file for the process; null or "" turns it off. Until first called,
// BREVANT_AUDIT_FILE (read once) is the setting.
BREVANT_EXPORT void BrevantSetAuditLog(const char *path);
}

// The same, as pointer types for dlsym.
using BrevantSetThreadDeadlineFn = void (*)(long long);
using BrevantCutOffFn = void (*)(ExportObj *);
using BrevantSetReportingEnabledFn = void (*)(int);
using BrevantSetAuditLogFn = void (*)(const char *);
using BrevantSetProductFn = void (*)(const char *);

#endif // EXPORTCONTROL_H
