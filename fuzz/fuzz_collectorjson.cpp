// The collector's compact text of a parsed document against Qt's writer: the
// whole input is the JSON, and not one byte of the two texts may differ.
#include "collectorjson.h"
#include "qrafuzz.h"
#include "qrafuzzinput_p.h" // QRA_FUZZ_CHECK

#include <QtCore/QJsonDocument>

int qraFuzzCollectorJson(const uint8_t *data, size_t size)
{
    const QByteArray json = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                    int(qMin(size, size_t(1) << 20)));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return 0;
    QRA_FUZZ_CHECK(CollectorJson::compact(document) == document.toJson(QJsonDocument::Compact));
    return 0;
}
