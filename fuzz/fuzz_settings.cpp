// The transport's settings, read from the environment. Each field of the
// input is the value of one variable, in the order below; an empty field
// leaves that variable unset, the first byte's bits set it to "" instead.
#include "endpoint.h"
#include "qrafuzz.h"
#include "qrafuzzinput_p.h"
#include "settings.h"

#include <QtCore/QByteArray>

#include <cstring>
#include <string>

int qraFuzzSettings(const uint8_t *data, size_t size)
{
    static const char *const names[]
        = {"BREVANT_UA_URL",  "BREVANT_GA4_URL",    "BREVANT_BIGDATA_URL",
           "BREVANT_CA_FILE", "BREVANT_TIMEOUT_MS", "BREVANT_CONNECT_TIMEOUT_MS"};
    constexpr int count = int(sizeof(names) / sizeof(names[0]));

    QraFuzzInput input(data, size);
    const uint8_t flags = input.flags();
    const std::string defaultBigData = input.bytes().toStdString();
    QByteArray values[count];
    bool set[count];
    for (int i = 0; i < count; ++i) {
        // NUL ends a C string: what the lookup hands over stops there, as
        // getenv()'s answer would.
        values[i] = input.bytes();
        values[i].truncate(int(std::strlen(values[i].constData())));
        set[i] = !values[i].isEmpty() || (flags & (1 << i));
    }
    const auto lookup = [&](const char *name) -> const char * {
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(name, names[i]) == 0)
                return set[i] ? values[i].constData() : nullptr;
        }
        return nullptr;
    };

    const brevant::Settings settings = brevant::Settings::fromLookup(lookup, defaultBigData);
    // Empty: a set endpoint that cannot be read, which disables its sink.
    for (const std::string *url : {&settings.uaUrl, &settings.ga4Url})
        QRA_FUZZ_CHECK(url->empty()
                       || brevant::checkEndpoint(*url) != brevant::EndpointCheck::Invalid);
    QRA_FUZZ_CHECK(settings.bigDataUrl.empty()
                   || brevant::checkEndpoint(settings.bigDataUrl)
                       != brevant::EndpointCheck::Invalid);
    QRA_FUZZ_CHECK(settings.caFile.size() <= 4096);
    for (const long ms : {settings.timeoutMs, settings.connectTimeoutMs})
        QRA_FUZZ_CHECK(ms >= 1 && ms <= 600000);
    // A value that is not a whole number of milliseconds keeps the default.
    if (!brevant::parseMilliseconds(values[4].constData()))
        QRA_FUZZ_CHECK(settings.timeoutMs == brevant::Settings::kDefaultTimeoutMs);
    return 0;
}
