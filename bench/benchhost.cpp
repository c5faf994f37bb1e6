/*
 * Gives the benchmarks one fixed product identity and ready-made records, and builds the settings
 * keys from the same product name that initPlugin() passes to the plug-in, so the two cannot drift
 * apart.
 */
#include "benchhost.h"

#include "qraplugin.h"

#include <QtCore/QUrl>

namespace BenchHost {

namespace {
const char kProductName[] = "QraBench";
} // namespace

int initPlugin(QraPlugin &plugin)
{
    return plugin.init(QStringLiteral("UA-424242-1"), QStringLiteral("G-BENCH42"),
                       QLatin1String(kProductName), QStringLiteral("1.1.4"), QUrl(), QUrl());
}

QraBag typicalRecord()
{
    QraBag record;
    record.category = QStringLiteral("Export");
    record.action = QStringLiteral("Save");
    record.labels = QStringList {QStringLiteral("PDF"), QStringLiteral("A4")};
    record.dimension = QStringLiteral("&cd1=trial&cd2=mac");
    return record;
}

QraBag freshRecord(int n)
{
    const QString number = QString::number(n);
    QraBag record;
    // fromLatin1 allocates a new string on each call; QStringLiteral would share static data, and
    // the record's texts would then add less to the memory measured per record.
    record.category = QString::fromLatin1("Export");
    record.action = QString::fromLatin1("Save");
    record.labels = QStringList {QLatin1String("PDF-") + number, QString::fromLatin1("A4")};
    record.dimension = QLatin1String("&cd1=trial&cd2=") + number;
    return record;
}

QString versionKey()
{
    return QLatin1String(kProductName) + QLatin1String("_version");
}

QString dateKey()
{
    return QLatin1String(kProductName) + QLatin1String("_date");
}

} // namespace BenchHost
