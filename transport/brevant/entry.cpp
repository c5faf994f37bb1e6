// The two exported functions of the transport boundary.
#include "exportobj.h"

#include "clientid.h"
#include "curlglobal.h"
#include "settings.h"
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
        return new brevant::TransportObject(settings, brevant::clientId(), curlReady);
    } catch (...) {
        return nullptr;
    }
}

int DestroyExportObj(ExportObj *obj)
{
    if (!obj)
        return 1;
    const CancellationBlocker blocker;
    delete static_cast<brevant::TransportObject *>(obj);
    return 0;
}

} // extern "C"
