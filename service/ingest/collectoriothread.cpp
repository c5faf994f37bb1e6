#include "collectoriothread_p.h"

#include "qracollector_p.h"

#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <future>

#include <fcntl.h>
#include <unistd.h>

CollectorIoThread::CollectorIoThread(QraCollectorPrivate *collector, int index)
    : m_collector(collector)
    , m_index(index)
{ }

CollectorIoThread::~CollectorIoThread()
{
    stop();
    // Sockets handed over after the thread had stopped.
    for (const auto &descriptor : qAsConst(m_descriptors))
        ::close(int(descriptor.first));
    for (int fd : m_wakePipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool CollectorIoThread::start(bool ownThread, QString *error)
{
    if (::pipe(m_wakePipe) != 0) {
        *error = QStringLiteral("no pipe for a connection thread");
        return false;
    }
    for (int fd : m_wakePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!ownThread) {
        setUp();
        return true;
    }
    std::promise<void> running;
    std::future<void> ready = running.get_future();
    m_thread = std::thread([this, &running] {
        // An event loop of its own: Qt adopts the thread and gives it a
        // dispatcher, in which its sockets and timers then run.
        QEventLoop loop;
        setUp();
        m_loop = &loop;
        running.set_value();
        loop.exec();
        m_loop = nullptr;
        tearDown();
    });
    ready.wait();
    return true;
}

void CollectorIoThread::stop()
{
    if (!m_root && !m_thread.joinable())
        return;
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
    } else {
        tearDown();
    }
}

void CollectorIoThread::setUp()
{
    m_root = std::make_unique<QObject>();
    m_notifier = std::make_unique<QSocketNotifier>(m_wakePipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { takeMail(); });
}

void CollectorIoThread::tearDown()
{
    m_notifier.reset();
    // The connections reach into the collector and their pending requests
    // point at them: they go first.
    m_root.reset();
    pending.clear();
}

void CollectorIoThread::wake()
{
    const char byte = 1;
    if (::write(m_wakePipe[1], &byte, 1) < 0) {
        // Full: a wake-up is pending anyway.
    }
}

void CollectorIoThread::post(qintptr descriptor, int number)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        first = m_descriptors.isEmpty() && m_results.isEmpty();
        m_descriptors.append(qMakePair(descriptor, number));
    }
    if (first)
        wake();
}

void CollectorIoThread::postResults(const Results &results)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        first = m_descriptors.isEmpty() && m_results.isEmpty();
        m_results += results;
    }
    if (first)
        wake();
}

void CollectorIoThread::takeMail()
{
    char bytes[64];
    while (::read(m_wakePipe[0], bytes, sizeof bytes) > 0) { }
    QVector<QPair<qintptr, int>> descriptors;
    Results results;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        descriptors.swap(m_descriptors);
        results.swap(m_results);
        stopping = m_stopping;
    }
    for (const auto &descriptor : qAsConst(descriptors)) {
        if (stopping)
            ::close(int(descriptor.first));
        else
            m_collector->open(this, descriptor.first, descriptor.second);
    }
    if (!results.isEmpty())
        m_collector->storeFinished(this, results);
    if (stopping && m_loop)
        m_loop->quit();
}
