// The dashboard's access token: read from a file or made at start, and
// compared in constant time.
#ifndef DASHBOARDTOKEN_H
#define DASHBOARDTOKEN_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace DashboardToken {

// 32 random bytes from the system's generator, as 64 hex digits.
QByteArray generate();
// The file's first line, trimmed; false with a reason when it cannot be read
// or the token is shorter than 16 characters or not printable ASCII.
bool load(const QString &fileName, QByteArray *token, QString *error);
// Equal texts, in a time that depends on neither text's content.
bool matches(const QByteArray &given, const QByteArray &token);

} // namespace DashboardToken

#endif // DASHBOARDTOKEN_H
