// The project's JSON writer against Qt's, not one byte of the two texts may
// differ: the collector's compact text of the input parsed as JSON; the
// input's bytes as UTF-16 code units, as UTF-8 where they are well formed,
// and as doubles, eight bytes each.
#include "collectorjson.h"
#include "qrafuzz.h"
#include "qrafuzzinput_p.h" // QRA_FUZZ_CHECK
#include "qrajsonwriter_p.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cstring>

namespace {
QByteArray qtArray(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}
} // namespace

int qraFuzzCollectorJson(const uint8_t *data, size_t size)
{
    const QByteArray json = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                    int(qMin(size, size_t(1) << 20)));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error == QJsonParseError::NoError)
        QRA_FUZZ_CHECK(CollectorJson::compact(document) == document.toJson(QJsonDocument::Compact));

    // Copied: the fuzzer's bytes need not be aligned for UTF-16.
    QString units(json.size() / 2, Qt::Uninitialized);
    std::memcpy(units.data(), json.constData(), size_t(units.size()) * sizeof(QChar));
    QraJsonWriter texts(1);
    texts.put('[');
    texts.string(units);
    const QString decoded = QString::fromUtf8(json);
    const bool wellFormed = decoded.toUtf8() == json;
    if (wellFormed) {
        texts.put(',');
        texts.utf8String(json.constData(), json.size());
    }
    texts.put(']');
    QRA_FUZZ_CHECK(texts.take()
                   == qtArray(wellFormed ? QJsonArray {units, decoded} : QJsonArray {units}));

    QJsonArray numbers;
    QraJsonWriter out(1);
    out.put('[');
    for (int at = 0; at + int(sizeof(double)) <= json.size(); at += int(sizeof(double))) {
        double value;
        std::memcpy(&value, json.constData() + at, sizeof value);
        if (at > 0)
            out.put(',');
        out.number(value);
        numbers.append(value);
    }
    out.put(']');
    QRA_FUZZ_CHECK(out.take() == qtArray(numbers));
    return 0;
}
