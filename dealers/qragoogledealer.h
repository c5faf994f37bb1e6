#ifndef QRAGOOGLEDEALER_H
#define QRAGOOGLEDEALER_H

#include "qradealer.h"

// Sends each record as a Universal Analytics event hit and a GA4 query, one
// attempt per record.
class QraGoogleDealer : public Qradealer
{
    Q_OBJECT
public:
    explicit QraGoogleDealer(QObject *parent = nullptr);

protected:
    void send(bool sync) override;
};

#endif // QRAGOOGLEDEALER_H
