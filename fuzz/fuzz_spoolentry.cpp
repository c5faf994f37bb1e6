// The spool's reading of its own files and their names, which a crash, a
// full disk or another program may have left in any state. The input is tried
// as an entry file and as a file name: whatever decodes must read back the
// same after being written again, and nothing else may come of it.
#include "qrafuzz.h"
#include "qrafuzzinput_p.h" // QRA_FUZZ_CHECK
#include "spoolentry.h"

#include <string>
#include <string_view>

int qraFuzzSpoolEntry(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    if (const auto entry = brevant::decodeEntry(bytes)) {
        QRA_FUZZ_CHECK(entry->sink != brevant::Sink::Ua);
        QRA_FUZZ_CHECK(!entry->endpoint.empty());
        QRA_FUZZ_CHECK(entry->payload.size() < size);
        const auto again = brevant::decodeEntry(brevant::encodeEntry(*entry));
        QRA_FUZZ_CHECK(again && again->sink == entry->sink && again->endpoint == entry->endpoint
                       && again->key == entry->key && again->firstAttemptMs == entry->firstAttemptMs
                       && again->payload == entry->payload);
    }

    if (const auto name = brevant::parseEntryName(bytes)) {
        QRA_FUZZ_CHECK(name->claimed == (bytes.find('~') != std::string_view::npos));
        QRA_FUZZ_CHECK(name->ready.find('/') == std::string::npos
                       && name->ready.find('~') == std::string::npos);
        QRA_FUZZ_CHECK(!brevant::isTemporaryName(bytes));
        const auto ready = brevant::parseEntryName(name->ready);
        QRA_FUZZ_CHECK(ready && !ready->claimed && ready->ready == name->ready
                       && ready->firstAttemptMs == name->firstAttemptMs && ready->size == name->size
                       && ready->endpointHash == name->endpointHash && ready->sink == name->sink
                       && ready->unique == name->unique && ready->product == name->product);
        const std::string written = brevant::readyName(
            name->firstAttemptMs, name->size, name->endpointHash, name->unique, name->sink);
        const auto reread = brevant::parseEntryName(written);
        QRA_FUZZ_CHECK(reread && reread->firstAttemptMs == name->firstAttemptMs
                       && reread->size == name->size && reread->unique == name->unique
                       && reread->product == name->product);
        QRA_FUZZ_CHECK(name->claimed || !name->locked);
        if (name->claimed) {
            // A claim written again keeps its holder, its time and its form.
            const auto claim = brevant::parseEntryName(
                brevant::claimName(name->ready, name->pid, name->claimMs, name->locked));
            QRA_FUZZ_CHECK(claim && claim->claimed && claim->locked == name->locked
                           && claim->pid == name->pid && claim->claimMs == name->claimMs);
        }
    }
    return 0;
}
