// The Google Analytics texts of a record: the UA label, the GA4 label
// fragment and the whole GA4 query. The query is exactly its pieces side by
// side, each value percent-encoded and never scanned again, and a query
// parser gets back every value as the host gave it under its own name,
// whatever "%1", "&", "=" or "%41" the values hold.
#include "qrafuzz.h"
#include "qrafuzzbag_p.h"
#include "qragooglepayload.h"

#include <QtCore/QUrl>

namespace {
QString encoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A receiver's reading of the query: pairs split at '&' and the first '=',
// each side's bytes percent-decoded and read as UTF-8. QUrlQuery is no oracle
// here: its full decoding turns a noncharacter such as U+7FFFF into
// replacement characters, which a server does not.
QList<QPair<QString, QString>> parsed(const QString &query)
{
    const auto decoded = [](const QString &part) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(part.toLatin1()));
    };
    QList<QPair<QString, QString>> items;
    for (const QString &pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int eq = pair.indexOf(QLatin1Char('='));
        items.append({decoded(pair.left(eq)), eq < 0 ? QString() : decoded(pair.mid(eq + 1))});
    }
    return items;
}
} // namespace

int qraFuzzGa4Query(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const QraBag bag = qraFuzzBag(input, input.flags());

    const QString joined = qraJoinLabels(bag.labels);
    if (!bag.labels.contains(QString()))
        QRA_FUZZ_CHECK(joined == bag.labels.join(QLatin1Char('_')));

    const QString fragment = qraGa4LabelFragment(bag.labels);
    QString expectedFragment;
    QList<QPair<QString, QString>> expectedItems {
        {QStringLiteral("tid"), bag.ga4TrackId},
        {QStringLiteral("ep.zu_productname"), bag.productName},
        {QStringLiteral("ep.zu_productversion"), bag.productVersion},
        {QStringLiteral("ep.zu_category"), bag.category},
        {QStringLiteral("ep.zu_action"), bag.action}};
    for (int i = 0; i < bag.labels.size(); ++i) {
        const QString name = QLatin1String("ep.zu_label") + QString::number(i + 1);
        expectedFragment += QLatin1Char('&') + name + QLatin1Char('=') + encoded(bag.labels.at(i));
        expectedItems.append({name, bag.labels.at(i)});
    }
    QRA_FUZZ_CHECK(fragment == expectedFragment);
    expectedItems.append({QStringLiteral("en"), bag.category});

    QString dimension = bag.dimension;
    dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"));
    QString expected = QLatin1String("&tid=") + encoded(bag.ga4TrackId)
        + QLatin1String("&ep.zu_productname=") + encoded(bag.productName)
        + QLatin1String("&ep.zu_productversion=") + encoded(bag.productVersion)
        + QLatin1String("&ep.zu_category=") + encoded(bag.category)
        + QLatin1String("&ep.zu_action=") + encoded(bag.action) + expectedFragment
        + QLatin1String("&en=") + encoded(bag.category) + dimension;
    if (!bag.keyPoint.isEmpty()) {
        expected += QLatin1String("&ep.key_point=") + encoded(bag.keyPoint);
        expectedItems.append({QStringLiteral("ep.key_point"), bag.keyPoint});
    }
    if (!bag.coreFuncName.isEmpty()) {
        expected += QLatin1String("&ep.core_func_name=") + encoded(bag.coreFuncName);
        expectedItems.append({QStringLiteral("ep.core_func_name"), bag.coreFuncName});
    }
    if (bag.funcStep > 0) {
        expected += QLatin1String("&ep.func_step=") + QString::number(bag.funcStep);
        expectedItems.append({QStringLiteral("ep.func_step"), QString::number(bag.funcStep)});
    }

    const QString query = qraGa4Query(bag);
    QRA_FUZZ_CHECK(query.startsWith(QLatin1String("&tid=")));
    QRA_FUZZ_CHECK(query == expected);
    // What a send takes: the same query, built as UTF-8 from the start.
    QRA_FUZZ_CHECK(qraGa4QueryUtf8(bag) == query.toUtf8());

    // The dimension is the host's own fragment; without one, the parsed
    // query is the record's values under their names, nothing more.
    if (bag.dimension.isEmpty())
        QRA_FUZZ_CHECK(parsed(query) == expectedItems);
    return 0;
}
