/*
 * Builds the records that get reported, from a host's record, the plug-in's identity or a
 * key-value map. The functions share no state and work on their arguments alone. A host's record
 * passes through qraFillRecord(), which touches only empty fields, while core-function marks and
 * map-described records start from a blank QraBag and so carry nothing that isn't set here.
 */
#include "qrareports.h"

namespace {
// Null and "" both count as empty, so a host cannot blank a field on purpose.
void fillIfEmpty(QString &field, const QString &fallback)
{
    if (field.isEmpty())
        field = fallback;
}
} // namespace

QraBag qraFilledRecord(const QraBag &record, const QraIdentity &identity)
{
    QraBag filled = record;
    qraFillRecord(filled, identity);
    return filled;
}

void qraFillRecord(QraBag &filled, const QraIdentity &identity)
{
    fillIfEmpty(filled.gaTrackId, identity.gaTrackId);
    fillIfEmpty(filled.ga4TrackId, identity.ga4TrackId);
    fillIfEmpty(filled.productName, identity.productName);
    fillIfEmpty(filled.productVersion, identity.productVersion);
    // An event type the host set stays, even beside a core-function name.
    if (filled.eventType.isEmpty()) {
        filled.eventType = filled.coreFuncName.isEmpty() ? QStringLiteral("event")
                                                         : QStringLiteral("CoreFuncEvent");
    }
}

QraBag qraCoreFuncRecord(const QraBag &hostRecord, bool start, const QraIdentity &identity)
{
    QraBag record;
    record.gaTrackId = identity.gaTrackId;
    record.ga4TrackId = identity.ga4TrackId;
    record.productName = identity.productName;
    record.productVersion = identity.productVersion;
    // The dashboard's corefuncs query matches this text and the two action texts below literally,
    // so they must change together.
    record.eventType = QStringLiteral("CoreFuncEvent");
    record.coreFuncName = hostRecord.coreFuncName;
    record.pid = hostRecord.pid;
    record.account = hostRecord.account;
    record.isLogin = hostRecord.isLogin;
    record.isVip = hostRecord.isVip;
    record.category = QStringLiteral("BigdataBasic");
    record.action = start ? QStringLiteral("CoreFuncStart") : QStringLiteral("CoreFuncEnd");
    return record;
}

QraTrackIds qraSplitTrackIds(const QString &tid, bool sendGa3)
{
    const QLatin1String separator("*Morvik*");
    QraTrackIds ids;
    const int first = tid.indexOf(separator, 0, Qt::CaseSensitive);
    // The second search starts behind the first separator. For "A1*Morvik*G2", first is 2 and the
    // separator 8 long, so the ids are "A1" and mid(10), "G2".
    const bool twoParts
        = first >= 0 && tid.indexOf(separator, first + separator.size(), Qt::CaseSensitive) < 0;
    if (!twoParts) {
        ids.ga4TrackId = tid;
        return ids;
    }
    if (sendGa3)
        ids.gaTrackId = tid.left(first);
    ids.ga4TrackId = tid.mid(first + separator.size());
    return ids;
}

QraSpecialReport qraSpecialReport(const QVariantMap &map)
{
    // A missing key gives an empty string.
    const auto text = [&map](const char *key) { return map.value(QLatin1String(key)).toString(); };

    QraSpecialReport report;
    QraBag &record = report.record;
    const QString tid = text("tid");
    const QraTrackIds ids = qraSplitTrackIds(tid, map.value(QStringLiteral("sendGa3")).toBool());
    record.gaTrackId = ids.gaTrackId;
    record.ga4TrackId = ids.ga4TrackId;
    record.productName = text("name");
    record.productVersion = text("version");
    record.pid = text("pid");
    record.category = text("category");
    record.action = text("action");
    // The list has one entry even without a label, then an empty one.
    record.labels = QStringList {text("label")};
    record.dimension = text("dimension");
    record.account = text("account");
    report.sendIt = map.value(QStringLiteral("sendIt")).toBool();
    return report;
}
