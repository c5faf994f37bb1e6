/*
 * Reads the kernel's clocks and the text files under /proc/self. Two private helpers do the shared
 * work: one turns a timespec into a single count, the other finds a status line by name. Nothing
 * is cached, so each call asks the kernel again.
 */
#include "measure.h"

#include <QtCore/QFile>

#include <algorithm>
#include <ctime>

#include <unistd.h>

namespace Measure {

namespace {

qint64 clockNs(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 statusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a name from matching a longer one that begins with it.
    const QByteArray prefix = QByteArray(name) + ':';
    // A blank line would still carry its newline, so an empty read means the end or an error.
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (!line.startsWith(prefix))
            continue;
        // "VmRSS:	   12345 kB"
        const QByteArray number = line.mid(prefix.size()).simplified().split(' ').value(0);
        bool ok = false;
        const qint64 kib = number.toLongLong(&ok);
        // The kernel's kB is 1024 bytes: 12345 kB gives 12641280.
        return ok ? kib * 1024 : -1;
    }
    return -1;
}

} // namespace

qint64 threadCpuNs()
{
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

qint64 taskCpuNs(qint64 tid)
{
    // "<ns on the CPU> <ns waiting> <slices>"
    QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (!schedstat.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 ns = schedstat.readLine().split(' ').value(0).toLongLong(&ok);
    return ok ? ns : -1;
}

qint64 currentTid()
{
    return qint64(gettid());
}

qint64 wallNs()
{
    return clockNs(CLOCK_MONOTONIC);
}

// Sorts its own copy. Four values 9, 1, 5, 3 give (3 + 5) / 2 = 4; none give 0.
double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int mid = values.size() / 2;
    return values.size() % 2 ? values.at(mid) : (values.at(mid - 1) + values.at(mid)) / 2;
}

qint64 residentBytes()
{
    return statusField("VmRSS");
}

qint64 peakResidentBytes()
{
    return statusField("VmHWM");
}

bool resetPeakResident()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace Measure
