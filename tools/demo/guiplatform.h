#ifndef GUIPLATFORM_H
#define GUIPLATFORM_H

#include <QtCore/QString>

// Whether a QGuiApplication can start in this process. Qt ends the process
// (abort) when no platform plug-in can be initialised, e.g. without a
// display, so the start is tried in a child process first. Call it before
// any thread or Qt object exists. On false, *reason says why, readably.
bool guiPlatformUsable(int argc, char **argv, QString *reason);

#endif // GUIPLATFORM_H
