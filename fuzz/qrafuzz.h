// The bodies of the fuzz targets. Each fuzz_<name> executable hands its input
// to one of them, and tests/fuzzreplay feeds every kept input through the
// same functions. They return 0; a broken property aborts with a message.
#ifndef QRAFUZZ_H
#define QRAFUZZ_H

#include <cstddef>
#include <cstdint>

using QraFuzzFunction = int (*)(const uint8_t *data, size_t size);

int qraFuzzVersion(const uint8_t *data, size_t size);
int qraFuzzDeviceModel(const uint8_t *data, size_t size);
int qraFuzzTrackIds(const uint8_t *data, size_t size);
int qraFuzzGa4Query(const uint8_t *data, size_t size);
int qraFuzzKelvaroDocument(const uint8_t *data, size_t size);
int qraFuzzUrlEncoding(const uint8_t *data, size_t size);
int qraFuzzEndpoint(const uint8_t *data, size_t size);
int qraFuzzSettings(const uint8_t *data, size_t size);
int qraFuzzSpoolEntry(const uint8_t *data, size_t size);
int qraFuzzCollectorJson(const uint8_t *data, size_t size);
int qraFuzzDashboardFilter(const uint8_t *data, size_t size);
#ifdef __linux__
int qraFuzzNetlink(const uint8_t *data, size_t size);
#endif

struct QraFuzzTarget
{
    const char *name; // fuzz_<name>, fuzz/corpus/<name>, fuzz/regressions/<name>
    QraFuzzFunction function;
};

inline constexpr QraFuzzTarget qraFuzzTargets[] = {
    {"version", qraFuzzVersion},
    {"devicemodel", qraFuzzDeviceModel},
    {"trackids", qraFuzzTrackIds},
    {"ga4query", qraFuzzGa4Query},
    {"kelvarodocument", qraFuzzKelvaroDocument},
    {"collectorjson", qraFuzzCollectorJson},
    {"dashboardfilter", qraFuzzDashboardFilter},
    {"urlencoding", qraFuzzUrlEncoding},
    {"endpoint", qraFuzzEndpoint},
    {"settings", qraFuzzSettings},
    {"spoolentry", qraFuzzSpoolEntry},
#ifdef __linux__
    {"netlink", qraFuzzNetlink},
#endif
};

#endif // QRAFUZZ_H
