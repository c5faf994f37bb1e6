#include "dashboardreaders_p.h"

#include "dashboardapi.h"

DashboardReaders::DashboardReaders(int count, MakeApi makeApi, Done done)
    : m_makeApi(std::move(makeApi))
    , m_done(std::move(done))
{
    m_threads.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        m_threads.emplace_back([this, i] { run(i); });
}

DashboardReaders::~DashboardReaders()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void DashboardReaders::post(Job job)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void DashboardReaders::run(int index)
{
    {
        const std::unique_ptr<DashboardApi> api = m_makeApi ? m_makeApi(index) : nullptr;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping)
                    break;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job(api.get());
        }
    }
    if (m_done)
        m_done(index);
}
