#include "replayer.h"

#include "auditlog.h"
#include "clientid.h"
#include "curlglobal.h"
#include "exitguard.h"
#include "request.h"
#include "settings.h"
#include "sigpipeguard.h"
#include "spooldirectory.h"
#include "threadcontrol.h"
#include "transportobject.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

namespace brevant {

namespace {

// With nothing to do, the folder is looked at again this often: another
// process may have left entries for our endpoints.
constexpr int64_t kIdleRescanMs = 60000;
// After something was spooled: the server just failed, so not at once.
constexpr int64_t kFirstWaitMs = 1000;
// A look at the folders that found nothing to send, with nothing spooled
// since, stands for this long: a new object of the same settings then needs
// no look of its own (a host that makes its objects again and again).
constexpr int64_t kQuietLookMs = 1000;
constexpr auto kExitBound = std::chrono::milliseconds(100);
constexpr auto kConsentBound = std::chrono::milliseconds(500);
constexpr int kPollMs = 500;

struct Registration
{
    uint64_t serial;
    Settings settings;
};

struct Backoff
{
    int failures = 0;
    int64_t notBeforeMs = 0; // monotonic
    int64_t retryAfterUntilMs = 0; // what the server asked for; outlives a reset
};

// A success or a new object is a new chance, but not against the server's
// own Retry-After.
void resetBackoff(Backoff &b)
{
    b.failures = 0;
    b.notBeforeMs = b.retryAfterUntilMs;
}

struct State
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Registration> registrations;
    uint64_t generation = 1;
    bool started = false;
    bool stopping = false;
    bool parked = false;
    bool forkedChild = false;
    bool enabled = true;
    bool wake = false;
    bool busy = false; // a replay step runs, outside the lock
    int64_t nextAttemptMs = 0; // monotonic
    int64_t requestedMs = 0; // an earlier attempt asked for; 0: none
    std::map<std::string, Backoff> backoff; // by endpoint
    uint64_t spooled = 0; // entries this process spooled, counted
    int64_t quietSinceMs = 0; // the last look that found nothing to send; 0: none
    uint64_t quietSpooled = 0; // `spooled` at that look
    std::vector<Settings> quietSettings; // what it looked for
    CURLM *multi = nullptr; // the thread's; published so that it can be woken
    std::atomic<bool> abort {false};
    std::atomic<bool> waitingOnBackoff {false};
};

void forkPrepare();
void forkParent();
void forkChild();

State &state()
{
    // Never destroyed: the parked thread waits on it while the process exits.
    static State *const s = [] {
        auto *created = new State;
        pthread_atfork(&forkPrepare, &forkParent, &forkChild);
        return created;
    }();
    return *s;
}

// Every lock of the library is taken by the forking thread, in the order in
// which the library nests them (the replay's state before a folder), so that
// the child finds none held by a thread it does not have.
void forkPrepare()
{
    state().mutex.lock();
    SpoolDirectory::lockAllForFork();
    AuditLog::lockForFork();
    lockClientIdForFork();
}

void unlockLeaves()
{
    unlockClientIdAfterFork();
    AuditLog::unlockAfterFork();
    SpoolDirectory::unlockAllAfterFork();
}

void forkParent()
{
    unlockLeaves();
    state().mutex.unlock();
}

// The child has no replay thread, and gets none: it is usually about to exec.
void forkChild()
{
    unlockLeaves();
    SpoolDirectory::forgetClaimsInChild();
    State &s = state();
    s.started = false;
    s.forkedChild = true;
    s.busy = false;
    s.multi = nullptr;
    new (&s.cv) std::condition_variable;
    s.mutex.unlock();
}

// At load: the handlers are in place before any thread can hold a lock.
[[maybe_unused]] const bool gForkHandlers = (state(), true);

struct ObjectDeleter
{
    void operator()(TransportObject *obj) const { delete obj; }
};

struct Client
{
    Settings settings;
    std::unique_ptr<TransportObject, ObjectDeleter> object;
    CURL *handle = nullptr;

    Client() = default;
    // The handle has one owner: a moved-from client must not clean it up.
    Client(Client &&other) noexcept
        : settings(std::move(other.settings))
        , object(std::move(other.object))
        , handle(std::exchange(other.handle, nullptr))
    { }
    Client &operator=(Client &&other) noexcept
    {
        if (this != &other) {
            release();
            settings = std::move(other.settings);
            object = std::move(other.object);
            handle = std::exchange(other.handle, nullptr);
        }
        return *this;
    }
    ~Client() { release(); }

    void release()
    {
        if (handle) {
            const SigpipeGuard guard;
            curl_easy_cleanup(handle);
            handle = nullptr;
        }
    }
};

bool sameSettings(const Settings &a, const Settings &b)
{
    return a.spoolDir == b.spoolDir && a.bigDataUrl == b.bigDataUrl && a.ga4Url == b.ga4Url
        && a.caFile == b.caFile && a.timeoutMs == b.timeoutMs
        && a.connectTimeoutMs == b.connectTimeoutMs;
}

// An object comes and goes with each of the host's: a client for the same
// settings is kept, with its connection, rather than made again. One with a
// trust file is made again, so that a replaced file is read.
bool reusable(const Client &c, const Settings &settings)
{
    return settings.caFile.empty() && sameSettings(c.settings, settings)
        && c.settings.uaUrl == settings.uaUrl;
}

std::vector<Client> makeClients(const std::vector<Settings> &wanted, std::vector<Client> old)
{
    std::vector<Client> clients;
    const bool curlReady = ensureCurlGlobal().ready;
    for (const Settings &settings : wanted) {
        if (settings.spoolDir.empty())
            continue;
        const bool known = std::any_of(clients.begin(), clients.end(), [&](const Client &c) {
            return sameSettings(c.settings, settings);
        });
        if (known)
            continue;
        const auto kept = std::find_if(old.begin(), old.end(),
                                       [&](const Client &c) { return reusable(c, settings); });
        if (kept != old.end()) {
            clients.push_back(std::move(*kept));
            old.erase(kept);
            continue;
        }
        try {
            Client client;
            client.settings = settings;
            client.object.reset(new TransportObject(settings, clientId(), curlReady));
            clients.push_back(std::move(client));
        } catch (...) { }
    }
    return clients;
}

// One request of the replay, through the thread's multi handle so that exit
// and consent can cut it short at once. False when it was cut short.
bool transfer(Client &client, const SpoolEntry &entry, CURLM *multi, Outcome *outcome,
              long long *retryAfter)
{
    State &s = state();
    // Once the process's exit has begun, nothing more goes out.
    const TransferTicket ticket;
    if (!ticket.admitted())
        return false;
    if (!client.handle)
        client.handle = client.object->newConfiguredHandle();
    CURL *h = client.handle;
    if (!h) {
        outcome->failure = Failure::Other; // kept: the fault is ours, not the entry's
        return true;
    }
    Request::Parts parts;
    parts.sink = entry.sink;
    parts.endpoint = entry.endpoint;
    if (entry.sink == Sink::BigData) {
        parts.body = entry.payload;
        parts.key = entry.key;
        parts.installationId = client.object->installationId();
        parts.runId = entry.runId; // the writing run's, not this one's
    } else {
        parts.query = entry.payload;
    }
    parts.firstAttemptMs = entry.firstAttemptMs;
    Request request(parts);
    const TransportObject &object = *client.object;
    if (!request.apply(h, object.timeoutMs(), object.connectTimeoutMs(),
                       object.endpointLoopback(entry.sink))) {
        outcome->failure = Failure::Other;
        return true;
    }

    bool aborted = false;
    CURLcode code = CURLE_FAILED_INIT;
    {
        const SigpipeGuard guard;
        if (curl_multi_add_handle(multi, h) == CURLM_OK) {
            int running = 1;
            while (running > 0) {
                if (curl_multi_perform(multi, &running) != CURLM_OK)
                    break;
                if (running == 0)
                    break;
                if (s.abort.load(std::memory_order_acquire) || exitBegun()) {
                    aborted = true;
                    break;
                }
                curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
                if (s.abort.load(std::memory_order_acquire)) {
                    aborted = true;
                    break;
                }
            }
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h)
                    code = msg->data.result;
            }
            curl_multi_remove_handle(multi, h);
        }
    }
    const Request::Answer answer = request.finish(h);
    *retryAfter = answer.retryAfterSeconds;
    // Cut short by the exit (the exit guard's progress callback) or consent.
    if (aborted || exitBegun() || s.abort.load(std::memory_order_acquire))
        return false;
    if (code == CURLE_OK) {
        outcome->status = answer.status;
    } else {
        outcome->failure = classifyCurlError(code);
        if (outcome->failure == Failure::None)
            outcome->failure = Failure::Other;
    }
    return true;
}

double jitter()
{
    thread_local std::minstd_rand engine(std::random_device {}());
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

void replayOne(Client &client, SpoolDirectory &dir, const std::string &claimed,
               const EntryName &name, const SpoolEntry &entry, CURLM *multi)
{
    State &s = state();
    Outcome outcome;
    long long retryAfter = 0;
    const int64_t startMs = wallClockMs();
    if (!transfer(client, entry, multi, &outcome, &retryAfter)) {
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopping)
            return; // the claim stays; the next run takes it back
        // Consent went off: the entry goes if it is the declining product's;
        // another product's is given back.
        if (!s.enabled && name.product == currentProduct())
            dir.remove(claimed);
        else
            dir.release(claimed);
        return;
    }
    enum class Then { Remove, Release };
    Then then = Then::Remove;
    SpoolAction action = SpoolAction::None;
    if (outcome.sent()) {
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (const auto it = s.backoff.find(entry.endpoint); it != s.backoff.end())
            resetBackoff(it->second);
    } else if (isPassingFailure(outcome) || outcome.failure == Failure::Other) {
        // Other: a fault of this process (no memory, no handle) or one we
        // cannot tell; the entry is kept rather than lost, and waits.
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            Backoff &b = s.backoff[entry.endpoint];
            ++b.failures;
            const int64_t now = monotonicMs();
            if (const int64_t asked = retryAfterMs(retryAfter); asked > 0)
                b.retryAfterUntilMs = std::max(b.retryAfterUntilMs, now + asked);
            b.notBeforeMs = std::max(
                {b.notBeforeMs, now + backoffMs(b.failures, jitter()), b.retryAfterUntilMs});
            s.waitingOnBackoff.store(true, std::memory_order_relaxed);
        }
        if (isExpired(name, wallClockMs(), SpoolLimits())) {
            action = SpoolAction::Expired;
        } else {
            then = Then::Release;
            action = SpoolAction::Spooled;
        }
    }
    // Told before the entry changes: whoever watches the folder reads the
    // line once the entry is gone.
    if (AuditLog::enabled()) {
        AuditRecord record;
        record.timeMs = startMs;
        record.sink = entry.sink;
        record.endpoint = entry.endpoint;
        std::string query;
        if (entry.sink == Sink::Ga4) {
            const size_t q = entry.endpoint.find('?');
            if (q != std::string::npos)
                query = entry.endpoint.substr(q + 1) + '&';
            query += entry.payload;
            record.request = query;
        } else {
            record.request = entry.payload;
        }
        record.outcome = outcome;
        record.replay = true;
        record.spool = action;
        AuditLog::append(record);
    }
    if (then == Then::Release)
        dir.release(claimed);
    else
        dir.remove(claimed);
    if (!outcome.sent())
        debugFailure(entry.sink, outcome, entry.endpoint, true);
}

Client *clientFor(std::vector<Client> &clients, const std::string &dir, const EntryName &name)
{
    for (Client &c : clients) {
        if (c.settings.spoolDir != dir || !c.object->endpointUsable(name.sink))
            continue;
        if (endpointHash(c.object->endpointUrl(name.sink)) == name.endpointHash)
            return &c;
    }
    return nullptr;
}

// At most one replay; answers how long to wait before the next step, and
// whether the folders held nothing at all for the clients.
int64_t step(std::vector<Client> &clients, CURLM *multi, bool *nothing)
{
    *nothing = false;
    State &s = state();
    std::set<std::string> dirs;
    for (const Client &c : clients)
        dirs.insert(c.settings.spoolDir);
    int64_t soonest = std::numeric_limits<int64_t>::max();
    for (const std::string &path : dirs) {
        const std::shared_ptr<SpoolDirectory> dir = SpoolDirectory::forPath(path);
        const std::vector<EntryName> entries = dir->tidy(wallClockMs());
        for (const EntryName &name : entries) {
            if (name.claimed)
                continue;
            // A GA4 hit is dated by its arrival and tied to its run's
            // session: another run's, however recent, is never sent.
            if (name.sink == Sink::Ga4 && !dir->writtenHere(name))
                continue;
            Client *client = clientFor(clients, path, name);
            if (!client)
                continue;
            const std::string &endpoint = client->object->endpointUrl(name.sink);
            {
                const std::lock_guard<std::mutex> lock(s.mutex);
                if (!s.enabled || s.stopping)
                    return kIdleRescanMs;
                const auto b = s.backoff.find(endpoint);
                const int64_t now = monotonicMs();
                if (b != s.backoff.end() && b->second.notBeforeMs > now) {
                    soonest = std::min(soonest, b->second.notBeforeMs - now);
                    continue;
                }
            }
            const std::string claimed = dir->claim(name, wallClockMs());
            if (claimed.empty())
                continue;
            const std::optional<SpoolEntry> entry = dir->read(claimed);
            if (!entry)
                continue;
            if (entry->endpoint != endpoint || entry->sink != name.sink) {
                dir->release(claimed);
                continue;
            }
            s.waitingOnBackoff.store(false, std::memory_order_relaxed);
            replayOne(*client, *dir, claimed, name, *entry, multi);
            // The next one at once: one at a time is the service's pace, and
            // a failure has set its endpoint's wait.
            return 0;
        }
    }
    const bool blocked = soonest != std::numeric_limits<int64_t>::max();
    s.waitingOnBackoff.store(blocked, std::memory_order_relaxed);
    *nothing = !blocked;
    return blocked ? std::max<int64_t>(soonest, 10) : kIdleRescanMs;
}

void run()
{
    State &s = state();
    CURLM *multi = curl_multi_init();
    std::vector<Client> clients;
    uint64_t clientsGeneration = 0;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.multi = multi;
    for (;;) {
        if (s.stopping || !multi) {
            s.parked = true;
            s.cv.notify_all();
            for (;;)
                s.cv.wait(lock);
        }
        if (!s.enabled || s.registrations.empty()) {
            if (!clients.empty()) {
                std::vector<Client> old = std::move(clients);
                clients.clear();
                clientsGeneration = 0;
                lock.unlock();
                old.clear();
                lock.lock();
                continue;
            }
            s.cv.wait(lock);
            continue;
        }
        const int64_t now = monotonicMs();
        int64_t due = s.nextAttemptMs;
        if (s.requestedMs != 0)
            due = std::min(due, s.requestedMs);
        if (!s.wake && now < due) {
            s.cv.wait_for(lock, std::chrono::milliseconds(due - now));
            continue;
        }
        s.wake = false;
        s.requestedMs = 0;
        std::vector<Settings> wanted;
        const bool rebuild = clientsGeneration != s.generation;
        if (rebuild) {
            for (const Registration &r : s.registrations)
                wanted.push_back(r.settings);
            clientsGeneration = s.generation;
        }
        s.abort.store(false, std::memory_order_release);
        s.busy = true;
        const uint64_t spooledAtLook = s.spooled;
        lock.unlock();
        int64_t delay = kIdleRescanMs;
        bool nothing = false;
        std::vector<Settings> looked;
        try {
            if (rebuild)
                clients = makeClients(wanted, std::move(clients));
            delay = step(clients, multi, &nothing);
            if (nothing) {
                for (const Client &c : clients)
                    looked.push_back(c.settings);
            }
        } catch (...) {
            // No memory: try again later, with the clients made anew.
            clientsGeneration = 0;
            nothing = false;
        }
        lock.lock();
        if (nothing) {
            s.quietSinceMs = monotonicMs();
            s.quietSpooled = spooledAtLook;
            s.quietSettings = std::move(looked);
        } else {
            s.quietSinceMs = 0;
        }
        s.busy = false;
        s.cv.notify_all();
        s.nextAttemptMs = monotonicMs() + delay;
    }
}

void exitHook()
{
    Replayer::stopForExit();
}

void startLocked(State &s)
{
    if (s.started || s.forkedChild || s.stopping)
        return;
    try {
        std::thread(&run).detach();
        s.started = true;
    } catch (...) {
        return;
    }
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit(&exitHook);
    }
}

} // namespace

void Replayer::attach(uint64_t objectSerial, const Settings &settings)
{
    if (settings.spoolDir.empty())
        return;
    State &s = state();
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        // Another object of the same settings: the thread has looked at the
        // folder for them already, and what is spooled since wakes it anyway.
        const auto same = [&](const Settings &other) {
            return sameSettings(other, settings) && other.uaUrl == settings.uaUrl;
        };
        // Or the thread looked for them a moment ago, found nothing, and
        // nothing was spooled since.
        const bool lookedJustNow = s.quietSinceMs != 0
            && monotonicMs() - s.quietSinceMs < kQuietLookMs && s.spooled == s.quietSpooled
            && std::any_of(s.quietSettings.begin(), s.quietSettings.end(), same);
        const bool known = s.started
            && (lookedJustNow
                || std::any_of(s.registrations.begin(), s.registrations.end(),
                               [&](const Registration &r) { return same(r.settings); }));
        try {
            s.registrations.push_back({objectSerial, settings});
        } catch (...) {
            return;
        }
        ++s.generation;
        // A new object is a new chance: the waits start over.
        bool waitsCut = false;
        for (auto &entry : s.backoff) {
            Backoff &b = entry.second;
            waitsCut = waitsCut || b.failures != 0 || b.notBeforeMs != b.retryAfterUntilMs;
            resetBackoff(b);
        }
        if (known && !waitsCut)
            return;
        s.wake = true;
        startLocked(s);
    }
    // Outside the lock: the woken thread need not block on it at once.
    s.cv.notify_all();
}

void Replayer::detach(uint64_t objectSerial)
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                                 [&](const Registration &r) { return r.serial == objectSerial; });
    if (it == s.registrations.end())
        return;
    s.registrations.erase(it);
    ++s.generation;
    // Not woken: the thread looks at the registrations before each replay,
    // and lets its clients go at its next wake (within the idle rescan) once
    // none is left. A host that makes its objects again meanwhile, as a
    // re-init does, finds them still connected.
}

void Replayer::noteSpooled()
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    ++s.spooled;
    const int64_t soon = monotonicMs() + kFirstWaitMs;
    // The thread reads the time again before every wait: it needs waking
    // only when the time moves earlier, not once for every entry spooled.
    if (s.requestedMs == 0 || soon < s.requestedMs) {
        s.requestedMs = soon;
        s.cv.notify_all();
    }
}

void Replayer::noteSuccess(const std::string &endpoint)
{
    State &s = state();
    // Cheap when nothing waits: one relaxed load per successful call.
    if (!s.waitingOnBackoff.load(std::memory_order_relaxed))
        return;
    const std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.backoff.find(endpoint);
    if (it == s.backoff.end())
        return;
    resetBackoff(it->second);
    s.wake = true;
    s.cv.notify_all();
}

void Replayer::noteRetryAfter(const std::string &endpoint, int64_t waitMs)
{
    if (waitMs <= 0)
        return;
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    try {
        Backoff &b = s.backoff[endpoint];
        b.retryAfterUntilMs = std::max(b.retryAfterUntilMs, monotonicMs() + waitMs);
        b.notBeforeMs = std::max(b.notBeforeMs, b.retryAfterUntilMs);
    } catch (...) { }
}

void Replayer::setReportingEnabled(bool enabled)
{
    setReportingFlag(enabled);
    State &s = state();
    std::set<std::string> dirs;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        const bool was = std::exchange(s.enabled, enabled);
        if (enabled) {
            // Only a change is news to the thread: every init says so again.
            if (was)
                return;
            s.wake = true;
            lock.unlock();
            s.cv.notify_all();
            return;
        }
        s.abort.store(true, std::memory_order_release);
        if (s.multi)
            curl_multi_wakeup(s.multi);
        s.cv.notify_all();
        // A replay in flight gives its entry up before the folder is emptied.
        s.cv.wait_for(lock, kConsentBound, [&] { return !s.busy; });
        try {
            for (const Registration &r : s.registrations)
                dirs.insert(r.settings.spoolDir);
        } catch (...) { }
    }
    try {
        const std::string configured
            = spoolDirectoryFrom([](const char *name) { return std::getenv(name); });
        if (!configured.empty())
            dirs.insert(configured);
        const uint32_t product = currentProduct();
        for (const std::string &dir : dirs)
            SpoolDirectory::forPath(dir)->clear(product);
    } catch (...) { }
}

void Replayer::stopForExit()
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.abort.store(true, std::memory_order_release);
    if (s.multi)
        curl_multi_wakeup(s.multi);
    s.cv.notify_all();
    if (!s.started)
        return;
    s.cv.wait_for(lock, kExitBound, [&] { return s.parked; });
}

} // namespace brevant
