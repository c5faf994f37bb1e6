// Comparison of product versions for the launch classification.
#ifndef QRAVERSION_H
#define QRAVERSION_H

#include <QtCore/QString>

// Whether current is a higher version than stored. Versions are read as four
// base-10 parts separated by "."; missing parts, empty ones and ones that are
// not numbers count as 0, and parts after the fourth are ignored.
bool qraIsNewerVersion(const QString &current, const QString &stored);

#endif // QRAVERSION_H
