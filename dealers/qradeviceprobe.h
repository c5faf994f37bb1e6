// The Mac's model identifier, read from the I/O registry with ioreg.
#ifndef QRADEVICEPROBE_H
#define QRADEVICEPROBE_H

#include <QtCore/QString>

struct QraDeviceModel
{
    QString model; // e.g. MacBookPro16,1
    QString brand; // the model without its generation number, e.g. MacBookPro
};

// Takes the platform device's "model" property from the output of
// "ioreg -rd1 -c IOPlatformExpertDevice". Output without that property (no
// ioreg, a failing or silent tool) gives "PC" for both.
QraDeviceModel qraParseModel(const QString &ioregOutput);

// Runs ioreg for the platform device, found through the search path, and
// returns what it wrote to its standard output within timeoutMs, decoded as
// UTF-8 up to the first NUL. A tool still running then is killed and reaped.
// A tool that is missing or cannot start gives an empty text.
QString qraRunModelTool(int timeoutMs = 3000);

#endif // QRADEVICEPROBE_H
