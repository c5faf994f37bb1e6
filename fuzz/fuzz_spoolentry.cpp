// The spool's reading of its own files and their names, which a crash, a
// full disk or another program may have left in any state. The input is tried
// as an entry file and as a file name: whatever decodes must read back the
// same after being written again (a name's writing run too), and nothing
// else may come of it.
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
                       && reread->product == name->product && reread->runId == name->runId);
        if (!name->runId.empty()) {
            // Only a lower-case version 4 UUID is ever read as a run, and a
            // writer names it again as it was.
            const std::string &run = name->runId;
            QRA_FUZZ_CHECK(run.size() == 36 && run[14] == '4'
                           && std::string_view("89ab").find(run[19]) != std::string_view::npos);
            for (size_t i = 0; i < run.size(); ++i) {
                const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
                QRA_FUZZ_CHECK(dash ? run[i] == '-'
                                    : std::string_view("0123456789abcdef").find(run[i])
                                       != std::string_view::npos);
            }
            const auto named = brevant::parseEntryName(
                brevant::readyName(0, 1, 0, brevant::writerUniquePart(7, run, "0123456789abcdef"),
                                   name->sink, name->product));
            QRA_FUZZ_CHECK(named && named->runId == run && named->product == name->product);
        }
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
