// The dashboard's readers: a few threads, each with its own connection to
// the store and its own API on it, taking requests in turn from one queue.
// A page asks a dozen questions at once; with a single connection the
// slowest of them would hold up all the others behind it.
#ifndef DASHBOARDREADERS_P_H
#define DASHBOARDREADERS_P_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DashboardApi;

class DashboardReaders
{
public:
    using Job = std::function<void(const DashboardApi *api)>;
    // Called once in each reader's thread before its first job; what it
    // makes lives and dies in that thread (Qt SQL's connections must). It
    // may return null (a job then gets a null API). `index` tells the
    // readers apart, for the connections' names.
    using MakeApi = std::function<std::unique_ptr<DashboardApi>(int index)>;
    // Called in each reader's thread after its last job, when its API has gone.
    using Done = std::function<void(int index)>;

    DashboardReaders(int count, MakeApi makeApi, Done done = {});
    // Waits for the jobs running now; those still queued are dropped.
    ~DashboardReaders();
    DashboardReaders(const DashboardReaders &) = delete;
    DashboardReaders &operator=(const DashboardReaders &) = delete;

    // From any thread; job runs in one of the readers' threads.
    void post(Job job);

private:
    void run(int index);

    MakeApi m_makeApi;
    Done m_done;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs; // under m_mutex
    bool m_stopping = false; // under m_mutex
    std::vector<std::thread> m_threads;
};

#endif // DASHBOARDREADERS_P_H
