#include "qratransportcontrol.h"

#include "exportobj.h"

#include <QtCore/QFile>

#include <algorithm>

#include <dlfcn.h>

namespace QraTransportControl {
namespace {

struct EntryPoints
{
    void (*setThreadDeadline)(long long) = nullptr;
    void (*cutOff)(ExportObj *) = nullptr;
    void (*setReportingEnabled)(int) = nullptr;
    void (*setAuditLog)(const char *) = nullptr;
    void (*setProduct)(const char *) = nullptr;
};

EntryPoints lookUp()
{
    EntryPoints entry;
    // Whichever library gave us CreateExportObj (ours, or another behind the
    // boundary), and only that one: never a symbol of the same name elsewhere.
    Dl_info info;
    if (!dladdr(reinterpret_cast<const void *>(&CreateExportObj), &info) || !info.dli_fname)
        return entry;
    void *library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return entry;
    entry.setThreadDeadline
        = reinterpret_cast<void (*)(long long)>(dlsym(library, "BrevantSetThreadDeadline"));
    entry.cutOff = reinterpret_cast<void (*)(ExportObj *)>(dlsym(library, "BrevantCutOff"));
    entry.setReportingEnabled
        = reinterpret_cast<void (*)(int)>(dlsym(library, "BrevantSetReportingEnabled"));
    entry.setAuditLog
        = reinterpret_cast<void (*)(const char *)>(dlsym(library, "BrevantSetAuditLog"));
    entry.setProduct
        = reinterpret_cast<void (*)(const char *)>(dlsym(library, "BrevantSetProduct"));
    // The module links the library, so it stays loaded while we can be called.
    dlclose(library);
    return entry;
}

const EntryPoints &entryPoints()
{
    static const EntryPoints sEntry = lookUp();
    return sEntry;
}

} // namespace

bool setThreadDeadline(Clock::time_point deadline)
{
    const auto set = entryPoints().setThreadDeadline;
    if (!set)
        return false;
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock of the entry point;
    // 0 would clear the deadline.
    const long long ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch())
              .count();
    set(std::max(ms, 1LL));
    return true;
}

void clearThreadDeadline()
{
    if (const auto set = entryPoints().setThreadDeadline)
        set(0);
}

bool cutOff(ExportObj *object)
{
    const auto cut = entryPoints().cutOff;
    if (!cut || !object)
        return false;
    cut(object);
    return true;
}

bool canCutOff()
{
    return entryPoints().cutOff != nullptr;
}

bool setReportingEnabled(bool enabled)
{
    const auto set = entryPoints().setReportingEnabled;
    if (!set)
        return false;
    set(enabled ? 1 : 0);
    return true;
}

bool setAuditLog(const QString &path)
{
    const auto set = entryPoints().setAuditLog;
    if (!set)
        return false;
    const QByteArray encoded = QFile::encodeName(path);
    set(encoded.constData());
    return true;
}

bool setProduct(const QString &productName)
{
    const auto set = entryPoints().setProduct;
    if (!set)
        return false;
    set(productName.toUtf8().constData());
    return true;
}

ThreadDeadline::ThreadDeadline(Clock::time_point deadline)
    : mSet(setThreadDeadline(deadline))
{ }

ThreadDeadline::~ThreadDeadline()
{
    if (mSet)
        clearThreadDeadline();
}

} // namespace QraTransportControl
