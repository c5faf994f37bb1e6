// What every end-to-end test sets up around the module: the transport's
// settings (environment variables read when a transport object is created,
// that is in init()), and the plain records the tests report.
#ifndef E2EENVIRONMENT_H
#define E2EENVIRONMENT_H

#include "qrabag.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace E2e {

// Waits are generous: the suite also runs under sanitizers on a shared machine.
constexpr int WaitMs = 30000;

// Removes every variable that steers the transport, its TLS or a proxy, and
// points the endpoints at a closed port on loopback.
void clearTransportEnvironment();
void setEndpoints(const QByteArray &ua, const QByteArray &ga4, const QByteArray &bigData);
void setTimeouts(int transferMs, int connectMs);

// A record that identifies itself at every sink by its category.
QraBag record(const QString &category);

} // namespace E2e

#endif // E2EENVIRONMENT_H
