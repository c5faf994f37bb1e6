/*
 * Owns one plug-in object at a time and calls one of its exported members by mangled symbol name.
 * Only mInstance owns; mQra is the same object cast, null when the interface is not implemented.
 */
#include "pluginhost.h"

#include <QtCore/QFile>

#include <dlfcn.h>

PluginHost::PluginHost(const QString &file)
    : mLoader(file)
{ }

PluginHost::~PluginHost()
{
    destroy();
}

QraInterface *PluginHost::create()
{
    destroy();
    mInstance = mLoader.instance();
    mQra = qobject_cast<QraInterface *>(mInstance);
    return mQra;
}

void PluginHost::destroy()
{
    delete mInstance;
    mInstance = nullptr;
    mQra = nullptr;
}

bool PluginHost::networkAccessible() const
{
    if (!mInstance)
        return false;
    // RTLD_NOLOAD finds the module only if it is already loaded, and takes a reference that
    // dlclose() gives back.
    void *module
        = dlopen(QFile::encodeName(mLoader.fileName()).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (!module)
        return false;
    // A non-virtual member without arguments: the object is its one argument.
    using Member = bool (*)(QObject *);
    auto test = reinterpret_cast<Member>(dlsym(module, "_ZN9QraPlugin17networkAccessibleEv"));
    const bool accessible = test && test(mInstance);
    dlclose(module);
    return accessible;
}
