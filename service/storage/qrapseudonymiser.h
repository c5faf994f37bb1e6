// Keyed hashes for the personal fields of stored documents: the same address
// always gives the same hash under one secret, so a team can still count
// users, but the store alone does not reveal who they are.
#ifndef QRAPSEUDONYMISER_H
#define QRAPSEUDONYMISER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QraPseudonymiser
{
public:
    // Reads the secret from the file, or creates the file (mode 0600) with a
    // new random one. False with a reason when it cannot.
    bool load(const QString &secretFile, QString *error);
    bool isLoaded() const { return !m_secret.isEmpty(); }

    // HMAC-SHA-256 of the UTF-8 text under the secret, in lower-case hex.
    QString hash(const QString &text) const;

private:
    QByteArray m_secret;
};

#endif // QRAPSEUDONYMISER_H
