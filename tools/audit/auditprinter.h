// Reads the transport's audit log (one JSON object per request attempt and
// line) and prints it for people: the attempt's head on one line, what was
// sent indented below it. Torn, foreign or oversized lines are reported and
// skipped, never trusted.
#ifndef AUDITPRINTER_H
#define AUDITPRINTER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdio>

namespace AuditPrinter {

// Longest line read whole; longer ones are skipped unread.
constexpr qsizetype MaxLineSize = 40 * 1024 * 1024;

// The readable block of one line (without its '\n'), numbered `number`; an
// unreadable line gives a one-line note instead, and false in `readable`.
QString entry(const QByteArray &line, int number, bool *readable = nullptr);

// Prints the file to `out`: 0 when it could be read, 1 when it could not be
// opened (with a message on standard error).
int print(const QString &path, std::FILE *out);

} // namespace AuditPrinter

#endif // AUDITPRINTER_H
