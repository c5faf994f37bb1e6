// A record from the fuzz bytes: the flags byte gives isLogin and isVip; the
// fields give the record's twelve single texts in the record's order, then
// funcStep as a decimal, and every field after that is a label.
#ifndef QRAFUZZBAG_P_H
#define QRAFUZZBAG_P_H

#include "qrabag.h"
#include "qrafuzzinput_p.h"

inline QraBag qraFuzzBag(QraFuzzInput &input, uint8_t flags)
{
    QraBag bag;
    bag.isLogin = flags & 0x01;
    bag.isVip = flags & 0x02;
    for (QString *field : {&bag.gaTrackId, &bag.ga4TrackId, &bag.productName, &bag.productVersion,
                           &bag.eventType, &bag.pid, &bag.account, &bag.category, &bag.action,
                           &bag.dimension, &bag.keyPoint, &bag.coreFuncName}) {
        *field = input.text();
    }
    bag.funcStep = input.text().toInt();
    bag.labels = input.remainingTexts();
    return bag;
}

#endif // QRAFUZZBAG_P_H
