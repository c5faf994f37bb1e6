// The plug-in's second interface: delivery and the user's say. A host that
// does not use it is unaffected.
//
//   auto *control = qobject_cast<QraControlInterface *>(loader.instance());
//
// Call it from the thread that calls QraInterface, like the other operations.
#ifndef QRACONTROL_H
#define QRACONTROL_H

#include <QtCore/QObject>
#include <QtCore/QString>

class QraControlInterface
{
public:
    virtual ~QraControlInterface() { }

    // The order of these six operations is binary interface: never change it.

    // Waits until every record handed over before the call has been sent or
    // given up on (its attempts used up, or kept by the transport for later),
    // at most timeoutMs. True when all were done in time. Needs no event
    // loop: call it from aboutToQuit or after the loop has ended, before
    // deleting the instance. Records reported after the call are not waited for.
    virtual bool flush(int timeoutMs) = 0;
    // Records the workers still hold, queued or in hand; a record counts once
    // for each of the two sinks that holds it.
    virtual int pendingReports() const = 0;
    // The user's consent, kept in the settings store and read by init(). While
    // it is off nothing leaves the machine: reports are dropped, what the
    // workers hold is dropped, and the transport forgets what it kept of this
    // product for later. DO_NOT_TRACK=1 (true, yes, on) or QRA_REPORTING=off
    // (0, false, no), in any letter case, turns it off for the process
    // whatever is stored; reportingEnabled() then says false.
    virtual void setReportingEnabled(bool enabled) = 0;
    virtual bool reportingEnabled() const = 0;
    // One line per request attempt, for a "What is sent" view; empty turns it
    // off (the default). Until it is set, auditLog() says BREVANT_AUDIT_FILE,
    // which the transport then uses.
    virtual void setAuditLog(const QString &path) = 0;
    virtual QString auditLog() const = 0;
};

// Version 1.1: why reporting is off. A host built against 1.0 casts to
// QraControlInterface and never sees it; one built against 1.1 casts to
// either.
//
//   auto *control = qobject_cast<QraControlInterface11 *>(loader.instance());
class QraControlInterface11 : public QraControlInterface
{
public:
    enum ReportingState {
        ReportingOn = 0,
        // setReportingEnabled(false), now or in an earlier run.
        ReportingOffByUser = 1,
        // DO_NOT_TRACK or QRA_REPORTING in the process's environment, read by
        // init(); it wins over the user's choice, which stays stored.
        ReportingOffByEnvironment = 2,
    };

    // Appended after the six operations of 1.0, whose order is unchanged.
    virtual ReportingState reportingState() const = 0;
};

#define QraControlInterface_iid "Plugin.PublicLibrary.Module.Qra.Control/1.0"
#define QraControlInterface11_iid "Plugin.PublicLibrary.Module.Qra.Control/1.1"
Q_DECLARE_INTERFACE(QraControlInterface, QraControlInterface_iid)
Q_DECLARE_INTERFACE(QraControlInterface11, QraControlInterface11_iid)

#endif // QRACONTROL_H
