// What a host controls from outside the boundary: the calling thread's
// deadline, the process's consent and the product it reports for.
#ifndef BREVANT_THREADCONTROL_H
#define BREVANT_THREADCONTROL_H

#include <cstdint>
#include <string_view>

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

// The product named last (empty: none named), as productHash: objects made
// from then on spool under it, and consent off removes its entries.
void setProduct(std::string_view product);
uint32_t currentProduct();

} // namespace brevant

#endif // BREVANT_THREADCONTROL_H
