// Where the service ships its documents: a ClickHouse cluster named by
//   clickhouse://HOST:PORT[,HOST:PORT...][;HOST:PORT,...]/DATABASE[?key=value&...]
// where each ';' starts another shard and each ',' another replica of the
// shard (its HTTP port). Keys: cluster=NAME (the cluster of the servers'
// own configuration: a Distributed table "documents" over it is created for
// reading), tls=off (plain HTTP, for loopback hosts only), ca=FILE (the CA
// bundle that the servers' certificates are checked against). The user and
// password come from a file of their own, "USER:PASSWORD" on its first line,
// never from the command line.
#ifndef QRAWAREHOUSE_H
#define QRAWAREHOUSE_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

struct QraWarehouse
{
    struct Replica
    {
        QString host;
        int port = 0;
    };
    QVector<QVector<Replica>> shards;
    QString database;
    QString cluster;
    bool tls = true;
    QString caFile;
    QString user;
    QString password; // never printed

    // False with a reason; the reason never holds the password.
    static bool parse(const QString &location, QraWarehouse *warehouse, QString *error);
    bool readCredentials(const QString &file, QString *error);

    QString baseUrl(const Replica &replica) const; // "https://host:port/"
    QString displayName() const; // the location, as it was given (no secret in it)

    // An identifier as ClickHouse takes one unquoted.
    static bool isIdentifier(const QString &name);
};

#endif // QRAWAREHOUSE_H
