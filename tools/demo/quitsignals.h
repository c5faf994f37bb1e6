#ifndef QUITSIGNALS_H
#define QUITSIGNALS_H

class QCoreApplication;

// From now on SIGINT (Ctrl+C) and SIGTERM make app's event loop return
// instead of ending the process, so the demo can stop its collector and
// close its store cleanly. False when the handlers could not be installed.
bool quitOnSignals(QCoreApplication *app);

#endif // QUITSIGNALS_H
