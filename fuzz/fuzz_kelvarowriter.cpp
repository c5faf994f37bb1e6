// The big-data document written directly against the same document through
// Qt's JSON classes: not one byte may differ. The flags byte is read as in
// fuzz_kelvarodocument; bit 0x10 reads every field as raw UTF-16 code units,
// so that lone surrogates, noncharacters and NULs reach the writer.
#include "qrafuzz.h"
#include "qrafuzzbag_p.h"
#include "qrakelvarodocumentqt.h"

int qraFuzzKelvaroWriter(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const uint8_t flags = input.flags();
    input.setUtf16(flags & 0x10);
    QraKelvaroContext context;
    context.isNew = flags & 0x04;
    context.withEntry = flags & 0x08;
    context.entry = (flags >> 5) - 2;
    context.brand = input.text();
    context.model = input.text();
    context.trackId = input.text();
    const QraBag bag = qraFuzzBag(input, flags);

    const QByteArray direct = qraKelvaroDocument(context, bag);
    const QByteArray qt = qraKelvaroDocumentQt(context, bag);
    QRA_FUZZ_CHECK(direct == qt);
    return 0;
}
