// The parse of ioreg's output for the Mac's model: the whole input is the
// tool's output.
#include "qradeviceprobe.h"
#include "qrafuzz.h"
#include "qrafuzzinput_p.h"

int qraFuzzDeviceModel(const uint8_t *data, size_t size)
{
    const QString output = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QraDeviceModel device = qraParseModel(output);

    if (!output.contains(QLatin1String("\"model\""))) {
        QRA_FUZZ_CHECK(device.model == QLatin1String("PC"));
        QRA_FUZZ_CHECK(device.brand == QLatin1String("PC"));
        return 0;
    }
    // The brand is the model with its generation number taken out.
    QRA_FUZZ_CHECK(device.brand.size() <= device.model.size());
    QRA_FUZZ_CHECK(device.model.size() <= output.size());
    return 0;
}
