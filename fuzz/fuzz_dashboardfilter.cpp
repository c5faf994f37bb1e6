// The dashboard's query parameters: any query text is parsed or refused with
// a reason, a parsed filter is within its bounds, and the SQL of every
// endpoint binds what it was given, one placeholder a value, so that nothing
// of the query's text can reach the SQL's. The warehouse's statements, which
// cannot bind, are the same outside their quoted literals whatever the texts.
#include "dashboardapi.h"
#include "dashboardwarehousereader.h"
#include "qrafuzz.h"
#include "qrafuzzinput_p.h" // QRA_FUZZ_CHECK

namespace {

// The statement with each literal as '', or null when a literal is not closed.
QByteArray withoutLiterals(const QByteArray &sql)
{
    QByteArray rest;
    for (int i = 0; i < sql.size(); ++i) {
        rest += sql[i];
        if (sql[i] != '\'')
            continue;
        for (++i; i < sql.size() && sql[i] != '\''; ++i) {
            if (sql[i] == '\\')
                ++i;
        }
        if (i >= sql.size())
            return QByteArray();
        rest += '\'';
    }
    return rest;
}

} // namespace

int qraFuzzDashboardFilter(const uint8_t *data, size_t size)
{
    const QByteArray query = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     int(qMin(size, size_t(64 * 1024))));
    DashboardApi::Filter filter;
    QString error;
    if (!DashboardApi::parseFilter(query, &filter, &error)) {
        QRA_FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    QRA_FUZZ_CHECK(filter.fromMs < filter.toMs);
    QRA_FUZZ_CHECK(filter.limit == -1 || (filter.limit >= 1 && filter.limit <= 1000));
    QRA_FUZZ_CHECK(filter.afterId >= 0);
    for (const QString &endpoint : DashboardApi::endpoints()) {
        const DashboardApi::Query sql = DashboardApi::query(endpoint, filter);
        QRA_FUZZ_CHECK(!sql.sql.isEmpty());
        QRA_FUZZ_CHECK(sql.sql.count(QLatin1Char('?')) == sql.values.size());
        if (!filter.product.isEmpty() && filter.product.size() > 8)
            QRA_FUZZ_CHECK(!sql.sql.contains(filter.product));
        if (endpoint == QLatin1String("latest"))
            continue;
        DashboardApi::Filter plain = filter;
        for (QString *text :
             {&plain.product, &plain.version, &plain.brand, &plain.category, &plain.action}) {
            if (!text->isNull())
                *text = QStringLiteral("x");
        }
        const QByteArray asked = DashboardWarehouseReader::statement(endpoint, filter, "t");
        QRA_FUZZ_CHECK(!withoutLiterals(asked).isNull());
        QRA_FUZZ_CHECK(
            withoutLiterals(asked)
            == withoutLiterals(DashboardWarehouseReader::statement(endpoint, plain, "t")));
    }
    return 0;
}
