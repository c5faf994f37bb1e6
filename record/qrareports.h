#ifndef QRAREPORTS_H
#define QRAREPORTS_H

#include "qrabag.h"

#include <QtCore/QVariantMap>

// The plug-in's product identity, the defaults of every reported record.
struct QraIdentity
{
    QString gaTrackId;
    QString ga4TrackId;
    QString productName = QStringLiteral("QraPlugin");
    QString productVersion = QStringLiteral("1.0.0");
};

// A host's record with its empty identity fields and event type filled in.
QraBag qraFilledRecord(const QraBag &record, const QraIdentity &identity);
// The same, in place.
void qraFillRecord(QraBag &record, const QraIdentity &identity);

// The record that marks the start or the end of a core function. Only the
// core-function name, pid, account and the two flags come from the host.
QraBag qraCoreFuncRecord(const QraBag &hostRecord, bool start, const QraIdentity &identity);

struct QraTrackIds
{
    QString gaTrackId;
    QString ga4TrackId;
};

// Splits "UA*Morvik*G4" into its two ids; sendGa3 says whether the UA id is
// used. Anything but exactly two parts is a GA4 id alone, sendGa3 unheeded.
QraTrackIds qraSplitTrackIds(const QString &tid, bool sendGa3);

struct QraSpecialReport
{
    QraBag record;
    bool sendIt = false; // the big-data service gets the record too
};

// The record a key-value map describes; no defaults are filled in.
QraSpecialReport qraSpecialReport(const QVariantMap &map);

#endif // QRAREPORTS_H
