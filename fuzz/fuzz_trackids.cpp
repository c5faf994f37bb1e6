// The "tid" split and the record of a special report. The flags byte picks
// sendGa3 and sendIt and the types the map's values are given; the fields
// are tid, name, version, pid, category, action, label, dimension, account.
#include "qrafuzz.h"
#include "qrafuzzinput_p.h"
#include "qrareports.h"

#include <QtCore/QVariant>

namespace {
const QLatin1String separator("*Morvik*");

// The host's map may hold anything; Qt's conversions decide what is read.
QVariant asVariant(const QString &text, unsigned kind)
{
    switch (kind % 4) {
    case 0:
        return text;
    case 1:
        return text.toUtf8();
    case 2:
        return text.toLongLong();
    default:
        return text.toDouble();
    }
}
} // namespace

int qraFuzzTrackIds(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const uint8_t flags = input.flags();
    const bool sendGa3 = flags & 0x01;
    const QString tid = input.text();

    const QraTrackIds ids = qraSplitTrackIds(tid, sendGa3);
    const int first = tid.indexOf(separator);
    // True for exactly one separator. The second search starts after the whole first match, so
    // overlapping matches count once: in "*Morvik*Morvik*" it resumes at 8 and finds none.
    const bool twoParts = first >= 0 && tid.indexOf(separator, first + separator.size()) < 0;
    if (twoParts) {
        QRA_FUZZ_CHECK(tid.endsWith(QString(separator + ids.ga4TrackId)));
        QRA_FUZZ_CHECK(!ids.ga4TrackId.contains(separator));
        if (sendGa3)
            QRA_FUZZ_CHECK(QString(ids.gaTrackId + separator + ids.ga4TrackId) == tid);
        else
            QRA_FUZZ_CHECK(ids.gaTrackId.isEmpty());
    } else {
        // With no separator, or two and more, the text is not split and sendGa3 has no effect.
        QRA_FUZZ_CHECK(ids.ga4TrackId == tid);
        QRA_FUZZ_CHECK(ids.gaTrackId.isEmpty());
    }

    static const char *const keys[]
        = {"name", "version", "pid", "category", "action", "label", "dimension", "account"};
    QVariantMap map;
    // Bits 4-5 choose the type of tid, bits 6-7 that of sendIt: flags 0x94 gives 9 % 4 = 1, UTF-8
    // bytes, and 2, a long long.
    map.insert(QStringLiteral("tid"), asVariant(tid, flags >> 4));
    if (flags & 0x02)
        map.insert(QStringLiteral("sendGa3"), sendGa3);
    if (flags & 0x04)
        map.insert(QStringLiteral("sendIt"), asVariant(input.text(), flags >> 6));
    unsigned kind = flags;
    for (const char *key : keys) {
        // Short inputs leave the later keys out of the map, so absent values are covered too.
        if (input.atEnd())
            break;
        map.insert(QLatin1String(key), asVariant(input.text(), kind++));
    }

    const QraSpecialReport report = qraSpecialReport(map);
    // Expected ids come from the map, not from tid, because the conversion can change the text:
    // "12abc" stored as a long long reads back as "0".
    const QraTrackIds expected = qraSplitTrackIds(map.value(QStringLiteral("tid")).toString(),
                                                  map.value(QStringLiteral("sendGa3")).toBool());
    QRA_FUZZ_CHECK(report.record.gaTrackId == expected.gaTrackId);
    QRA_FUZZ_CHECK(report.record.ga4TrackId == expected.ga4TrackId);
    // One label is required even without a "label" key; it is then empty. The size is checked
    // before first(), which needs a non-empty list.
    QRA_FUZZ_CHECK(report.record.labels.size() == 1);
    QRA_FUZZ_CHECK(report.record.labels.first() == map.value(QStringLiteral("label")).toString());
    QRA_FUZZ_CHECK(report.sendIt == map.value(QStringLiteral("sendIt")).toBool());
    QRA_FUZZ_CHECK(report.record.eventType.isEmpty());
    return 0;
}
