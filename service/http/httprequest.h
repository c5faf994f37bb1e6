// A request as the service's handlers see it, whoever read it.
#ifndef HTTPREQUEST_H
#define HTTPREQUEST_H

#include <QtCore/QByteArray>
#include <QtCore/QPair>
#include <QtCore/QVector>

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent
    QByteArray path; // target without scheme, authority, query and fragment
    QByteArray query; // after '?', without the fragment
    int minorVersion = 1; // HTTP/1.x
    QVector<QPair<QByteArray, QByteArray>> headers; // in order, values trimmed
    QByteArray body; // chunked bodies already joined
    bool keepAlive = true;
    bool expectContinue = false;

    // The first header of that name (case-insensitive), empty when absent.
    QByteArray header(const QByteArray &name) const;
};

// The value of one hexadecimal digit, or -1 for any other character.
int httpHexValue(char c);

#endif // HTTPREQUEST_H
