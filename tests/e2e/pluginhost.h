// The plug-in module as a host has it: loaded with QPluginLoader and reached
// through QraInterface alone, plus the network test the module exports.
#ifndef PLUGINHOST_H
#define PLUGINHOST_H

#include "qrainterface.h"

#include <QtCore/QPluginLoader>

class PluginHost
{
public:
    explicit PluginHost(const QString &file = QStringLiteral(QRA_PLUGIN_FILE));
    // Deletes the instance; the module itself stays loaded, as hosts keep it.
    ~PluginHost();
    PluginHost(const PluginHost &) = delete;
    PluginHost &operator=(const PluginHost &) = delete;

    // A fresh instance (the previous one is deleted first); null on failure.
    QraInterface *create();
    void destroy();
    QraInterface *qra() const { return mQra; }
    QObject *instance() const { return mInstance; }
    QString errorString() const { return mLoader.errorString(); }

    // QraPlugin::networkAccessible through its exported symbol: whether a
    // synchronous report is sent in the caller's thread on this machine.
    bool networkAccessible() const;

private:
    QPluginLoader mLoader;
    QObject *mInstance = nullptr;
    QraInterface *mQra = nullptr;
};

#endif // PLUGINHOST_H
