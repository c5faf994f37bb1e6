// What the benchmarks do as the host: the product identity they initialise
// the plug-in with and the records they report.
#ifndef BENCHHOST_H
#define BENCHHOST_H

#include "qrabag.h"

class QraPlugin;

namespace BenchHost {

// init with the bench's identity and no pages: a launch that would open one
// opens nothing.
int initPlugin(QraPlugin &plugin);

// Identity empty, so that the defaults are filled in; two labels and a
// dimension. Its texts are literals, as a host's usually are.
QraBag typicalRecord();

// The same shape, but every text made afresh, so that the record owns all of
// them; `n` makes them differ from one record to the next.
QraBag freshRecord(int n);

// The settings key the launch classification reads.
QString versionKey();
// The settings key of the first start's day.
QString dateKey();

} // namespace BenchHost

#endif // BENCHHOST_H
