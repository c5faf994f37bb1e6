/*
 * Runs the openssl tool once per name and keeps the results as name.key and name.crt in the
 * object's temporary folder. make() stops at the first failure with the tool's output in mError,
 * so files of earlier names may remain.
 */
#include "testcertificates.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

bool TestCertificates::make(const QStringList &names)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        mError = QStringLiteral("no openssl on the search path");
        return false;
    }
    for (const QString &name : names) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        // With -nodes the key is not encrypted, so no passphrase is asked for. Clients match the
        // host against subjectAltName; the CN only tells the certificates apart.
        tool.start(
            openssl,
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
             QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=") + name + QStringLiteral(".qra.test"), QStringLiteral("-addext"),
             QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1"), QStringLiteral("-keyout"),
             key(name), QStringLiteral("-out"), certificate(name)});
        if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit
            || tool.exitCode() != 0) {
            mError = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(tool.readAll());
            return false;
        }
    }
    return true;
}

QString TestCertificates::certificate(const QString &name) const
{
    return mDir.filePath(name + QStringLiteral(".crt"));
}

QString TestCertificates::key(const QString &name) const
{
    return mDir.filePath(name + QStringLiteral(".key"));
}
