#pragma once
// The agent's single ZooKeeper session and the configuration-assignment
// protocol built on it (collector node, configuration znode, Kafka node).

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace Common::ZooKeeper {

// Waits and budgets; the defaults are the production values, tests shorten them.
struct ClientSettings {
    int sessionTimeoutMs = 300000;
    std::chrono::seconds connectWait{15};  // UTC wall clock, whole seconds
    std::chrono::milliseconds requiredZnodeBudget{15000};
    // No longer used: the agent stopped listing the collectors folder.
    std::chrono::milliseconds childrenBudget{15000};
    std::chrono::milliseconds readBudget{60000};
    std::chrono::milliseconds attemptCap{2000};
    std::chrono::milliseconds connectFailurePause{5000};
    std::chrono::milliseconds requiredZnodeFailureWait{30000};
    std::chrono::milliseconds startupDataFailureWait{5000};
};

// 3 was the collectors folder's children, which the agent no longer watches.
enum class WatchTarget : int {
    None = 0,
    CurrentConfig = 1,
    CollectorNode = 2,
    KafkaNode = 4
};

struct QueuedWatcherEvent {
    const zhandle_t* handle = nullptr;  // compared by identity only
    int type = 0;
    int state = 0;
    std::string path;
};

struct ZnodeReadResult {
    std::string path;
    int resultCode = ZOPERATIONTIMEOUT;
    std::string data;
    Stat stat{};
    bool completed = false;
};

struct ZnodeExistsResult {
    std::string path;
    int resultCode = ZOPERATIONTIMEOUT;
    Stat stat{};
    bool completed = false;
};

// Signatures of zoo_aget and zoo_aget_children, so that tests can stand in for the library.
using DataCall = std::function<int(zhandle_t*, const char*, int, data_completion_t, const void*)>;
using ChildrenCall = std::function<int(zhandle_t*, const char*, int, strings_completion_t, const void*)>;
// Signature of zoo_aexists.
using ExistsCall = std::function<int(zhandle_t*, const char*, int, stat_completion_t, const void*)>;

class Client {
public:
    // Stores the values; no I/O. `shutdownFlag` may be null (never set).
    Client(std::string connectString, std::string guid, std::string rootPath,
           const std::atomic<bool>* shutdownFlag, ClientSettings settings = {});
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocks until a verified session is stored and the start-up data is
    // loaded, or until shutdown is requested. One connect runs at a time: a
    // second caller waits for the one in flight and returns with its outcome.
    void connect();
    void close();
    bool isConnected();
    bool needsReconnect();
    // zoo_state of the stored session; nullopt without one.
    std::optional<int> sessionState();

    // Handles the watcher events queued so far on the calling thread.
    void processQueuedEvents();
    // Called on the library's thread after every watcher event (session
    // states included), so that an owner that sleeps can look at the client.
    void setActivityListener(std::function<void()> listener);

    ZnodeReadResult readZnode(zhandle_t* session, const std::string& path, int watch, int budgetMs,
                              const DataCall& dataCall);
    // The parent first, then one entry per name in the given order.
    std::vector<ZnodeExistsResult> checkChildren(zhandle_t* session, const std::string& parentPath,
                                                 const std::vector<std::string>& names, int watch,
                                                 int budgetMs, const ChildrenCall& childrenCall);

    // Pre-check of the connection string's hosts with the system resolver.
    bool resolveHosts(bool logAllowed);
    // Classifies against the current fields (currentConfigPath, guid, rootPath).
    WatchTarget classifyEvent(int type, const std::string& path);

    static bool isTransientResult(int code);
    static std::string resultText(int code);
    static std::string stateName(int state);
    static std::string eventName(int type);
    static std::string targetName(WatchTarget target);
    static std::string targetName(int target);

    // The library's watcher; `context` is the client.
    static void onWatcherEvent(zhandle_t* handle, int type, int state, const char* path, void* context);

    // Configuration assignment. Each handler holds the mutex for its whole run.
    bool loadKafkaNode();
    // Reads and watches the agent's own collector node only (never its
    // parent's children), so other collectors' registrations cost nothing; a
    // missing node gets an existence watch.
    bool checkCollectorNode();
    bool HandleCollectorNodeChange();
    bool HandleConfigNodeChange();
    bool isUnassignedPath(const std::string& path) const;

    // Accessors; each first handles the queued watcher events.
    bool hasConfigurationChanged();
    nlohmann::json getConfiguration();
    // The same, with the reason the assigned configuration cannot be used
    // (empty when it can); the document is then the last good one.
    nlohmann::json getConfiguration(std::string& error);
    bool hasKafkaConnectionChanged();
    std::string getKafkaConnectionString();
    std::string getConfigurationName();

    // The calls the handlers pass to readZnode and checkChildren; tests replace them. No handler
    // lists children any more; the children call stays for callers that still set it.
    void setLibraryCalls(DataCall dataCall, ChildrenCall childrenCall);
    void setExistsCall(ExistsCall existsCall);
    // Sets an existence watch on a tracked znode that is missing, so that its
    // creation is followed; when it already exists again a creation event is
    // queued at once. Returns the check's result code.
    int watchForCreation(const std::string& path);
    std::size_t queuedEventCount();

private:
    bool shutdownRequested() const;
    // True when shutdown was requested within `wait`.
    bool waitForShutdown(std::chrono::milliseconds wait) const;
    void clearConfiguration();
    bool storeConfigurationText(const std::string& text, const char* handlerName, const std::string& path);
    // Keeps the last good document and reports `error` to the driver.
    void refuseConfiguration(const std::string& error);
    // HandleCollectorNodeChange after its read of the collector node.
    bool applyCollectorNode(const ZnodeReadResult& read);
    std::string collectorNodePath() const;

    nlohmann::json configurationDocument;
    std::string configurationText;
    std::string connectString;
    std::string kafkaConnectionString;
    std::string guid;
    zhandle_t* session = nullptr;
    std::recursive_mutex mutex;
    std::mutex queueMutex;
    bool configurationChanged = false;
    bool kafkaConnectionChanged = false;
    std::vector<QueuedWatcherEvent> eventQueue;
    std::string currentConfigPath = "unassigned";
    // Why the assigned configuration cannot be used; empty when it can.
    std::string configurationError;
    std::string rootPath;
    const std::atomic<bool>* shutdownFlag;

    ClientSettings settings_;
    std::atomic<int> lastLoggedHour_{25};
    DataCall dataCall_;
    ChildrenCall childrenCall_;
    ExistsCall existsCall_;
    std::mutex connectMutex_;
    std::mutex listenerMutex_;
    std::function<void()> activityListener_;
    // A read of the collector node failed transiently and left no watch on
    // it; the next connected session event queues a fresh check.
    std::atomic<bool> collectorNodeUnwatched_{false};
};

}  // namespace Common::ZooKeeper
