#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "PluginTestSupport.hpp"
#include "TestSupport.hpp"
#include "groups/plugin/PluginGroup.hpp"
#include "plugin/Instance.hpp"

namespace {

namespace fs = std::filesystem;
using Common::Groups::PluginGroup;
using Common::Plugin::Instance;
using nlohmann::json;
using ::testing::ElementsAre;
using Testing::groupNames;
using ::testing::HasSubstr;
using Testing::PluginConfigDir;
using Testing::propertyValue;

constexpr std::int64_t minuteUs = 60'000'000;

const std::string workedExampleLine =
    R"({"groupName":"App","resource":"db1","metrics":[{"metricName":"Latency","value":12}]})";
const std::string hostLine = R"({"groupName":"Host","metrics":[{"metricName":"Up","value":1}]})";

// A plugin group over a fresh configuration directory, linked to a plugin that
// is a shell script the test rewrites between collections.
class PluginRig {
public:
    explicit PluginRig(std::string messageSchema = ORBEL_PLUGIN_SCHEMA_DIR "/userMessageSchema.json")
        : group(minuteUs, "app", "metrics", false, config.path()),
          instance(std::make_shared<Instance>("app", scripts.file("plugin.sh"), json(), "",
                                              std::move(messageSchema))) {
        group.linkInstance(instance);
    }
    // The plugin's own log lines explain a failed run.
    ~PluginRig() {
        if (::testing::Test::HasFailure()) {
            std::cerr << log.text();
        }
    }

    // Replaced whole, so that no run ever sees a half-written script.
    void setScript(const std::string& body) {
        const std::string staging = scripts.file("staging.sh");
        Testing::writeFile(staging, "#!/bin/sh\n" + body);
        fs::permissions(staging, fs::perms::owner_all);
        fs::rename(staging, scripts.file("plugin.sh"));
    }

    std::vector<json> published() {
        std::vector<json> out = {json("earlier")};
        group.serialize(out);
        out.erase(out.begin());
        return out;
    }

    Testing::LogCapture log;
    PluginConfigDir config;
    Testing::TempDir scripts;
    PluginGroup group;
    std::shared_ptr<Instance> instance;
};

std::string printLines(const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& line : lines) {
        body += "printf '%s\\n' '" + line + "'\n";
    }
    return body;
}

TEST(PluginGroup, WithoutALinkedInstancePublishesNothing) {
    Testing::LogCapture log;
    PluginConfigDir config;
    PluginGroup group(minuteUs, "app", "metrics", false, config.path());
    group.collect();
    group.cancel();
    std::vector<json> out = {json("earlier")};
    group.serialize(out);
    EXPECT_EQ(out, std::vector<json>{json("earlier")});
    EXPECT_TRUE(group.hasData());
    EXPECT_THAT(log.text(), HasSubstr("Unable to collect, plugin instance not linked to this instance"));
}

// The tests below run a real plugin program.

TEST(PluginGroup, PublishesThePluginsCompletedMessagesAfterWhatIsAlreadyQueued) {
    PluginRig rig;
    rig.setScript(printLines({workedExampleLine, hostLine}));
    for (const char* newData : {"true", "false"}) {
        SCOPED_TRACE(newData);
        rig.group.collect();
        std::vector<json> out = {json("earlier")};
        rig.group.serialize(out);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], json("earlier"));
        const std::vector<json> published(out.begin() + 1, out.end());
        EXPECT_THAT(groupNames(published), ElementsAre("App_By_Resource", "Host", "App_Summary"));
        EXPECT_EQ(propertyValue(published[0], "Resource"), "db1");
        for (const auto& message : published) {
            EXPECT_EQ(message["interval"], 60000);
            EXPECT_EQ(propertyValue(message, "new_data"), newData);
        }
    }
}

TEST(PluginGroup, PublishesNothingAfterAFailedRun) {
    PluginRig rig;
    rig.setScript(printLines({hostLine}));
    rig.group.collect();
    ASSERT_THAT(groupNames(rig.published()), ElementsAre("Host"));

    rig.setScript(printLines({hostLine}) + "exit 3\n");
    rig.group.collect();
    EXPECT_TRUE(rig.published().empty());
}

TEST(PluginGroup, AMessageOfTheWrongShapeFailsTheCollectionAndPublishesNothing) {
    // A schema that lets the message through to the group.
    Testing::TempDir schemaDir;
    Testing::writeFile(schemaDir.file("anyObject.json"), R"({"type":"object"})");
    PluginRig rig(schemaDir.file("anyObject.json"));
    rig.setScript(printLines({hostLine}));
    rig.group.collect();
    ASSERT_THAT(groupNames(rig.published()), ElementsAre("Host"));

    rig.setScript(printLines({hostLine, R"({"groupName":5})"}));
    EXPECT_THROW(rig.group.collect(), json::type_error);
    EXPECT_TRUE(rig.published().empty());
}

TEST(PluginGroup, CancelStopsThePluginRunInProgress) {
    PluginRig rig;
    const std::string started = rig.scripts.file("started");
    // Prints its message only if it is allowed to finish.
    rig.setScript("touch '" + started + "'\nsleep 30\n" + printLines({hostLine}));
    std::atomic<bool> done{false};
    std::thread collection([&] {
        rig.group.collect();
        done = true;
    });
    // Repeated, since the first request may come before the run is under way.
    while (!done) {
        if (fs::exists(started)) {
            rig.group.cancel();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    collection.join();
    EXPECT_TRUE(fs::exists(started));
    EXPECT_TRUE(rig.published().empty());
}

}  // namespace

// A plugin removed and found again is a new instance; its group is built anew.
TEST(PluginGroup, IsTheSameSetupOnlyWithTheSameInstance) {
    PluginRig rig;
    PluginGroup sameInstance(minuteUs, "app", "metrics", false, rig.config.path());
    sameInstance.linkInstance(rig.instance);
    PluginGroup otherInstance(minuteUs, "app", "metrics", false, rig.config.path());
    otherInstance.linkInstance(std::make_shared<Instance>("app", rig.scripts.file("plugin.sh"), json(), "",
                                                          ORBEL_PLUGIN_SCHEMA_DIR "/userMessageSchema.json"));
    PluginGroup otherInterval(2 * minuteUs, "app", "metrics", false, rig.config.path());
    otherInterval.linkInstance(rig.instance);
    EXPECT_TRUE(rig.group.sameSetupAs(sameInstance));
    EXPECT_FALSE(rig.group.sameSetupAs(otherInstance));
    EXPECT_FALSE(rig.group.sameSetupAs(otherInterval));
}
