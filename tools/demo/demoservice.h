#ifndef DEMOSERVICE_H
#define DEMOSERVICE_H

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

class DemoServicePrivate;

// The demo's receiving end, embedded: the local collector on a free loopback
// port, in a thread of its own (a synchronous report blocks the host's
// thread), optionally with a store and the dashboard over it. It remembers
// what it has read for the demo's summary.
class DemoService
{
public:
    struct Options
    {
        QString store; // as the collector's --store takes it; empty: none
        bool dashboard = false; // serve the dashboard over the store on 127.0.0.1
        quint16 dashboardPort = 0; // 0: a free one
    };

    // Whether store names a store the collector can use; false with a reason.
    static bool checkStore(const QString &store, QString *error);

    DemoService();
    ~DemoService(); // stops it, in its own thread

    bool start(const Options &options, QString *error);

    QString url() const; // http://127.0.0.1:PORT
    QString dashboardUrl() const; // empty without a dashboard
    QString storeName() const; // readable, without a password; empty without a store

    // Any thread.
    int count(const QString &action) const;
    QList<QJsonObject> records(const QString &sink) const;

private:
    std::unique_ptr<DemoServicePrivate> d;
};

#endif // DEMOSERVICE_H
