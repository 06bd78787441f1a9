/*
 * Runs one plugin per collection and keeps its messages for publishing. collect() runs the linked
 * instance through this group's own child process, has the processor complete the messages and
 * stores them; serialize() appends copies. The mutex covers only the instance pointer, so
 * collect() and serialize() must not overlap.
 */
#include "groups/plugin/PluginGroup.hpp"

#include <utility>

#include "logging/LogStream.hpp"

namespace Common::Groups {

namespace {

// An empty directory becomes "/", which puts the paths under the root.
std::string withSeparator(std::string directory) {
    if (directory.empty() || directory.back() != '/') {
        directory += '/';
    }
    return directory;
}

}  // namespace

PluginGroup::PluginGroup(std::int64_t interval, std::string name, std::string topic, bool byResource,
                         const std::string& configurationDirectory, Plugin::IdentifierRegistry::Clock clock)
    : MetricGroup(interval, std::move(name), std::move(topic), byResource),
      processor_(interval, withSeparator(configurationDirectory) + "plugin/identifiers.json",
                 withSeparator(configurationDirectory) + "plugin/schema/identifierSchema.json",
                 std::move(clock)) {}

PluginGroup::~PluginGroup() = default;

void PluginGroup::linkInstance(std::shared_ptr<Plugin::Instance> instance) {
    std::lock_guard lock(instanceMutex_);
    instance_ = std::move(instance);
}

// The lock is held just for the copy, so cancel() does not wait for a run to end.
std::shared_ptr<Plugin::Instance> PluginGroup::instance() const {
    std::lock_guard lock(instanceMutex_);
    return instance_;
}

void PluginGroup::cancel() {
    // Only this group's run: another group may be running the same plugin.
    child_.kill();
    if (const auto linked = instance()) {
        linked->wakeWaitingRuns();
    }
}

bool PluginGroup::sameSetupAs(const Metrics::MetricGroup& other) const {
    // The cast is valid only for a PluginGroup, so it must stay behind the base comparison.
    return MetricGroup::sameSetupAs(other) && instance() == static_cast<const PluginGroup&>(other).instance();
}

void PluginGroup::collect() {
    // Cleared first, so a run that fails or throws leaves no old messages to publish.
    messages_.clear();
    // This copy keeps the instance alive during the run even if linkInstance() replaces it.
    const auto linked = instance();
    if (!linked) {
        Logging::log(Logging::SeverityLevels::Debug)
            << "Unable to collect, plugin instance not linked to this instance";
        return;
    }
    child_.rearm();
    Plugin::RunResult run = linked->run(child_);
    if (!run.collected) {
        return;
    }
    // Processed before being stored: if this throws, messages_ stays empty.
    processor_.process(run.messages);
    messages_ = std::move(run.messages);
}

void PluginGroup::serialize(std::vector<nlohmann::json>& out) {
    // Published whole or not at all.
    const std::size_t before = out.size();
    try {
        out.insert(out.end(), messages_.begin(), messages_.end());
    } catch (...) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
        throw;
    }
}

}  // namespace Common::Groups
