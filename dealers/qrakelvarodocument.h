#ifndef QRAKELVARODOCUMENT_H
#define QRAKELVARODOCUMENT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

struct QraBag;

// What the big-data document carries besides the record.
struct QraKelvaroContext
{
    bool isNew = true;
    QString brand;
    QString model;
    QString trackId;
    int entry = 0;
    bool withEntry = false; // no report of the run has gone through yet
};

// The document as compact JSON in UTF-8, keys sorted within each object:
// byte for byte what QJsonDocument::toJson(Compact) writes for it, lone
// surrogates as \uXXXX escapes included.
QByteArray qraKelvaroDocument(const QraKelvaroContext &context, const QraBag &record);

// "icon", "install" or "update"; empty for anything else.
QString qraEntryName(int entry);

#endif // QRAKELVARODOCUMENT_H
