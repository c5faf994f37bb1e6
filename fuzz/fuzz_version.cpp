// Version comparison of the launch classification: three versions, one a
// line. "Newer" must be a strict order whatever the texts hold.
#include "qrafuzz.h"
#include "qrafuzzinput_p.h"
#include "qraversion.h"

int qraFuzzVersion(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const QString a = input.text();
    const QString b = input.text();
    const QString c = input.text();

    QRA_FUZZ_CHECK(!qraIsNewerVersion(a, a));
    const bool aOverB = qraIsNewerVersion(a, b);
    const bool bOverC = qraIsNewerVersion(b, c);
    QRA_FUZZ_CHECK(!(aOverB && qraIsNewerVersion(b, a)));
    QRA_FUZZ_CHECK(!(aOverB && bOverC) || qraIsNewerVersion(a, c));
    // A missing part counts as 0, and parts after the fourth are never read.
    const QString padded = a + QLatin1String(".0");
    QRA_FUZZ_CHECK(qraIsNewerVersion(padded, b) == aOverB);
    QRA_FUZZ_CHECK(qraIsNewerVersion(b, padded) == qraIsNewerVersion(b, a));
    return 0;
}
