// The two exported functions of the transport boundary.
#include "exportcontrol.h"
#include "exportobj.h"

#include "auditlog.h"
#include "clientid.h"
#include "curlglobal.h"
#include "replayer.h"
#include "settings.h"
#include "threadcontrol.h"
#include "transportobject.h"

#include <pthread.h>

#include <new>

#if defined(__APPLE__)
#include <dlfcn.h>
#include <mutex>
#endif

#ifndef BREVANT_DEFAULT_BIGDATA_URL
#define BREVANT_DEFAULT_BIGDATA_URL ""
#endif

namespace {

// Creating and destroying an object touch files and sockets, which are
// cancellation points; a thread cancelled half-way would leave a lock taken
// or an object half released. Both run with cancellation held off.
class CancellationBlocker
{
public:
    CancellationBlocker() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &mOldState); }
    ~CancellationBlocker() { pthread_setcancelstate(mOldState, nullptr); }
    CancellationBlocker(const CancellationBlocker &) = delete;
    CancellationBlocker &operator=(const CancellationBlocker &) = delete;

private:
    int mOldState = PTHREAD_CANCEL_ENABLE;
};

#if defined(__APPLE__)
// The library stays mapped once used: a thread may still be inside one of its
// calls when the host lets go of it. (On Linux the linker marks it so.)
void keepLibraryLoaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<const void *>(&CreateExportObj), &info) && info.dli_fname)
            dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    });
}
#endif

} // namespace

extern "C" {

ExportObj *CreateExportObj()
{
    const CancellationBlocker blocker;
    try {
#if defined(__APPLE__)
        keepLibraryLoaded();
#endif
        const bool curlReady = brevant::ensureCurlGlobal().ready;
        const brevant::Settings settings
            = brevant::Settings::fromEnvironment(BREVANT_DEFAULT_BIGDATA_URL);
        auto *obj = new brevant::TransportObject(settings, brevant::clientId(), curlReady);
        brevant::Replayer::attach(obj->serial(), settings);
        return obj;
    } catch (...) {
        return nullptr;
    }
}

int DestroyExportObj(ExportObj *obj)
{
    if (!obj)
        return 1;
    const CancellationBlocker blocker;
    auto *transport = static_cast<brevant::TransportObject *>(obj);
    brevant::Replayer::detach(transport->serial());
    delete transport;
    return 0;
}

void BrevantSetThreadDeadline(long long monotonicMs)
{
    brevant::setThreadDeadline(monotonicMs);
}

void BrevantCutOff(ExportObj *obj)
{
    if (obj)
        static_cast<brevant::TransportObject *>(obj)->cutOff();
}

void BrevantSetReportingEnabled(int enabled)
{
    const CancellationBlocker blocker;
    brevant::Replayer::setReportingEnabled(enabled != 0);
}

void BrevantSetAuditLog(const char *path)
{
    const CancellationBlocker blocker;
    brevant::AuditLog::setPath(path);
}

void BrevantSetProduct(const char *product)
{
    brevant::setProduct(product ? std::string_view(product) : std::string_view());
}

} // extern "C"
