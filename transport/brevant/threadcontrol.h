// What a host controls from outside the boundary: the calling thread's
// deadline and the process's consent.
#ifndef BREVANT_THREADCONTROL_H
#define BREVANT_THREADCONTROL_H

#include <cstdint>

namespace brevant {

// Milliseconds of CLOCK_MONOTONIC, the clock of the thread deadline.
int64_t monotonicMs();
// Milliseconds since the epoch.
int64_t wallClockMs();

// 0: none.
void setThreadDeadline(int64_t monotonicDeadlineMs);
int64_t threadDeadline();

bool reportingEnabled();
// Only the flag; the replay and the spool follow through Replayer.
void setReportingFlag(bool enabled);

} // namespace brevant

#endif // BREVANT_THREADCONTROL_H
