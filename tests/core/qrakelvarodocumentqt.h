#ifndef QRAKELVARODOCUMENTQT_H
#define QRAKELVARODOCUMENTQT_H

#include "qrakelvarodocument.h"

// The same document through Qt's JSON classes and writer. Not linked into the
// plug-in: the tests and the fuzz target hold qraKelvaroDocument to it, byte
// for byte.
QByteArray qraKelvaroDocumentQt(const QraKelvaroContext &context, const QraBag &record);

#endif // QRAKELVARODOCUMENTQT_H
