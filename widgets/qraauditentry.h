// One line of the transport's audit log, read for a person: what the
// "What is sent" dialog shows. Pure functions, so that tests and the dialog
// read a line the same way.
#ifndef QRAAUDITENTRY_H
#define QRAAUDITENTRY_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

struct QraAuditEntry
{
    QDateTime time; // UTC; invalid when the line has none
    QString timeText; // as written, for a time that does not parse
    QString sink; // "ua", "ga4" or "bigdata"
    QString endpoint; // scheme://host[:port]/path
    QString outcome; // an HTTP status or a failure's name
    bool replay = false;
    QString spool; // empty, "spooled", "dropped-full" or "expired"
    QString request; // the body, or for GA4 the query after '?'

    // The endpoint's host, or the endpoint itself when it has none.
    QString host() const;
    // A 2xx status.
    bool succeeded() const;

    // False for a line that is not an audit entry (not JSON, no sink or no
    // request): such lines are skipped, never guessed at.
    static bool parse(const QByteArray &line, QraAuditEntry *entry);
    // The request whole and readable: JSON indented, a query or form body
    // as "name = value" lines, decoded; several hits apart by "--". Control
    // characters are shown escaped.
    static QString readableRequest(const QString &sink, const QString &request);
};

#endif // QRAAUDITENTRY_H
