// The dashboard's readers: a few threads, each with its own connection to
// the store and its own API on it, taking requests in turn from one queue.
// A page asks a dozen questions at once; with a single connection the
// slowest of them would hold up all the others behind it.
//
// Given a listener to watch, the idle readers also take turns running it,
// one at a time: the reader that reads a request answers it itself, without
// waking another thread to, whenever another idle reader can take over the
// watching. Waking a thread costs an idle processor's wake-up, more on a
// virtual machine than the smallest answers take.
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
    // Runs the listener once, from any reader's thread: the milliseconds
    // until it next has work with its descriptor quiet (-1: none).
    using Run = std::function<int()>;

    DashboardReaders(int count, MakeApi makeApi, Done done = {});
    // Both wait for the jobs running now; those still queued are dropped.
    ~DashboardReaders();
    void stop();
    DashboardReaders(const DashboardReaders &) = delete;
    DashboardReaders &operator=(const DashboardReaders &) = delete;

    // From any thread; job runs in one of the readers' threads.
    void post(Job job);
    // Once: from now on an idle reader waits for `descriptor` to become
    // readable and calls run(); the jobs run() posts are its own.
    void watch(int descriptor, Run run);

private:
    void run(int index);
    // In the watching reader, under the lock: until a job is its own to
    // run (then returned, with the watching handed on) or the readers stop.
    Job watchUntilWork(std::unique_lock<std::mutex> &lock);
    void wakeWatcher();

    MakeApi m_makeApi;
    Done m_done;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs; // under m_mutex
    bool m_stopping = false; // under m_mutex
    int m_idle = 0; // readers waiting for m_wake, under m_mutex
    int m_descriptor = -1; // these four under m_mutex
    Run m_run;
    std::thread::id m_watcher; // none: nobody watches
    int m_timeout = 0; // what the listener's last run said
    int m_wakeDescriptor = -1; // an eventfd, wakes the watcher
    std::vector<std::thread> m_threads;
};

#endif // DASHBOARDREADERS_P_H
