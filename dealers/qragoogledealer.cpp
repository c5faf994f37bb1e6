#include "qragoogledealer.h"

#include "exportobj.h"
#include "qragooglepayload.h"
#include "qraworkerthread.h"

QraGoogleDealer::QraGoogleDealer(QObject *parent)
    : Qradealer(parent)
{ }

void QraGoogleDealer::send(bool sync)
{
    // Not a copy: the channel's record stays as it is until this send
    // returns, and each copy counts every string of it up and down again,
    // strings the host's thread shares.
    const QraBag &record = channelData(sync);
    ExportObj *transport = transportForSend(sync);
    if (!transport)
        return;

    int outcome = 0;
    if (!record.gaTrackId.isEmpty()) {
        const QByteArray trackId = record.gaTrackId.toUtf8();
        const QByteArray name = record.productName.toUtf8();
        const QByteArray version = record.productVersion.toUtf8();
        const QByteArray category = record.category.toUtf8();
        const QByteArray action = record.action.toUtf8();
        const QByteArray label = qraJoinLabels(record.labels).toUtf8();
        const QByteArray dimension = record.dimension.toUtf8();
        const QraWorkerThread::Cancellable cancellable;
        outcome = transport->sendUaHit(trackId.constData(), name.constData(), version.constData(),
                                       category.constData(), action.constData(), label.constData(),
                                       dimension.constData());
    }
    // Consent may have been withdrawn during the UA hit.
    if (!record.ga4TrackId.isEmpty() && isReportingEnabled()) {
        const QByteArray query = qraGa4QueryUtf8(record);
        const QraWorkerThread::Cancellable cancellable;
        outcome = transport->sendGa4Hit(query.constData());
    }

    if (outcome == 0)
        retryCount(sync) = 0;
}
