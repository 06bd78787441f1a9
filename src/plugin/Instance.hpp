#pragma once
// One known plugin: the identity read from its definition file and its state.
// Always held through shared references (the manager's map and the metric
// group that serves the plugin).

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ChildProcess.hpp"
#include "plugin/JsonSchemaValidator.hpp"

namespace Common::Plugin {

// The numeric values are part of the state's identity; any value outside the
// first three reads "UNKNOWN".
enum class State : int { DEFINED = 0, RUNNING = 1, ERROR = 2, UNKNOWN = 3 };
using PluginState = State;

// "DEFINED", "RUNNING", "ERROR" or "UNKNOWN".
const char* stateText(State state);

// A plugin as the heartbeat lists it.
struct PluginStatus {
    std::string name;
    std::string state;   // stateText()
    std::string reason;  // why the plugin is in that state; empty when there is nothing to tell
};

// What one run of a plugin gave.
struct RunResult {
    std::vector<nlohmann::json> messages;  // the valid lines, in order
    std::uint64_t invalidMessageCount = 0;
    bool collected = false;  // the run succeeded with at least one valid message
};

class Instance {
public:
    Instance(std::string name, std::string pluginLocation, nlohmann::json definition, std::string definitionPath,
             std::string userMessageSchemaPath = {});
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Copies, because the monitor thread may replace the description while a
    // collection or the heartbeat reads it.
    std::string name() const;
    std::string location() const;
    nlohmann::json definition() const;
    const std::string& definitionPath() const { return definitionPath_; }
    const std::string& userMessageSchemaPath() const { return userMessageSchemaPath_; }

    // Replaces the definition; "name" and "pluginLocation", when present as
    // strings, replace the name and the location.
    void setDescription(const nlohmann::json& definition);

    State state() const { return state_.load(); }
    // The state and why the plugin is in it (empty unless it was refused).
    std::pair<State, std::string> status() const;
    // Sets the state; the reason replaces the one before.
    void setState(State state, std::string reason = {});

    // Set by the manager when a user other than root or the agent's could
    // change the definition file: the plugin then never runs. Empty once the
    // file is trusted again. Returns whether the refusal changed.
    bool setDefinitionRefusal(const std::string& reason);
    std::string definitionRefusal() const;

    // One run of the plugin with `child`: starts the program, reads its
    // output, keeps the lines that are valid messages. The result belongs to
    // this run alone. Runs of one instance never overlap: a run waits for the
    // one in progress to end, and does not start at all when `child` is
    // killed meanwhile (with wakeWaitingRuns() after the kill).
    RunResult run(Platform::ChildProcess& child);
    // Lets runs waiting for their turn see that their child was killed.
    void wakeWaitingRuns();
    // Runs waiting for the one in progress to end.
    std::size_t waitingRuns() const;

    // For a single caller (the validation mode): a run with the instance's
    // own child process, whose result messages() and invalidMessageCount()
    // then give. True when the run succeeded with at least one valid message.
    bool collect();
    const std::vector<nlohmann::json>& messages() const { return lastRun_.messages; }
    std::uint64_t invalidMessageCount() const { return lastRun_.invalidMessageCount; }
    // Ends the run of collect() in progress, with everything it started. Safe
    // from any thread; does nothing between runs.
    void cancel();
    // Whether standard error of the program is captured and logged.
    bool stderrCapture() const { return stderrCapture_; }

private:
    RunResult runInTurn(Platform::ChildProcess& child);
    void parseOutput(const std::string& output, const std::string& name, RunResult& result);

    mutable std::mutex descriptionMutex_;  // guards name_, pluginLocation_, definition_, definitionRefusal_
    std::string name_;
    std::string pluginLocation_;
    nlohmann::json definition_;
    std::string definitionRefusal_;
    const std::string definitionPath_;
    const std::string userMessageSchemaPath_;
    mutable std::mutex statusMutex_;  // guards reason_ and changes of state_
    std::atomic<State> state_{State::DEFINED};
    std::string reason_;
    // Why the program was refused at the last run, so that a refusal is logged
    // when it begins or changes rather than at every run. Used by the run in
    // progress only.
    std::string programRefusal_;
    bool stderrCapture_ = false;

    mutable std::mutex turnMutex_;  // guards busy_ and waiting_
    std::condition_variable turnEnded_;
    bool busy_ = false;  // a run is in progress
    std::size_t waiting_ = 0;
    JsonSchemaValidator outputValidator_;  // used by the run in progress only

    Platform::ChildProcess ownChild_;  // collect()'s
    RunResult lastRun_;                // collect()'s latest
};

}  // namespace Common::Plugin
