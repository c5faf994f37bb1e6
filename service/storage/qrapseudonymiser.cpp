/*
 * Keeps one secret in m_secret and uses it as the key for hashing texts. load() must succeed
 * before hash() is used: it tries to create the secret file, then reads it back through the same
 * path whether this call or an earlier one made it. m_secret is assigned only after each check has
 * passed, so a failed load() leaves the previous value in place.
 */
#include "qrapseudonymiser.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts raw random bytes; the file holds them as 64 hex digits and a newline.
constexpr int SecretBytes = 32;
constexpr qint64 MaxSecretFileSize = 4096;

QString systemError(const QString &file)
{
    return file + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool QraPseudonymiser::load(const QString &secretFile, QString *error)
{
    const QByteArray path = QFile::encodeName(secretFile);
    // Created with its mode at once, never widened by the umask in between;
    // O_EXCL lets two services starting together agree on one secret.
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        QByteArray secret(SecretBytes, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(secret.data()),
                                              SecretBytes / 4);
        const QByteArray text = secret.toHex() + '\n';
        const bool written
            = ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            *error = systemError(secretFile);
            ::unlink(path.constData());
            return false;
        }
    } else if (errno != EEXIST) {
        *error = systemError(secretFile);
        return false;
    }
    // Not blocking on a FIFO or reading a device: a regular file only.
    fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        *error = systemError(secretFile);
        return false;
    }
    struct stat info = {};
    QByteArray text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= MaxSecretFileSize) {
        text.resize(int(info.st_size));
        const ssize_t got = ::read(fd, text.data(), size_t(text.size()));
        // A failed read gives -1 and becomes an empty text, which the length check below rejects.
        text.resize(got > 0 ? int(got) : 0);
    } else {
        ::close(fd);
        *error = secretFile + QStringLiteral(": not a regular file of at most 4 KiB");
        return false;
    }
    ::close(fd);
    text = text.trimmed();
    // Another service may be writing the file this instant.
    if (text.size() < 32) {
        *error = secretFile + QStringLiteral(": the secret is shorter than 32 characters");
        return false;
    }
    // The key is the trimmed text itself, not the bytes its hex digits stand for. Decoding it
    // would change the hashes.
    m_secret = text;
    return true;
}

QString QraPseudonymiser::hash(const QString &text) const
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text.toUtf8(), m_secret, QCryptographicHash::Sha256)
            .toHex());
}
