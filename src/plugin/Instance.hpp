#pragma once
// One known plugin: the identity read from its definition file and its state.
// Always held through shared references (the manager's map and the metric
// group that serves the plugin).

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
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
    void setState(State state) { state_.store(state); }

    // One run of the plugin: starts the program, reads its output, keeps the
    // lines that are valid messages. True when the run succeeded with at least
    // one valid message. Only one run at a time per instance.
    bool collect();
    // Valid messages and invalid line count of the latest run.
    const std::vector<nlohmann::json>& messages() const { return messages_; }
    std::uint64_t invalidMessageCount() const { return invalidMessageCount_; }
    // Kills the program of the run in progress, with its process group; the
    // run then fails. Safe from any thread; does nothing between runs. No
    // process of a run outlives collect(), so none outlives the instance.
    void cancel();
    // Whether standard error of the program is captured to a temporary file.
    bool stderrCapture() const { return stderrCapture_; }

private:
    void parseOutput(const std::string& output, const std::string& name);

    mutable std::mutex descriptionMutex_;  // guards name_, pluginLocation_, definition_
    std::string name_;
    std::string pluginLocation_;
    nlohmann::json definition_;
    const std::string definitionPath_;
    const std::string userMessageSchemaPath_;
    std::atomic<State> state_{State::DEFINED};
    std::vector<nlohmann::json> messages_;
    std::uint64_t invalidMessageCount_ = 0;
    bool stderrCapture_ = false;
    Platform::ChildProcess child_;
    JsonSchemaValidator outputValidator_;  // used by the run in progress only
};

}  // namespace Common::Plugin
