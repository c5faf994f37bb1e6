// Clocks, the median and the process's resident memory, as the figures read
// them. Linux only: the figures are taken on the build machine.
#ifndef MEASURE_H
#define MEASURE_H

#include <QtCore/QString>
#include <QtCore/QVector>

#include <stdexcept>

namespace Measure {

// What a figure throws when it cannot be taken (a collector that does not
// start, requests that never arrive); the table then shows it as missing.
class Failure : public std::runtime_error
{
public:
    explicit Failure(const QString &why)
        : std::runtime_error(why.toStdString())
    { }
};

// CPU time of the calling thread alone, in nanoseconds.
qint64 threadCpuNs();
// CPU time of one thread of this process (a Linux thread id), in
// nanoseconds, from the scheduler's own count; -1 when unreadable.
qint64 taskCpuNs(qint64 tid);
// The Linux thread id of the calling thread.
qint64 currentTid();
// Monotonic wall time, in nanoseconds.
qint64 wallNs();

double median(QVector<double> values);

// From /proc/self/status, in bytes; -1 when unreadable.
qint64 residentBytes();
qint64 peakResidentBytes();
// Starts the peak over from the current resident size (clear_refs "5").
bool resetPeakResident();

} // namespace Measure

#endif // MEASURE_H
