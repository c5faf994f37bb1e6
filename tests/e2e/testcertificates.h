// Self-signed certificates for 127.0.0.1 and localhost, made with the
// openssl tool into a folder that lives as long as the object.
#ifndef TESTCERTIFICATES_H
#define TESTCERTIFICATES_H

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

class TestCertificates
{
public:
    // Makes one certificate with its key per name; false when openssl failed.
    bool make(const QStringList &names);
    QString certificate(const QString &name) const;
    QString key(const QString &name) const;
    QString errorString() const { return mError; }
    QString path() const { return mDir.path(); }

private:
    QTemporaryDir mDir;
    QString mError;
};

#endif // TESTCERTIFICATES_H
