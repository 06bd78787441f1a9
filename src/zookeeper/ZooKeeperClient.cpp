/*
 * Opens a ZooKeeper session, checks that the znodes the collector needs exist, and turns the
 * library's asynchronous calls and watch events into blocking reads and handlers run by the
 * caller. Each request goes through runAttempt, which registers a shared state under a token,
 * issues the call and waits until a completion fills that state or the deadline passes. Watch
 * events take another path: onWatcherEvent only queues them on the library's thread, and
 * processQueuedEvents later merges them and runs the handlers. `mutex` guards the session and the
 * handlers' data, while `queueMutex` guards just the event queue and is taken after `mutex` when
 * both are needed. connect() must have stored a session before queued events of that session are
 * accepted.
 */
#include "zookeeper/ZooKeeperClient.hpp"

#include "platform/Threads.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "logging/HourlyThrottle.hpp"
#include "logging/LogStream.hpp"

namespace Common::ZooKeeper {

using Logging::log;
using Logging::SeverityLevels;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Longest single sleep or wait in the loops here, so a shutdown request or a passed deadline is
// noticed within about 100 ms. It also serves as the pause between two attempts of a request.
constexpr auto pollStep = std::chrono::milliseconds(100);

// Shared by data reads and existence checks; the latter leave `data` empty. The waiter and the
// completion each hold a shared_ptr to it, so it lives until the later of the two lets go. The
// result fields are written and read under `mutex`, and `completed` is the condition the waiter
// tests.
struct AsyncGetDataState {
    std::mutex mutex;
    std::condition_variable done;
    std::string path;
    std::uint64_t token = 0;
    int resultCode = ZOPERATIONTIMEOUT;
    bool completed = false;
    std::string data;
    Stat stat{};
};

struct AsyncGetChildrenState {
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t token = 0;
    int resultCode = ZOPERATIONTIMEOUT;
    bool completed = false;
    std::vector<std::string> children;
};

// Completions receive a token instead of a pointer, so one that arrives after
// its waiter gave up finds nothing and touches no released memory.
template <typename State>
class RequestRegistry {
public:
    // Tokens count up from 1. Zero is skipped even after the counter wraps, so a null argument
    // never matches an entry. The token is stored and the entry inserted under one lock, which
    // makes the request findable before it is issued.
    std::uint64_t add(std::shared_ptr<State> state) {
        std::lock_guard lock(mutex_);
        if (next_ == 0) {
            next_ = 1;
        }
        const std::uint64_t token = next_++;
        state->token = token;
        entries_.emplace(token, std::move(state));
        return token;
    }
    // Finding and erasing happen under one lock, so a completion and a waiter that gives up cannot
    // both obtain the entry: whoever comes second gets nullptr. The registry's lock is released on
    // return, before the caller locks the state.
    std::shared_ptr<State> take(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(token);
        if (found == entries_.end()) {
            return nullptr;
        }
        auto state = std::move(found->second);
        entries_.erase(found);
        return state;
    }
    void remove(std::uint64_t token) { take(token); }

private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<State>> entries_;
};

// One registry serves data reads and existence checks of all clients in the process, so their
// tokens cannot collide. The children registry counts separately and may hand out the same
// numbers, which is why each completion must look in the registry its request was added to.
RequestRegistry<AsyncGetDataState>& dataRegistry() {
    static RequestRegistry<AsyncGetDataState> registry;
    return registry;
}

RequestRegistry<AsyncGetChildrenState>& childrenRegistry() {
    static RequestRegistry<AsyncGetChildrenState> registry;
    return registry;
}

// The number itself travels in the pointer value; the pointer must not be dereferenced. tokenOf
// reverses the conversion when the library hands the argument back.
const void* tokenArgument(std::uint64_t token) {
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(token));
}

std::uint64_t tokenOf(const void* argument) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(argument));
}

// Runs on a library thread. Taking the entry first decides whether anybody still waits; if not,
// the answer is dropped. The value and the stat are copied because the library's buffers are valid
// only during the callback.
void dataCompletion(int rc, const char* value, int valueLength, const Stat* stat, const void* argument) {
    auto state = dataRegistry().take(tokenOf(argument));
    if (!state) {
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        state->resultCode = rc;
        // A failed read or a node without data passes no usable buffer, so `data` stays empty and
        // the result code tells the two apart.
        if (value != nullptr && valueLength > 0) {
            state->data.assign(value, static_cast<std::size_t>(valueLength));
        }
        if (stat != nullptr) {
            state->stat = *stat;
        }
        state->completed = true;
    }
    // Notified after the lock is released, so the woken waiter does not block on it at once. The
    // local shared_ptr keeps the condition variable alive even if the waiter has already seen
    // `completed` and returned.
    state->done.notify_all();
}

// Uses the data registry and its state type, as an existence check yields the same code and stat
// without a value. Requests that pass this completion must therefore be added to dataRegistry().
void existsCompletion(int rc, const Stat* stat, const void* argument) {
    auto state = dataRegistry().take(tokenOf(argument));
    if (!state) {
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        state->resultCode = rc;
        if (stat != nullptr) {
            state->stat = *stat;
        }
        state->completed = true;
    }
    state->done.notify_all();
}

void childrenCompletion(int rc, const String_vector* strings, const void* argument) {
    auto state = childrenRegistry().take(tokenOf(argument));
    if (!state) {
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        state->resultCode = rc;
        state->children.clear();
        // On failure the vector may be null; the list then stays empty and the result code carries
        // the reason. The names are copied because the library owns the vector and releases it
        // after the callback.
        if (strings != nullptr) {
            for (int i = 0; i < strings->count; ++i) {
                state->children.emplace_back(strings->data[i]);
            }
        }
        state->completed = true;
    }
    state->done.notify_all();
}

// One request and its wait (shared by data reads and children checks). Leaves
// the state with completed false and the result -7 when the deadline passed.
template <typename State, typename Issue>
void runAttempt(RequestRegistry<State>& registry, const std::shared_ptr<State>& state, Issue&& issue,
                SteadyClock::time_point deadline) {
    // Registration has to come before the call: the completion may run on the library's thread
    // before `issue` returns, and it would otherwise find no entry and lose the answer.
    const std::uint64_t token = registry.add(state);
    const int rc = issue(tokenArgument(token));
    // A request refused on the spot gets no completion, so waiting for one would use up the whole
    // deadline. The refusal is recorded as a completed result, and callers handle it like an
    // answer from the server.
    if (rc != ZOK) {
        registry.remove(token);
        std::lock_guard lock(state->mutex);
        state->resultCode = rc;
        state->completed = true;
    }
    std::unique_lock lock(state->mutex);
    while (!state->completed) {
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            break;
        }
        // The loop tests `completed` again after every wake-up, so spurious ones do no harm. With
        // 250 ms left and no answer, it waits 100, 100 and then 50 ms.
        state->done.wait_for(lock, std::min<SteadyClock::duration>(deadline - now, pollStep));
    }
    // Here the registry's lock is taken while the state's is held. That cannot deadlock, because a
    // completion lets go of the registry before it locks the state. A completion that took the
    // entry just before this removal may still fill the state afterwards, so callers must read it
    // under its mutex.
    if (!state->completed) {
        registry.remove(token);
        state->resultCode = ZOPERATIONTIMEOUT;
    }
}

// The library writes its diagnostics here instead of on the terminal. While a
// server is down it reports every few hundred milliseconds, so these records
// go to debug level rather than filling the log and the heartbeat's error list.
void libraryLog(const char* message) {
    if (message == nullptr) {
        return;
    }
    std::string text(message);
    // The log call makes its own record, so line endings the message brings along are cut off:
    // "text\r\n" becomes "text". A message made only of line endings ends up empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    log(SeverityLevels::Debug) << "ZooKeeper library: " << text;
}

// The 3.8 library dereferences a null handle instead of refusing it, so a
// call without a session is refused here the way the library documents.
int libraryGet(zhandle_t* handle, const char* path, int watch, data_completion_t completion,
               const void* token) {
    // The refusal comes back as an ordinary return code, so runAttempt treats it as a rejected
    // request and does not wait.
    return handle == nullptr ? ZBADARGUMENTS : zoo_aget(handle, path, watch, completion, token);
}

int libraryGetChildren(zhandle_t* handle, const char* path, int watch, strings_completion_t completion,
                       const void* token) {
    return handle == nullptr ? ZBADARGUMENTS : zoo_aget_children(handle, path, watch, completion, token);
}

int libraryExists(zhandle_t* handle, const char* path, int watch, stat_completion_t completion,
                  const void* token) {
    return handle == nullptr ? ZBADARGUMENTS : zoo_aexists(handle, path, watch, completion, token);
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

std::string existsLine(const ZnodeExistsResult& result) {
    std::string line =
        "ZooKeeper exists check path='" + result.path + "' result=" + Client::resultText(result.resultCode);
    if (!result.completed) {
        line += " completed=false";
    }
    // The stat means something only after success. Results built by checkChildren carry an empty
    // Stat, since a children listing has none per name, so their numbers print as 0.
    if (result.resultCode == ZOK) {
        line += " czxid=" + std::to_string(result.stat.czxid) +
                " mzxid=" + std::to_string(result.stat.mzxid) +
                " version=" + std::to_string(result.stat.version) +
                " dataLength=" + std::to_string(result.stat.dataLength) +
                " numChildren=" + std::to_string(result.stat.numChildren);
    }
    return line;
}

}  // namespace

// `shutdownFlag_` is borrowed and must outlive the client. The three calls start as the wrappers
// that refuse a null handle, and the setters can replace them.
Client::Client(std::string connectString_, std::string guid_, std::string rootPath_,
               const std::atomic<bool>* shutdownFlag_, ClientSettings settings)
    : connectString(std::move(connectString_)),
      guid(std::move(guid_)),
      rootPath(std::move(rootPath_)),
      shutdownFlag(shutdownFlag_),
      settings_(settings),
      dataCall_(libraryGet),
      childrenCall_(libraryGetChildren),
      existsCall_(libraryExists) {}

// The library holds `this` as the watcher context, so the session has to be closed while the
// members still exist. Otherwise a late event would touch a destroyed queue or mutex.
Client::~Client() {
    close();
}

// Takes the handlers' mutex, so a handler that is running keeps its calls until it ends. connect()
// passes zoo_aget_children directly for its check of the required znodes, so that check does not
// use the replacement.
void Client::setLibraryCalls(DataCall dataCall, ChildrenCall childrenCall) {
    std::lock_guard lock(mutex);
    dataCall_ = std::move(dataCall);
    childrenCall_ = std::move(childrenCall);
}

void Client::setExistsCall(ExistsCall existsCall) {
    std::lock_guard lock(mutex);
    existsCall_ = std::move(existsCall);
}

// Makes a single attempt without retry and holds the mutex while it waits, by default for up to 2
// seconds. The mutex is recursive, so processQueuedEvents can call this with it already held.
int Client::watchForCreation(const std::string& path) {
    std::lock_guard lock(mutex);
    // A read that finds no node leaves no watch behind; only an existence check does.
    auto state = std::make_shared<AsyncGetDataState>();
    state->path = path;
    runAttempt(
        dataRegistry(), state,
        [&](const void* token) { return existsCall_(session, path.c_str(), 1, existsCompletion, token); },
        SteadyClock::now() + settings_.attemptCap);
    int code = ZOPERATIONTIMEOUT;
    {
        std::lock_guard stateLock(state->mutex);
        code = state->resultCode;
    }
    if (code == ZOK) {
        // Created again before the watch was set: its creation event will never come.
        std::lock_guard queueLock(queueMutex);
        // The event carries the current session's handle, since processQueuedEvents drops events
        // whose handle differs. When called from there, the batch has already been swapped out, so
        // this event is handled on the next call.
        eventQueue.push_back({session, ZOO_CREATED_EVENT, ZOO_CONNECTED_STATE, path});
        log(SeverityLevels::Debug) << "The znode " << path << " exists again; reading it.";
    } else {
        log(SeverityLevels::Debug) << "Watching for the znode " << path
                                   << " to be created. Result=" << resultText(code);
    }
    return code;
}

std::size_t Client::queuedEventCount() {
    std::lock_guard lock(queueMutex);
    return eventQueue.size();
}

bool Client::shutdownRequested() const {
    return shutdownFlag != nullptr && shutdownFlag->load();
}

// The flag is tested before the deadline, so even a wait of zero reports a shutdown already
// requested. A wait of 5000 ms is slept in steps of at most 100 ms and ends early once the flag is
// set.
bool Client::waitForShutdown(std::chrono::milliseconds wait) const {
    const auto deadline = SteadyClock::now() + wait;
    for (;;) {
        if (shutdownRequested()) {
            return true;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(deadline - now, pollStep));
    }
}

// The session is detached under the mutex and closed outside it. Other threads see no session from
// that moment and are not held up while the library shuts its threads down. A second call finds
// null and does nothing.
void Client::close() {
    zhandle_t* closing = nullptr;
    {
        std::lock_guard lock(mutex);
        std::swap(closing, session);
    }
    if (closing != nullptr) {
        zookeeper_close(closing);
    }
}

bool Client::isConnected() {
    std::lock_guard lock(mutex);
    return session != nullptr && zoo_state(session) == ZOO_CONNECTED_STATE;
}

// True without a session, or when the library has given the session up, as with an expired one,
// which ZooKeeper never revives: only a new handle helps then. A session still being recovered
// returns false, so the library's own attempt is not cut off.
bool Client::needsReconnect() {
    std::lock_guard lock(mutex);
    if (session == nullptr) {
        return true;
    }
    const int state = zoo_state(session);
    // Between its own reconnection attempts this client library reports state 0; it is
    // still recovering the session by itself, so that is not a dead session.
    return state != 0 && state != ZOO_CONNECTING_STATE && state != ZOO_ASSOCIATING_STATE &&
           state != ZOO_CONNECTED_STATE;
}

std::optional<int> Client::sessionState() {
    std::lock_guard lock(mutex);
    if (session == nullptr) {
        return std::nullopt;
    }
    return zoo_state(session);
}

// One resolvable host is enough, and the rest are then not tried. The map keeps the first port
// seen for a host and sorts by name: "zk2:2181,zk1:2181,zk1:2182" tries zk1:2181 first, then
// zk2:2181.
bool Client::resolveHosts(bool logAllowed) {
    std::map<std::string, std::string> hosts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = connectString.find(',', start);
        const std::string piece =
            connectString.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Split at the last colon, so colons inside the host part stay there. A piece without one,
        // including the empty piece after a trailing comma, is reported and skipped.
        const std::size_t colon = piece.rfind(':');
        if (colon == std::string::npos) {
            log(SeverityLevels::Warning) << "Invalid zookeeper host " << piece;
        } else {
            hosts.emplace(piece.substr(0, colon), piece.substr(colon + 1));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    for (const auto& [host, port] : hosts) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        // Only the fact that an address was found matters. The list is freed at once, and the
        // library later receives the connection string itself, not these addresses.
        const bool any = rc == 0 && found != nullptr;
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        if (any) {
            return true;
        }
        if (logAllowed) {
            if (rc != 0) {
                log(SeverityLevels::Warning) << "Unable to resolve zookeeper host " << host << ":" << port;
            } else {
                log(SeverityLevels::Warning) << "Unable to resolve zookeeper host " << connectString;
            }
        }
    }
    return false;
}

// Each pass of the loop does one of two jobs. Without a stored session it opens a handle, verifies
// the required znodes and stores it; with one it loads the start-up data and returns. A failure in
// either closes the handle, waits and starts over with a new one, so the loop ends only on success
// or shutdown.
void Client::connect() {
    std::unique_lock single(connectMutex_, std::try_to_lock);
    if (!single.owns_lock()) {
        // Two connects on one client would close each other's new sessions.
        log(SeverityLevels::Debug) << "A ZooKeeper connection is already being made; waiting for it.";
        std::lock_guard wait(connectMutex_);
        return;
    }
    close();
    // No hour of the day equals 25, so the first failure of every connect() is logged, whatever an
    // earlier call had recorded.
    lastLoggedHour_ = 25;
    for (;;) {
        zhandle_t* stored = nullptr;
        {
            std::lock_guard lock(mutex);
            stored = session;
        }
        if (stored != nullptr) {
            bool kafkaLoaded = false;
            bool collectorLoaded = false;
            {
                // The mutex is held over both loads and the two flags, so other threads see the
                // new data and its change marks together. Both loads run even if the first fails,
                // which lets the warning name each result.
                std::lock_guard lock(mutex);
                kafkaLoaded = loadKafkaNode();
                collectorLoaded = checkCollectorNode();
                if (kafkaLoaded && collectorLoaded) {
                    configurationChanged = true;
                    kafkaConnectionChanged = true;
                    return;
                }
            }
            log(SeverityLevels::Warning) << "Unable to load required ZooKeeper startup data. Reconnecting "
                                            "and retrying before collector starts."
                                         << " KafkaLoaded=" << boolText(kafkaLoaded)
                                         << " CollectorConfigLoaded=" << boolText(collectorLoaded) << ".";
            close();
            if (waitForShutdown(settings_.startupDataFailureWait)) {
                return;
            }
            continue;
        }

        zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
        // This is a wall-clock deadline in whole seconds, and host resolution counts against it. A
        // wait of 15 that starts at second 100.9 ends when the clock reads 115, after about 14.1
        // seconds.
        const std::time_t deadline = std::time(nullptr) + settings_.connectWait.count();
        const int hour = Logging::utcHour(deadline);
        // Repeated connection failures are logged at most once per UTC hour of the deadline, not
        // of the start: an attempt at 10:59:50 with a 15 second wait ends at 11:00:05 and counts
        // as hour 11. The value is fixed for the pass, so all its warnings follow the same
        // decision.
        const bool logAllowed = hour != lastLoggedHour_.load();

        log(SeverityLevels::Debug) << "Opening ZooKeeper connection to " << connectString
                                   << " with session timeout " << settings_.sessionTimeoutMs
                                   << "ms and connect wait " << settings_.connectWait.count() << "s.";
        const bool resolved = resolveHosts(logAllowed);
        log(SeverityLevels::Debug) << "ZooKeeper host resolution for '" << connectString << "' returned "
                                   << boolText(resolved) << ".";

        zhandle_t* handle = nullptr;
        if (resolved) {
            // zookeeper_init2 is zookeeper_init plus the log callback, so that
            // even the first connection attempt stays off the terminal.
            {
                // The library's I/O and completion threads take this name over.
                const Platform::ScopedThreadName naming("zookeeper");
                // `this` comes back as the context of onWatcherEvent, which can run before this
                // call returns. The null client id asks for a new session rather than resuming an
                // old one.
                handle = zookeeper_init2(connectString.c_str(), onWatcherEvent, settings_.sessionTimeoutMs,
                                         nullptr, this, 0, libraryLog);
            }
            log(SeverityLevels::Debug)
                << "zookeeper_init returned " << (handle != nullptr ? "a handle" : "null") << ".";
            if (handle != nullptr) {
                // zookeeper_init2 returns before the session is established, so the state has to
                // be polled. Connection, deadline or shutdown ends the loop, and the checks below
                // find out which it was.
                while (zoo_state(handle) != ZOO_CONNECTED_STATE && std::time(nullptr) < deadline &&
                       !shutdownRequested()) {
                    std::this_thread::sleep_for(pollStep);
                }
            }
        }

        // Tested before the connected state, so a handle that connects just as shutdown is
        // requested is closed here instead of being stored.
        if (shutdownRequested()) {
            log(SeverityLevels::Info) << "Received service shutdown interrupt: signaling shutdown.";
            if (handle != nullptr) {
                zookeeper_close(handle);
            }
            return;
        }

        if (handle != nullptr && zoo_state(handle) == ZOO_CONNECTED_STATE) {
            log(SeverityLevels::Debug)
                << "ZooKeeper connection established. Checking required znodes under " << rootPath << ".";
            const auto results =
                checkChildren(handle, rootPath, {"kafka", "collectors", "configs"}, 0,
                              static_cast<int>(settings_.requiredZnodeBudget.count()), zoo_aget_children);
            // The parent plus three names give four entries in request order: 0 is the root, 1
            // kafka, 2 collectors, 3 configs. The warning below lists them in another order and
            // picks them by these indexes.
            bool allExist = results.size() == 4;
            for (const auto& result : results) {
                log(SeverityLevels::Debug) << existsLine(result);
                allExist = allExist && result.resultCode == ZOK;
            }
            if (!allExist) {
                if (logAllowed) {
                    auto code = [&](std::size_t index) {
                        return resultText(index < results.size() ? results[index].resultCode
                                                                 : ZOPERATIONTIMEOUT);
                    };
                    log(SeverityLevels::Warning)
                        << rootPath << ", " << rootPath << "/collectors, " << rootPath << "/configs, and "
                        << rootPath << "/kafka must exist in zookeeper for collector to run. Will Retry..."
                        << " Results: root=" << code(0) << ", collectors=" << code(2)
                        << ", configs=" << code(3) << ", kafka=" << code(1) << ".";
                    lastLoggedHour_ = hour;
                }
                // The handle was never stored, so close() would not find it; it must be released
                // here before the next pass opens another.
                zookeeper_close(handle);
                if (waitForShutdown(settings_.requiredZnodeFailureWait)) {
                    return;
                }
                continue;
            }
            log(SeverityLevels::Debug) << "All required ZooKeeper znodes exist.";
            zhandle_t* replaced = nullptr;
            {
                std::lock_guard lock(mutex);
                replaced = session;
                session = handle;
            }
            if (replaced != nullptr) {
                zookeeper_close(replaced);
            }
            // Storing the session is not the end: the next pass finds it and loads the start-up
            // data, and only that makes connect() return successfully.
            continue;
        }

        if (handle != nullptr) {
            log(SeverityLevels::Debug)
                << "ZooKeeper connection did not reach connected state before timeout. "
                << "Current state=" << stateName(zoo_state(handle)) << ".";
        }
        if (logAllowed) {
            log(SeverityLevels::Warning)
                << "Unable to connect to Zookeeper at (" << connectString << ") will retry...";
            lastLoggedHour_ = hour;
        }
        // A stop request must not wait out the pause.
        const bool stopping = waitForShutdown(settings_.connectFailurePause);
        // The handle stays open during the pause, but a connection it makes by then is not used.
        // It is closed here whether the loop stops or goes on, since the next pass creates its
        // own.
        if (handle != nullptr) {
            zookeeper_close(handle);
        }
        if (stopping) {
            log(SeverityLevels::Info) << "Received service shutdown interrupt: signaling shutdown.";
            return;
        }
    }
}

// Repeats the read until an answer is final or the budget is spent, and then returns the last
// attempt's result. Each attempt is capped separately: with a budget of 5000 ms, a cap of 2000 and
// no answers, attempts run from 0 to 2000, 2100 to 4100 and 4200 to 5000. Even a budget of zero
// issues one request.
ZnodeReadResult Client::readZnode(zhandle_t* handle, const std::string& path, int watch, int budgetMs,
                                  const DataCall& dataCall) {
    const auto overall = SteadyClock::now() + std::chrono::milliseconds(budgetMs);
    ZnodeReadResult result;
    result.path = path;
    for (;;) {
        const auto attemptDeadline = std::min(overall, SteadyClock::now() + settings_.attemptCap);
        // Every attempt gets a fresh state, so a late answer to an earlier one cannot mix with
        // this result.
        auto state = std::make_shared<AsyncGetDataState>();
        state->path = path;
        runAttempt(
            dataRegistry(), state,
            [&](const void* token) { return dataCall(handle, path.c_str(), watch, dataCompletion, token); },
            attemptDeadline);
        {
            std::lock_guard lock(state->mutex);
            result.resultCode = state->resultCode;
            result.data = state->data;
            result.stat = state->stat;
            result.completed = state->completed;
        }
        const bool retry = !result.completed || isTransientResult(result.resultCode);
        if (!retry) {
            return result;
        }
        const auto now = SteadyClock::now();
        if (now >= overall) {
            return result;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall - now);
        // The conversion cuts fractions off, so less than a millisecond left counts as 0 and skips
        // the pause.
        if (left.count() >= 1) {
            log(SeverityLevels::Debug)
                << "Retrying ZooKeeper data read for " << path << " after transient result.";
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, pollStep));
        }
        // The pause may have used up the budget; checking again avoids issuing a request that has
        // no time left to be answered.
        if (SteadyClock::now() >= overall) {
            return result;
        }
    }
}

// One listing of the parent answers for all names. If it returns kafka and configs while kafka,
// collectors and configs are asked for, the codes are ZOK for the parent, then ZOK, ZNONODE and
// ZOK.
std::vector<ZnodeExistsResult> Client::checkChildren(zhandle_t* handle, const std::string& parentPath,
                                                     const std::vector<std::string>& names, int watch,
                                                     int budgetMs, const ChildrenCall& childrenCall) {
    const auto overall = SteadyClock::now() + std::chrono::milliseconds(budgetMs);
    for (;;) {
        const auto attemptDeadline = std::min(overall, SteadyClock::now() + settings_.attemptCap);
        auto state = std::make_shared<AsyncGetChildrenState>();
        runAttempt(
            childrenRegistry(), state,
            [&](const void* token) {
                return childrenCall(handle, parentPath.c_str(), watch, childrenCompletion, token);
            },
            attemptDeadline);
        int code = ZOPERATIONTIMEOUT;
        bool completed = false;
        std::vector<std::string> children;
        {
            std::lock_guard lock(state->mutex);
            code = state->resultCode;
            completed = state->completed;
            children = state->children;
        }
        std::vector<ZnodeExistsResult> results;
        results.push_back({parentPath, completed ? code : ZOPERATIONTIMEOUT, Stat{}, completed});
        for (const auto& name : names) {
            int nameCode = ZOPERATIONTIMEOUT;
            // Only a successful listing can show that a name is missing. If the listing itself
            // failed, each name takes the parent's code, and without an answer it keeps the
            // timeout code.
            if (completed && code == ZOK) {
                nameCode =
                    std::find(children.begin(), children.end(), name) != children.end() ? ZOK : ZNONODE;
            } else if (completed) {
                nameCode = code;
            }
            results.push_back({parentPath + "/" + name, nameCode, Stat{}, completed});
        }
        // Unlike readZnode, an attempt without an answer ends the check even if budget remains.
        // With the default cap, that is after about 2 seconds, and connect() then does the
        // retrying.
        if (!completed) {
            return results;
        }
        bool anyFailure = false;
        bool allTransient = true;
        for (const auto& result : results) {
            if (result.resultCode != ZOK) {
                anyFailure = true;
                allTransient = allTransient && isTransientResult(result.resultCode);
            }
        }
        // Another listing is worthwhile only if every failing entry is transient. A single lasting
        // failure would remain, so the results go back at once.
        if (!anyFailure || !allTransient) {
            return results;
        }
        const auto now = SteadyClock::now();
        if (now >= overall) {
            return results;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall - now);
        if (left.count() >= 1) {
            log(SeverityLevels::Debug) << "Retrying ZooKeeper root children check after transient result.";
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, pollStep));
        }
        if (SteadyClock::now() >= overall) {
            return results;
        }
    }
}

// Runs on a library thread and must not take `mutex`: a handler may hold that while waiting for a
// completion, and the library delivers completions on the same thread as watcher events, so the
// handler would wait until its deadline. Hence events are only queued here.
void Client::onWatcherEvent(zhandle_t* handle, int type, int state, const char* path, void* context) {
    const std::string shownPath = path != nullptr ? path : "(null)";
    auto* client = static_cast<Client*>(context);
    if (client == nullptr) {
        log(SeverityLevels::Debug) << "Ignoring ZooKeeper watcher event with null client context. type="
                                   << eventName(type) << ", state=" << stateName(state)
                                   << ", path=" << shownPath << ".";
        return;
    }
    // Deletions are queued too: a deleted znode must be watched until it is created again.
    const bool handledType = type == ZOO_CREATED_EVENT || type == ZOO_CHANGED_EVENT ||
                             type == ZOO_CHILD_EVENT || type == ZOO_DELETED_EVENT;
    const bool connected = state == ZOO_CONNECTED_STATE;
    if (handledType && connected && path != nullptr) {
        std::lock_guard lock(client->queueMutex);
        client->eventQueue.push_back({handle, type, state, path});
    } else if (type == ZOO_SESSION_EVENT && connected && client->collectorNodeUnwatched_.exchange(false)) {
        // The library re-arms only the watches it holds; the collector node has none after a failed read.
        log(SeverityLevels::Debug) << "ZooKeeper session connected; checking the collector node again.";
        // The exchange in the condition is evaluated last, so the flag is cleared only by a
        // connected session event and one check is queued per failed read. The event is queued as
        // a creation because that type makes processQueuedEvents call checkCollectorNode.
        std::lock_guard lock(client->queueMutex);
        client->eventQueue.push_back({handle, ZOO_CREATED_EVENT, state, client->collectorNodePath()});
    } else {
        log(SeverityLevels::Debug) << "Ignoring ZooKeeper watcher event. type=" << eventName(type)
                                   << ", state=" << stateName(state) << ", path=" << shownPath
                                   << ", connectedState=" << boolText(connected)
                                   << ", handledType=" << boolText(handledType) << ".";
    }
    // Reached for ignored events too, and only after the queue has been updated and unlocked, so
    // an owner woken by the listener finds the event there. The listener runs with this mutex held
    // and must not call setActivityListener, which would lock it a second time.
    std::lock_guard lock(client->listenerMutex_);
    if (client->activityListener_) {
        client->activityListener_();
    }
}

// Waits for a listener call in progress. Once this returns, the previous listener is no longer
// called, so whatever it refers to may be released.
void Client::setActivityListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    activityListener_ = std::move(listener);
}

// Only exact paths match, so nodes of other collectors or below a tracked node yield None. The
// start value "unassigned" of currentConfigPath has no leading slash and so equals no znode path.
WatchTarget Client::classifyEvent(int type, const std::string& path) {
    std::lock_guard lock(mutex);
    if (type != ZOO_CREATED_EVENT && type != ZOO_CHANGED_EVENT && type != ZOO_CHILD_EVENT &&
        type != ZOO_DELETED_EVENT) {
        return WatchTarget::None;
    }
    if (path == currentConfigPath) {
        return WatchTarget::CurrentConfig;
    }
    if (path == collectorNodePath()) {
        return WatchTarget::CollectorNode;
    }
    if (path == rootPath + "/kafka") {
        return WatchTarget::KafkaNode;
    }
    return WatchTarget::None;
}

// Works in two stages: it first sorts the whole batch into deletions and pending targets, then
// acts once per deleted path and once per target. The mutex stays held throughout, so other
// threads see the result of the batch as a whole.
void Client::processQueuedEvents() {
    std::lock_guard lock(mutex);
    std::vector<QueuedWatcherEvent> events;
    {
        // The swap keeps the queue's lock short, and the library's thread can go on adding events
        // while handlers wait for answers. Whatever arrives from here on is left for the next
        // call.
        std::lock_guard queueLock(queueMutex);
        events.swap(eventQueue);
    }
    if (events.empty()) {
        return;
    }
    const std::string fullCollectorPath = rootPath + "/collectors/" + guid;
    const std::string fullKafkaPath = rootPath + "/kafka";
    // Indexed by the value of WatchTarget, whose largest is 4, hence five slots. A new target with
    // a higher value needs a larger array.
    bool pending[5] = {false, false, false, false, false};
    bool collectorNodeCreated = false;
    std::vector<std::string> deleted;
    for (const auto& event : events) {
        // Events left over from a session that has been replaced or closed are dropped; their
        // watches belonged to that handle and say nothing about the current one.
        if (event.handle != session) {
            log(SeverityLevels::Debug)
                << "Ignoring ZooKeeper watcher event from an inactive session. type=" << eventName(event.type)
                << ", state=" << stateName(event.state) << ", path=" << event.path << ".";
            continue;
        }
        const WatchTarget target = classifyEvent(event.type, event.path);
        if (target == WatchTarget::None) {
            log(SeverityLevels::Debug)
                << "Ignoring ZooKeeper watcher event for untracked path. type=" << eventName(event.type)
                << ", state=" << stateName(event.state) << ", path=" << event.path
                << ", currentConfigPath=" << currentConfigPath << ", fullCollectorPath=" << fullCollectorPath
                << ", fullKafkaPath=" << fullKafkaPath << ".";
            continue;
        }
        if (event.type == ZOO_DELETED_EVENT) {
            if (std::find(deleted.begin(), deleted.end(), event.path) == deleted.end()) {
                deleted.push_back(event.path);
            }
        } else {
            // A flag rather than a count: three changes of the Kafka node in one batch cause one
            // read, which fetches the newest value anyway.
            pending[static_cast<int>(target)] = true;
            collectorNodeCreated = collectorNodeCreated ||
                                   (target == WatchTarget::CollectorNode && event.type == ZOO_CREATED_EVENT);
        }
        log(SeverityLevels::Debug) << "Processing queued ZooKeeper watcher event. type="
                                   << eventName(event.type) << ", state=" << stateName(event.state)
                                   << ", path=" << event.path << ", target=" << targetName(target)
                                   << ", currentConfigPath=" << currentConfigPath << ".";
    }
    // What a deleted znode held stays in force; its re-creation is followed.
    for (const auto& path : deleted) {
        log(SeverityLevels::Warning) << "The znode " << path
                                     << " was deleted. Keeping what it held until it is created again.";
        // If a batch holds both a deletion and the re-creation, the existence check finds the node
        // and queues another creation event. The handler then runs below and once more on the next
        // call.
        watchForCreation(path);
    }
    if (pending[static_cast<int>(WatchTarget::KafkaNode)]) {
        loadKafkaNode();
    }
    // A creation takes precedence over a plain change of the same node, so just one of the two
    // paths runs per batch.
    if (collectorNodeCreated) {
        // Through the check, so that a node deleted again before the read keeps an existence watch.
        checkCollectorNode();
    } else if (pending[static_cast<int>(WatchTarget::CollectorNode)]) {
        HandleCollectorNodeChange();
    }
    // Runs after the collector node's handler. Whether it runs was decided while sorting the
    // batch, by the currentConfigPath valid then.
    if (pending[static_cast<int>(WatchTarget::CurrentConfig)]) {
        HandleConfigNodeChange();
    }
}

}  // namespace Common::ZooKeeper
