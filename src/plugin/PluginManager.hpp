#pragma once
// Keeps one Instance per plugin definition found in the monitor location
// ("plugin/definitions.d" under the configuration directory) and rescans it
// on a thread of its own. The driver reads the "changed" flag to rebuild its
// schedule.
//
// The location must be a folder when the manager is made; later it may go
// and come back: while it is gone there are no plugins, and once it is back
// it is scanned as at start.
//
// A definition file that a user other than root or the agent's could change
// (see Platform::checkOnlyTrustedCanWrite) is still read for its name, so the
// heartbeat lists the plugin with the reason, but the plugin never runs.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/Instance.hpp"
#include "plugin/JsonSchemaValidator.hpp"

namespace Common::Plugin {

class PluginManager {
public:
    static constexpr std::uint64_t defaultPollPeriodMs = 60000;
    // Definition files above this size are refused before they are read.
    static constexpr std::uintmax_t maxDefinitionSize = 1048576;

    // `configurationDirectory` ends with a slash (one is added otherwise).
    // Loads the definition schema and checks the monitor location; a failure
    // of either is logged and disables the manager. Never throws for them.
    explicit PluginManager(const std::string& configurationDirectory,
                           std::uint64_t pollPeriodMs = defaultPollPeriodMs);
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Starts the monitor thread unless the manager is disabled. Throws
    // std::runtime_error when the thread is already running.
    void start();
    // Stops and joins the monitor thread, then forgets every plugin.
    void stop();
    bool isRunning() const;
    bool isEnabled() const { return enabled_.load(); }

    bool hasChanged() const;
    void setChanged(bool changed);
    // Called on the monitor thread when the changed flag is set; set it
    // before start().
    void setChangeListener(std::function<void()> listener) { changeListener_ = std::move(listener); }

    // The plugin of that name, or null.
    std::shared_ptr<Instance> find(const std::string& name) const;
    // (name, state text) and (name, instance) in byte-wise name order.
    std::vector<std::pair<std::string, std::string>> pluginStates() const;
    // As the heartbeat lists them, in the same order.
    std::vector<PluginStatus> pluginStatuses() const;
    std::vector<std::pair<std::string, std::shared_ptr<Instance>>> pluginList() const;

    // One pass of the monitor, on the caller's thread (passes never overlap).
    // A location that no longer exists, or is no longer a folder, counts as
    // an empty one. Returns false when the location could not be listed for
    // another reason (no access, an I/O error); the plugins are then left as
    // they were. Either state is logged once, when it begins.
    bool scanOnce();
    // Passes completed, whatever their outcome.
    std::uint64_t passCount() const { return passes_.load(); }

    const std::string& definitionSchemaPath() const { return definitionSchemaPath_; }
    const std::string& monitorLocation() const { return monitorLocation_; }

private:
    void monitor();
    void processEntry(const std::filesystem::directory_entry& entry, std::set<std::string>& found);
    nlohmann::json readDefinition(const std::string& path);
    // `refusal` says why the file is not trusted, or is empty.
    bool registerDefinition(const nlohmann::json& definition, const std::string& path,
                            const std::string& refusal);
    // A definition file refused (or trusted again), when that changes.
    static void logRefusal(const std::string& name, const std::string& path, const std::string& refusal);
    void removeStale(const std::set<std::string>& found);

    std::thread monitorThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> enabled_{true};
    bool changed_ = false;
    JsonSchemaValidator definitionValidator_;
    std::string definitionSchemaPath_;
    std::string monitorLocation_;
    std::string userMessageSchemaPath_;
    std::uint64_t pollPeriodMs_;
    std::map<std::string, std::shared_ptr<Instance>> plugins_;
    mutable std::mutex changedMutex_;
    mutable std::mutex pluginsMutex_;
    mutable std::mutex threadMutex_;
    std::mutex scanMutex_;  // one pass at a time: the validator is not shared
    // Guarded by scanMutex_.
    bool locationGone_ = false;
    std::string listingFailure_;  // the text of the failure logged last, until a listing succeeds
    std::atomic<std::uint64_t> passes_{0};
    std::condition_variable wakeUp_;
    std::function<void()> changeListener_;
};

}  // namespace Common::Plugin
