#include "dashboardreaders_p.h"

#include "dashboardapi.h"

#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

DashboardReaders::DashboardReaders(int count, MakeApi makeApi, Done done)
    : m_makeApi(std::move(makeApi))
    , m_done(std::move(done))
    , m_wakeDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_threads.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        m_threads.emplace_back([this, i] { run(i); });
}

DashboardReaders::~DashboardReaders()
{
    stop();
    if (m_wakeDescriptor >= 0)
        ::close(m_wakeDescriptor);
}

void DashboardReaders::stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    wakeWatcher();
    for (std::thread &thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

void DashboardReaders::post(Job job)
{
    bool fromWatcher = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_jobs.push_back(std::move(job));
        fromWatcher = m_watcher == std::this_thread::get_id();
    }
    // The watcher looks at the queue itself once its run is over.
    if (!fromWatcher)
        m_wake.notify_one();
}

void DashboardReaders::watch(int descriptor, Run run)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_descriptor = descriptor;
        m_run = std::move(run);
    }
    m_wake.notify_one();
}

void DashboardReaders::wakeWatcher()
{
    const uint64_t one = 1;
    if (m_wakeDescriptor >= 0 && ::write(m_wakeDescriptor, &one, sizeof one) < 0) {
        // The counter is full: a wake-up is pending anyway.
    }
}

DashboardReaders::Job DashboardReaders::watchUntilWork(std::unique_lock<std::mutex> &lock)
{
    m_watcher = std::this_thread::get_id();
    // What the last watcher was told: a first run at once only when the
    // listener has work that its descriptor does not show.
    int timeout = m_timeout;
    for (;;) {
        if (m_stopping)
            break;
        // Another idle reader watches on, so this one can answer what it read.
        if (!m_jobs.empty() && m_idle > 0) {
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_watcher = std::thread::id();
            m_wake.notify_one();
            return job;
        }
        lock.unlock();
        // Without its eventfd (none to be had) a watcher looks at stopping
        // now and then instead.
        if (m_wakeDescriptor < 0 && (timeout < 0 || timeout > 100))
            timeout = 100;
        pollfd descriptors[] = {{m_descriptor, POLLIN, 0}, {m_wakeDescriptor, POLLIN, 0}};
        if (timeout != 0 && ::poll(descriptors, 2, timeout) > 0
            && (descriptors[1].revents & POLLIN)) {
            uint64_t count = 0;
            if (::read(m_wakeDescriptor, &count, sizeof count) < 0) {
                // Already read by another watcher before this one.
            }
        }
        timeout = m_run();
        lock.lock();
        m_timeout = timeout;
    }
    m_watcher = std::thread::id();
    return Job();
}

void DashboardReaders::run(int index)
{
    {
        const std::unique_ptr<DashboardApi> api = m_makeApi ? m_makeApi(index) : nullptr;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            Job job;
            if (m_run && m_watcher == std::thread::id())
                job = watchUntilWork(lock);
            else if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            if (job) {
                lock.unlock();
                job(api.get());
                // What the listener waits for has changed with the answer
                // (the connection's idle time); the watcher looks again.
                wakeWatcher();
                lock.lock();
                continue;
            }
            if (m_stopping)
                break;
            ++m_idle;
            m_wake.wait(lock);
            --m_idle;
        }
    }
    if (m_done)
        m_done(index);
}
