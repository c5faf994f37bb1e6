/*
 * Makes a random access token or takes one from a file's first line, and checks a presented text
 * against it. Loading writes the token only after every check has passed, so a failure leaves the
 * caller's value as it was.
 */
#include "dashboardtoken.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>

namespace DashboardToken {

QByteArray generate()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // The range is counted in 32-bit words, not bytes: 32 / 4 = 8 words fill the array.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                          bytes.size() / int(sizeof(quint32)));
    return bytes.toHex();
}

bool load(const QString &fileName, QByteArray *token, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error
            = QStringLiteral("cannot read the token file %1: %2").arg(fileName, file.errorString());
        return false;
    }
    const QByteArray line = file.readLine(4096).trimmed();
    for (const char c : line) {
        // Space (0x20) is refused too, so a token has no inner blanks. A byte above 0x7f fails
        // whether char is signed or not.
        if (c < 0x21 || c > 0x7e) {
            *error = QStringLiteral("the token in %1 has a character that is not printable "
                                    "ASCII")
                         .arg(fileName);
            return false;
        }
    }
    // An empty file gets through the loop and stops here.
    if (line.size() < 16) {
        *error = QStringLiteral("the token in %1 is shorter than 16 characters").arg(fileName);
        return false;
    }
    *token = line;
    return true;
}

bool matches(const QByteArray &given, const QByteArray &token)
{
    // Comparing digests of equal length hides the token's length too.
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(token, QCryptographicHash::Sha256);
    // Gathers the differences of all bytes with no early exit, so the time does not tell where the
    // first one lies.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    // Two empty texts have equal digests; without the second test an empty token would match an
    // empty given text.
    return difference == 0 && !token.isEmpty();
}

} // namespace DashboardToken
