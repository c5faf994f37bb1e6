// Where a text that should match Qt's byte for byte first differs, with the
// bytes around it: a failure message that does not print megabytes.
#ifndef QRATEXTDIFF_H
#define QRATEXTDIFF_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

inline QString qraFirstDifference(const QByteArray &ours, const QByteArray &qt)
{
    int at = 0;
    while (at < ours.size() && at < qt.size() && ours.at(at) == qt.at(at))
        ++at;
    return QStringLiteral("first difference at byte %1 of %2/%3: ours \"%4\", Qt \"%5\"")
        .arg(at)
        .arg(ours.size())
        .arg(qt.size())
        .arg(QString::fromLatin1(ours.mid(qMax(0, at - 20), 60).toPercentEncoding()),
             QString::fromLatin1(qt.mid(qMax(0, at - 20), 60).toPercentEncoding()));
}

#endif // QRATEXTDIFF_H
