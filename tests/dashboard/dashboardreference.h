// What the dashboard's API should answer over the identity seed, counted
// here document by document in plain loops, apart from any SQL: each
// answer's rows as texts, their fields joined by '|'.
#ifndef DASHBOARDREFERENCE_H
#define DASHBOARDREFERENCE_H

#include "dashboardseed.h"

#include <QtCore/QByteArray>
#include <QtCore/QDate>
#include <QtCore/QStringList>
#include <QtCore/QTimeZone>

class DashboardReference
{
public:
    struct Ask
    {
        QString product;
        QString version;
        QString brand;
        QString category;
        QString action;
        QByteArray tz; // empty: UTC
        QDate from;
        QDate to;
        bool internal = false;
        bool byVersion = false;

        QByteArray query() const; // the query string that asks for it
    };

    DashboardReference(const QVector<SeedDocument> &documents, const Ask &ask);

    // The rows of an endpoint, as rowsOf() writes the API's.
    QStringList rows(const QString &endpoint) const;

private:
    bool matches(const SeedDocument &document, bool withDates) const;
    qint64 dayOf(const SeedDocument &document) const;
    static QString userOf(const SeedDocument &document);
    QString runOf(int index) const;

    QStringList summary() const;
    QStringList daily() const;
    QStringList launches() const;
    QStringList active() const;
    QStringList newReturning() const;
    QStringList retention() const;
    QStringList adoption() const;
    QStringList labels() const;
    QStringList topList(const QString &key) const;
    QStringList coreFunctions() const;

    QVector<SeedDocument> m_documents;
    Ask m_ask;
    QTimeZone m_zone;
    qint64 m_fromMs = 0;
    qint64 m_toMs = 0;
};

#endif // DASHBOARDREFERENCE_H
