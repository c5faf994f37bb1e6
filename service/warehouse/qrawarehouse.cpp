#include "qrawarehouse.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QHostAddress>

namespace {

// Names are not looked up: a name other than localhost is refused even if it resolves to
// 127.0.0.1.
bool isLoopback(const QString &host)
{
    if (host == QLatin1String("localhost"))
        return true;
    // Text that is not a numeric address gives a null QHostAddress.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

// Database and cluster names are put unquoted into SQL text, so parse() demands this form of both.
// "_a1" passes; "1a" and "a-b" do not.
bool QraWarehouse::isIdentifier(const QString &name)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    return identifier.match(name).hasMatch();
}

bool QraWarehouse::parse(const QString &location, QraWarehouse *warehouse, QString *error)
{
    const QString scheme = QStringLiteral("clickhouse://");
    if (!location.startsWith(scheme)) {
        *error = QStringLiteral("the warehouse wants clickhouse://HOST:PORT[,...][;...]/DATABASE");
        return false;
    }
    QString rest = location.mid(scheme.size());
    QString query;
    // The query is cut off first: the slashes of a ca=/etc/ca.pem must not count as the one before
    // the database.
    const int question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        query = rest.mid(question + 1);
        rest.truncate(question);
    }
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        *error = QStringLiteral("the warehouse names no database (clickhouse://HOSTS/DATABASE)");
        return false;
    }
    // The message does not repeat the location, which may hold a password here.
    if (rest.left(slash).contains(QLatin1Char('@'))) {
        *error = QStringLiteral("the warehouse's user and password go in its credentials file, "
                                "not in the location");
        return false;
    }
    QraWarehouse result;
    result.database = rest.mid(slash + 1);
    if (!isIdentifier(result.database)) {
        *error = QStringLiteral("the warehouse's database wants letters, digits and _");
        return false;
    }
    // split() keeps empty pieces, so a stray ';' or ',' yields an empty replica, and the port
    // check below refuses it.
    for (const QString &shardText : rest.left(slash).split(QLatin1Char(';'))) {
        QVector<Replica> shard;
        for (const QString &replicaText : shardText.split(QLatin1Char(','))) {
            // The last colon is the port's, since an IPv6 address has its own: "[::1]:8123" splits
            // into "[::1]" and 8123.
            const int colon = replicaText.lastIndexOf(QLatin1Char(':'));
            Replica replica;
            bool ok = false;
            if (colon > 0) {
                replica.host = replicaText.left(colon);
                replica.port = replicaText.mid(colon + 1).toInt(&ok);
            }
            if (replica.host.startsWith(QLatin1Char('['))
                && replica.host.endsWith(QLatin1Char(']')))
                replica.host = replica.host.mid(1, replica.host.size() - 2);
            // Checked after the brackets are gone, so that "[]:8123" fails for its empty host. ok
            // stays false when there was no colon or the port is not a number.
            if (!ok || replica.port <= 0 || replica.port > 65535 || replica.host.isEmpty()) {
                *error = QStringLiteral("the warehouse wants HOST:PORT for every replica, not \"")
                    + replicaText + QLatin1Char('"');
                return false;
            }
            shard.append(replica);
        }
        result.shards.append(shard);
    }
    const QUrlQuery keys(query);
    // A known key with a value it does not take, such as tls=maybe, falls through to the error
    // like an unknown key. When a key is repeated, the last one wins.
    for (const auto &item : keys.queryItems(QUrl::FullyDecoded)) {
        if (item.first == QLatin1String("cluster") && isIdentifier(item.second)) {
            result.cluster = item.second;
        } else if (item.first == QLatin1String("tls")
                   && (item.second == QLatin1String("off") || item.second == QLatin1String("on"))) {
            result.tls = item.second == QLatin1String("on");
        } else if (item.first == QLatin1String("ca") && !item.second.isEmpty()) {
            result.caFile = item.second;
        } else {
            *error = QStringLiteral("the warehouse does not know \"") + item.first
                + QLatin1Char('=') + item.second + QLatin1Char('"');
            return false;
        }
    }
    // Waits until all keys are read, as tls may stand anywhere among them. Without TLS the user
    // and password would cross the network readable.
    if (!result.tls) {
        for (const QVector<Replica> &shard : result.shards) {
            for (const Replica &replica : shard) {
                if (!isLoopback(replica.host)) {
                    *error
                        = QStringLiteral("tls=off is for loopback hosts only, not ") + replica.host;
                    return false;
                }
            }
        }
    }
    *warehouse = result;
    return true;
}

bool QraWarehouse::readCredentials(const QString &file, QString *error)
{
    QFile credentials(file);
    if (!credentials.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the warehouse's credentials file ") + file;
        return false;
    }
    // Reads no more than 4096 bytes. Trimming drops the line's end, but also blanks at the end of
    // the password.
    const QString line = QString::fromUtf8(credentials.readLine(4096)).trimmed();
    // The first colon separates, so a password may hold more of them: "qra:a:b" gives user "qra"
    // and password "a:b". An empty password is accepted, an empty user is not.
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon <= 0) {
        *error = QStringLiteral("the warehouse's credentials file wants USER:PASSWORD on its "
                                "first line");
        return false;
    }
    user = line.left(colon);
    password = line.mid(colon + 1);
    return true;
}

QString QraWarehouse::baseUrl(const Replica &replica) const
{
    const QString host = replica.host.contains(QLatin1Char(':'))
        ? QLatin1Char('[') + replica.host + QLatin1Char(']')
        : replica.host;
    return (tls ? QStringLiteral("https://") : QStringLiteral("http://")) + host + QLatin1Char(':')
        + QString::number(replica.port) + QLatin1Char('/');
}

// Built from the parsed fields; the keys after '?' and the user are not in it.
QString QraWarehouse::displayName() const
{
    QStringList shardTexts;
    for (const QVector<Replica> &shard : shards) {
        QStringList replicas;
        for (const Replica &replica : shard) {
            const QString host = replica.host.contains(QLatin1Char(':'))
                ? QLatin1Char('[') + replica.host + QLatin1Char(']')
                : replica.host;
            replicas << host + QLatin1Char(':') + QString::number(replica.port);
        }
        shardTexts << replicas.join(QLatin1Char(','));
    }
    return QStringLiteral("clickhouse://") + shardTexts.join(QLatin1Char(';')) + QLatin1Char('/')
        + database;
}
