// Makes an SQLite store's commits durable behind its writer. The writer
// commits without waiting for the disk and hands over each commit's answers;
// a thread of its own syncs the write-ahead log once for every commit handed
// over since its last sync, and only then lets their answers go. Meanwhile
// the writer inserts the next batch: the disk's wait and the engine's work
// overlap instead of taking turns.
#ifndef QRAWALSYNCER_H
#define QRAWALSYNCER_H

#include "qrastorewriter.h"

#include <QtCore/QString>
#include <QtCore/QVector>

#include <functional>
#include <memory>

class QraWalSyncerPrivate;

class QraWalSyncer
{
public:
    // Makes what was written so far durable; empty, or why it could not.
    using Sync = std::function<QString()>;

    QraWalSyncer(Sync sync, QraStoreWriter::Done done);
    // Syncs and answers what was handed over, then stops.
    ~QraWalSyncer();
    QraWalSyncer(const QraWalSyncer &) = delete;
    QraWalSyncer &operator=(const QraWalSyncer &) = delete;

    // The answers of a commit that has returned: given to Done after a sync
    // that began after this call, as they are; as Unavailable when that sync
    // fails, since the commit may then not survive a crash of the machine.
    void hand(QVector<QraStoreWriter::Result> results);

    // fdatasync() of the file at path, which must exist. Its folder is synced
    // once here, so that the file's own entry is durable too. Null with a
    // reason when either cannot be opened.
    static Sync fileSync(const QString &path, QString *error);

private:
    std::unique_ptr<QraWalSyncerPrivate> d;
};

#endif // QRAWALSYNCER_H
