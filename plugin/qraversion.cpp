#include "qraversion.h"

#include <QtCore/QStringList>

namespace {
constexpr int ComparedParts = 4;

int partValue(const QStringList &parts, int index)
{
    // A missing part reads as the padding "0"; toInt() gives 0 for a part that
    // is not a number.
    return index < parts.size() ? parts.at(index).toInt(nullptr, 10) : 0;
}
} // namespace

bool qraIsNewerVersion(const QString &current, const QString &stored)
{
    const QStringList currentParts = current.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList storedParts = stored.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    for (int i = 0; i < ComparedParts; ++i) {
        const int currentValue = partValue(currentParts, i);
        const int storedValue = partValue(storedParts, i);
        if (currentValue != storedValue)
            return currentValue > storedValue;
    }
    return false;
}
