// The collector's JSON lines checked by a parser that is not Qt's (Python's
// json and urllib, through checkrecords.py), so that a fault shared by Qt's
// writer and Qt's reader cannot hide itself.
#ifndef RECORDCHECK_H
#define RECORDCHECK_H

#include <QtCore/QString>
#include <QtCore/QStringList>

// The problems found, empty when every line passed. Options:
// "--no-replacement": no big-data body may hold U+FFFD, the mark of bytes on
// the wire that were not UTF-8 (for inputs that hold none themselves).
QString checkRecordsExternally(const QString &jsonLinesFile, const QStringList &options = {});

#endif // RECORDCHECK_H
