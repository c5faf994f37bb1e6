// The Google Analytics texts of a record: the UA label, the GA4 label
// fragment and the whole GA4 query. The values go in raw and in one pass, so
// the query is exactly the pieces put side by side, whatever "%1", "&" or
// "=" the values hold.
#include "qrafuzz.h"
#include "qrafuzzbag_p.h"
#include "qragooglepayload.h"

int qraFuzzGa4Query(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const QraBag bag = qraFuzzBag(input, input.flags());

    const QString joined = qraJoinLabels(bag.labels);
    if (!bag.labels.contains(QString()))
        QRA_FUZZ_CHECK(joined == bag.labels.join(QLatin1Char('_')));

    const QString fragment = qraGa4LabelFragment(bag.labels);
    QString expectedFragment;
    for (int i = 0; i < bag.labels.size(); ++i) {
        expectedFragment += QLatin1String("&ep.zu_label") + QString::number(i + 1)
            + QLatin1Char('=') + bag.labels.at(i);
    }
    QRA_FUZZ_CHECK(fragment == expectedFragment);

    QString dimension = bag.dimension;
    dimension.replace(QLatin1String("&cd"), QLatin1String("&ep.cd"));
    QString expected = QLatin1String("&tid=") + bag.ga4TrackId
        + QLatin1String("&ep.zu_productname=") + bag.productName
        + QLatin1String("&ep.zu_productversion=") + bag.productVersion
        + QLatin1String("&ep.zu_category=") + bag.category + QLatin1String("&ep.zu_action=")
        + bag.action + expectedFragment + QLatin1String("&en=") + bag.category + dimension;
    if (!bag.keyPoint.isEmpty())
        expected += QLatin1String("&ep.key_point=") + bag.keyPoint;
    if (!bag.coreFuncName.isEmpty())
        expected += QLatin1String("&ep.core_func_name=") + bag.coreFuncName;
    if (bag.funcStep > 0)
        expected += QLatin1String("&ep.func_step=") + QString::number(bag.funcStep);

    const QString query = qraGa4Query(bag);
    QRA_FUZZ_CHECK(query.startsWith(QLatin1String("&tid=")));
    QRA_FUZZ_CHECK(query == expected);
    return 0;
}
