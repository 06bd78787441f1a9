#pragma once
// The metric group that runs one plugin and publishes what it printed.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "groups/plugin/PluginMessageProcessor.hpp"
#include "metrics/MetricGroup.hpp"
#include "platform/ChildProcess.hpp"
#include "plugin/Instance.hpp"

namespace Common::Groups {

class PluginGroup : public Metrics::MetricGroup {
public:
    // `interval` in microseconds. The identifier cache and its schema are
    // "plugin/identifiers.json" and "plugin/schema/identifierSchema.json"
    // under `configurationDirectory`.
    PluginGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                const std::string& configurationDirectory, Plugin::IdentifierRegistry::Clock clock = {});
    ~PluginGroup() override;

    // Appends the messages of the latest collection, in order.
    void serialize(std::vector<nlohmann::json>& out) override;
    // Runs the plugin once and completes its messages. Throws when a message
    // breaks the member types the processing relies on; nothing is published then.
    void collect() override;
    bool hasData() const override { return true; }

    void linkInstance(std::shared_ptr<Plugin::Instance> instance);
    std::shared_ptr<Plugin::Instance> instance() const;
    // Stops this group's plugin run in progress, or keeps one waiting for its
    // turn from starting; safe from any thread.
    void cancel() override;
    // Also the same plugin instance: a plugin that was removed and found
    // again is a new one.
    bool sameSetupAs(const Metrics::MetricGroup& other) const override;

    const std::vector<nlohmann::json>& messages() const { return messages_; }
    PluginMessageProcessor& processor() { return processor_; }

private:
    // cancel() may read the instance from another thread.
    mutable std::mutex instanceMutex_;
    std::shared_ptr<Plugin::Instance> instance_;
    std::vector<nlohmann::json> messages_;
    PluginMessageProcessor processor_;
    // The runs of this group, so that cancel() reaches no other group's run.
    Platform::ChildProcess child_;
};

}  // namespace Common::Groups
