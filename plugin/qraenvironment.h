// What the process's environment says about reporting.
#ifndef QRAENVIRONMENT_H
#define QRAENVIRONMENT_H

#include <QtCore/QByteArray>

#include <optional>

// A yes/no switch: 1, true, yes or on; 0, false, no or off; in any letter
// case, spaces around ignored. Anything else (empty too) says nothing.
std::optional<bool> qraSwitchValue(const QByteArray &value);

// The console convention (DO_NOT_TRACK says yes) or our own switch
// (QRA_REPORTING says no).
bool qraEnvironmentForbidsReporting();

#endif // QRAENVIRONMENT_H
