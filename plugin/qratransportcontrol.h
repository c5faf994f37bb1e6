#ifndef QRATRANSPORTCONTROL_H
#define QRATRANSPORTCONTROL_H

#include <QtCore/QString>

#include <chrono>

class ExportObj;

// The transport library's optional entry points. They are looked up at run
// time in the library that provides CreateExportObj, so that any other
// library behind the boundary still works: without them each call here does
// nothing and answers false.
namespace QraTransportControl {

using Clock = std::chrono::steady_clock;

// No transport call of the calling thread runs past the deadline.
bool setThreadDeadline(Clock::time_point deadline);
void clearThreadDeadline();
// From now on the object's calls make no traffic and keep what they carry
// for later (the transport's spool); a running call is cut off. Any thread.
bool cutOff(ExportObj *object);
// Whether cutOff() does anything.
bool canCutOff();
bool setReportingEnabled(bool enabled);
bool setAuditLog(const QString &path);
// Whose reports the transport objects made from now on carry: consent off
// then removes that product's kept entries only.
bool setProduct(const QString &productName);

// Sets the calling thread's deadline for the guard's lifetime.
class ThreadDeadline
{
public:
    explicit ThreadDeadline(Clock::time_point deadline);
    ~ThreadDeadline();
    ThreadDeadline(const ThreadDeadline &) = delete;
    ThreadDeadline &operator=(const ThreadDeadline &) = delete;

private:
    bool mSet;
};

} // namespace QraTransportControl

#endif // QRATRANSPORTCONTROL_H
