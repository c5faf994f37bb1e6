// The event record a host hands to the plug-in, passed by value.
// The order and the types of the fields are part of the plug-in's binary
// interface: never reorder, insert or retype a field.
#ifndef QRABAG_H
#define QRABAG_H

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QStringList>

struct QraBag
{
    QString gaTrackId;
    QString ga4TrackId;
    QString productName;
    QString productVersion;
    QString eventType;
    QString pid;
    QString account;
    bool isLogin = false;
    bool isVip = false;
    QString category;
    QString action;
    QStringList labels;
    QString dimension;
    QString keyPoint;
    int funcStep = 0;
    QString coreFuncName;
};

Q_DECLARE_METATYPE(QraBag)

#endif // QRABAG_H
