/*
 * A single worker thread turns the commits queued through hand() into sync calls and then passes
 * each commit's results to done. run() takes the whole queue under the mutex and works on it
 * unlocked, so commits that arrive during a sync gather for the next one. A failed sync marks the
 * whole round Unavailable before done sees it. The destructor lets the thread drain the queue
 * before it ends, and fileSync() builds a sync callable over a descriptor that stays open as long
 * as the callable lives.
 */
#include "qrawalsyncer.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

class QraWalSyncerPrivate
{
public:
    QraWalSyncerPrivate(QraWalSyncer::Sync sync, QraStoreWriter::Done done)
        : sync(std::move(sync))
        , done(std::move(done))
    { }

    void run();

    const QraWalSyncer::Sync sync;
    const QraStoreWriter::Done done;
    std::thread thread;

    // Guarded by mutex: the hand-over from the writer.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QVector<QraStoreWriter::Result>> handed;
    bool stopping = false;
};

void QraWalSyncerPrivate::run()
{
    std::deque<QVector<QraStoreWriter::Result>> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> locker(mutex);
            // The condition is tested under the lock before sleeping, so a hand() or a stop that
            // came earlier is not missed.
            wake.wait(locker, [this] { return stopping || !handed.empty(); });
            if (handed.empty())
                return; // stopping, and nothing left to answer
            taken.swap(handed);
        }
        // One sync for all the commits taken: each of them returned before it
        // began.
        const QString failure = sync();
        if (!failure.isEmpty())
            std::fprintf(stderr, "qra-collector: store: %s\n", qPrintable(failure));
        for (QVector<QraStoreWriter::Result> &results : taken) {
            if (!failure.isEmpty()) {
                for (QraStoreWriter::Result &result : results)
                    result.outcome = QraStoreWriter::Outcome::Unavailable;
            }
            // Runs on this thread without the mutex, so hand() is not held up while done works.
            done(results);
        }
        // The swap above needs this empty: results left here would go back into handed and be
        // answered again.
        taken.clear();
    }
}

QraWalSyncer::QraWalSyncer(Sync sync, QraStoreWriter::Done done)
    : d(std::make_unique<QraWalSyncerPrivate>(std::move(sync), std::move(done)))
{
    d->thread = std::thread([this] { d->run(); });
}

QraWalSyncer::~QraWalSyncer()
{
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_one();
    // run() works on *d until it returns, so the thread must end before d is destroyed.
    d->thread.join();
}

void QraWalSyncer::hand(QVector<QraStoreWriter::Result> results)
{
    {
        std::lock_guard<std::mutex> locker(d->mutex);
        d->handed.push_back(std::move(results));
    }
    d->wake.notify_one();
}

namespace {

struct Descriptor
{
    explicit Descriptor(int fd)
        : fd(fd)
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

QString errnoText(const char *what, const QString &path, int error)
{
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

QraWalSyncer::Sync QraWalSyncer::fileSync(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // Read-only is enough: the kernel syncs the file's pages, whoever wrote them.
    auto file = std::make_shared<Descriptor>(::open(name.constData(), O_RDONLY | O_CLOEXEC));
    if (file->fd < 0) {
        *error = errnoText("cannot open", path, errno);
        return nullptr;
    }
    const QString folder = QFileInfo(path).absolutePath();
    const Descriptor directory(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When the open fails, fsync() is not called, so errno still tells why the open failed.
    if (directory.fd < 0 || ::fsync(directory.fd) != 0) {
        *error = errnoText("cannot sync", folder, errno);
        return nullptr;
    }
    // The descriptor is shared because std::function copies its callable; the file is closed when
    // the last copy goes.
    return [file, path] {
        int rc;
        // A call interrupted by a signal is made again; any other error ends the loop and is
        // reported.
        do {
            rc = ::fdatasync(file->fd);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? QString() : errnoText("cannot sync", path, errno);
    };
}
