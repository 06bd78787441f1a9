/*
 * Runs PluginGroup against real shell scripts and checks what it publishes. PluginRig links a
 * group to a plugin Instance whose script a test rewrites; collect() runs the script and
 * serialize() appends the resulting messages to a queue. The concurrency tests let several groups
 * share one Instance, and their scripts note each run's start and end in a file, from which
 * wholeRuns() proves that runs did not overlap. Pids carried in the messages then tie each
 * published message to the run that produced it. A gate file holds a script in progress until the
 * test has arranged the other threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "PluginTestSupport.hpp"
#include "TestSupport.hpp"
#include "groups/plugin/PluginGroup.hpp"
#include "metrics/MetricScheduler.hpp"
#include "plugin/Instance.hpp"

namespace {

namespace fs = std::filesystem;
using Common::Groups::PluginGroup;
using Common::Plugin::Instance;
using nlohmann::json;
using ::testing::ElementsAre;
using Testing::groupNames;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::PluginConfigDir;
using Testing::propertyValue;

// Groups take their interval in microseconds but publish it in milliseconds, so this one shows up
// as 60000 in the messages.
constexpr std::int64_t minuteUs = 60'000'000;

// A metric with a resource leads to two published messages, App_By_Resource and App_Summary; the
// host line below has no resource and leads to one.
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
        // Linked in the body, once both members exist. The script itself need not exist yet: each
        // test writes it before its first collection.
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
        // Staged in the same directory, so the rename stays within one file system and replaces
        // the old script in a single step. The execute permission is set before the script appears
        // under its final name.
        const std::string staging = scripts.file("staging.sh");
        Testing::writeFile(staging, "#!/bin/sh\n" + body);
        fs::permissions(staging, fs::perms::owner_all);
        fs::rename(staging, scripts.file("plugin.sh"));
    }

    std::vector<json> published() {
        // serialize() appends, so a message is queued first and dropped again afterwards, leaving
        // just what the group added.
        std::vector<json> out = {json("earlier")};
        group.serialize(out);
        out.erase(out.begin());
        return out;
    }

    // Declaration order matters: the group's constructor uses the config path and the instance's
    // uses the scripts directory, so both directories must be built earlier. They are also
    // destroyed later than their users.
    Testing::LogCapture log;
    PluginConfigDir config;
    Testing::TempDir scripts;
    PluginGroup group;
    std::shared_ptr<Instance> instance;
};

std::string printLines(const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& line : lines) {
        // Single quotes keep the shell from touching the JSON's double quotes, and passing the
        // line as an argument to %s keeps printf from interpreting it. A line must therefore
        // contain no single quote itself.
        body += "printf '%s\\n' '" + line + "'\n";
    }
    return body;
}

TEST(PluginGroup, WithoutALinkedInstancePublishesNothing) {
    Testing::LogCapture log;
    PluginConfigDir config;
    PluginGroup group(minuteUs, "app", "metrics", false, config.path());
    // Neither collecting nor cancelling may fail without an instance: the group logs the problem,
    // still reports that it has data, and leaves the queue as it was.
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
    // Both rounds run the same unchanged script, so their order matters: new_data, a string
    // property, is "true" for the first collection and "false" for the second.
    for (const char* newData : {"true", "false"}) {
        SCOPED_TRACE(newData);
        rig.group.collect();
        std::vector<json> out = {json("earlier")};
        rig.group.serialize(out);
        // One queued message, two from the App line and one from the Host line. Stops the test
        // here on a mismatch, since the lines below index into the vector.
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

    // The script prints a valid message before it exits with 3, so an empty result shows that
    // neither this output nor the messages of the earlier good run are published.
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

    // The valid line comes first, so the test also shows that one bad message discards the good
    // ones of the same run.
    rig.setScript(printLines({hostLine, R"({"groupName":5})"}));
    EXPECT_THROW(rig.group.collect(), json::type_error);
    EXPECT_TRUE(rig.published().empty());
}

TEST(PluginGroup, CancelStopsThePluginRunInProgress) {
    PluginRig rig;
    // The script creates this file as its first step, which tells the test that there is a run to
    // cancel.
    const std::string started = rig.scripts.file("started");
    // Prints its message only if it is allowed to finish.
    rig.setScript("touch '" + started + "'\nsleep 30\n" + printLines({hostLine}));
    // Written by the collecting thread and read by the test's loop, hence atomic.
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

// A plugin that notes the start and end of each run in `log`, with its pid,
// waits for `gate` to exist (or `hold` seconds, when given), then prints one
// message carrying its pid.
std::string noteRunScript(const std::string& log, const std::string& gate, const char* hold = nullptr) {
    // With a gate the run lasts until the test creates the file, so the test decides when it ends.
    // With a hold the gate is not looked at and may be empty.
    const std::string wait =
        hold ? std::string("sleep ") + hold + "\n" : "while [ ! -e '" + gate + "' ]; do sleep 0.01; done\n";
    // A finished run with pid 412 leaves "start 412" and "end 412"; one killed while waiting
    // leaves just the start. $$ is the shell's own pid, the same in both notes and in the message.
    return "echo \"start $$\" >> '" + log + "'\n" + wait + "echo \"end $$\" >> '" + log +
           "'\n"
           "printf '{\"groupName\":\"Host\",\"metrics\":[{\"metricName\":\"Pid\",\"value\":%d}]}\\n' $$\n";
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    // No file means that no run has begun, which callers polling for the first note must be able
    // to see as an empty list.
    if (!fs::exists(path)) {
        return out;
    }
    std::istringstream in(Testing::readFile(path));
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::string pidOf(const std::string& note) {
    // A note without a space comes back whole, since npos + 1 wraps round to 0.
    return note.substr(note.find(' ') + 1);
}

std::vector<json> serialized(PluginGroup& group) {
    std::vector<json> out;
    group.serialize(out);
    return out;
}

// (interval, pid) of each published message.
std::vector<std::pair<int, std::string>> runsIn(const std::vector<json>& messages) {
    std::vector<std::pair<int, std::string>> runs;
    for (const auto& message : messages) {
        // The pid becomes a string so that it compares directly with the pids taken from the
        // notes.
        runs.emplace_back(message.at("interval").get<int>(),
                          std::to_string(message.at("metrics").at(0).at("value").get<long>()));
    }
    return runs;
}

// The pids of runs noted as a start directly followed by its end, in order;
// fails the test on any other note but a start at `from` - 1.
std::vector<std::string> wholeRuns(const std::vector<std::string>& notes, std::size_t from = 0) {
    std::vector<std::string> pids;
    // Takes the notes in pairs. With `from` at 1, the notes start 7, start 8, end 8, start 9, end
    // 9 yield 8 and 9, the cut-off run 7 being skipped.
    for (std::size_t i = from; i < notes.size(); i += 2) {
        const std::string pid = pidOf(notes[i]);
        EXPECT_EQ(notes[i], "start " + pid) << ::testing::PrintToString(notes);
        EXPECT_TRUE(i + 1 < notes.size() && notes[i + 1] == "end " + pid)
            << "runs overlapped: " << ::testing::PrintToString(notes);
        pids.push_back(pid);
    }
    return pids;
}

// A second group of the same plugin at another interval, as a reconfiguration
// that re-times the plugin builds it.
std::shared_ptr<PluginGroup> retimed(PluginRig& rig) {
    // Shares the rig's Instance, so its runs compete for the same plugin, and its doubled interval
    // is published as 120000, which tells the two groups' messages apart.
    auto group = std::make_shared<PluginGroup>(2 * minuteUs, "app", "metrics", false, rig.config.path());
    group->linkInstance(rig.instance);
    return group;
}

TEST(PluginGroup, GroupsOfOnePluginTakeTurnsAndEachPublishesItsOwnRun) {
    PluginRig rig;
    const std::string log = rig.scripts.file("runs.log");
    // Half a second keeps the first run going long enough for the second group to ask during it.
    rig.setScript(noteRunScript(log, "", "0.5"));
    const auto other = retimed(rig);

    std::thread first([&] { rig.group.collect(); });
    ASSERT_TRUE(Testing::eventually([&] { return !lines(log).empty(); }));
    // Asked for while the first run is under way.
    std::thread second([&] { other->collect(); });
    first.join();
    second.join();

    const auto runs = wholeRuns(lines(log));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0], runs[1]);
    // Each group publishes the messages of its own run, with its own interval.
    EXPECT_THAT(runsIn(serialized(rig.group)), ElementsAre(std::pair(60000, runs[0])));
    EXPECT_THAT(runsIn(serialized(*other)), ElementsAre(std::pair(120000, runs[1])));
    // The second group has to wait for the run in flight, not kill it to get its turn.
    EXPECT_THAT(rig.log.text(), Not(HasSubstr("signal 9")));
}

struct CancelCase {
    const char* label;
    bool cancelTheRunningGroup;
};

TEST(PluginGroup, CancellingOneGroupLeavesTheRunsOfOtherGroupsOfThePluginAlone) {
    // Three groups share the plugin: one runs, one waits, and a third joins after the
    // cancellation. In either case two complete runs must remain.
    const CancelCase cases[] = {{"the running group", true}, {"a waiting group", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PluginRig rig;
        const std::string log = rig.scripts.file("runs.log");
        const std::string gate = rig.scripts.file("gate");
        rig.setScript(noteRunScript(log, gate));
        const auto second = retimed(rig);
        const auto third = retimed(rig);
        PluginGroup& running = rig.group;
        PluginGroup& waiting = *second;

        std::atomic<bool> runningDone{false};
        std::atomic<bool> waitingDone{false};
        std::thread first([&] {
            running.collect();
            runningDone = true;
        });
        ASSERT_TRUE(Testing::eventually([&] { return !lines(log).empty(); }));
        std::thread other([&] {
            waiting.collect();
            waitingDone = true;
        });
        const auto waitingFor = [&](std::size_t runs) {
            return Testing::eventually([&] { return rig.instance->waitingRuns() == runs; });
        };
        // Cancelling is only meaningful once the second group is really queued behind the first;
        // its thread having started does not prove that.
        ASSERT_TRUE(waitingFor(1));
        PluginGroup& cancelled = c.cancelTheRunningGroup ? running : waiting;
        std::atomic<bool>& cancelledDone = c.cancelTheRunningGroup ? runningDone : waitingDone;
        cancelled.cancel();
        ASSERT_TRUE(Testing::eventually([&] { return cancelledDone.load(); }));
        // Whichever run goes on holds the plugin: this one waits for it.
        std::thread last([&] { third->collect(); });
        // One run is waiting in both cases. If the running group was cancelled, the second now
        // runs and the third waits; if the waiting one was, the first still runs and the third has
        // taken its place.
        ASSERT_TRUE(waitingFor(1));
        // The gate stays in place once created, so the run in progress ends and the next one
        // passes straight through.
        Testing::writeFile(gate, "");
        first.join();
        other.join();
        last.join();

        const auto notes = lines(log);
        ASSERT_FALSE(notes.empty());
        // A cancelled run in progress ends at once; a cancelled waiting one never starts.
        const auto runs = wholeRuns(notes, c.cancelTheRunningGroup ? 1 : 0);
        ASSERT_EQ(runs.size(), 2u);
        const std::vector<std::pair<int, std::string>> nothing;
        // The cancelled group publishes nothing, whether its run was cut short or never began.
        EXPECT_EQ(runsIn(serialized(cancelled)), nothing);
        std::vector<std::pair<int, std::string>> published;
        for (PluginGroup* group : {&running, &waiting, third.get()}) {
            for (const auto& run : runsIn(serialized(*group))) {
                published.push_back(run);
            }
        }
        std::vector<std::string> publishedPids;
        for (const auto& [interval, pid] : published) {
            publishedPids.push_back(pid);
        }
        // Each complete run is published exactly once among the three groups: a lost message or
        // one published by two groups would break the match.
        EXPECT_THAT(publishedPids, ::testing::UnorderedElementsAreArray(runs));
        // Holds for both cases, so even the cancelled run in progress must not be logged as a
        // death by signal 9.
        EXPECT_THAT(rig.log.text(), Not(HasSubstr("signal 9")));
    }
}

// Records what a scheduler publishes.
class RecordingPublisher : public Common::Metrics::MetricPublisher {
public:
    void publish(const std::string&, Common::ISerializeable& object, std::int64_t) override {
        // Serialized before the lock is taken, so the lock is held just for the insertion and a
        // test polling published() is not kept waiting by the group.
        std::vector<json> messages;
        object.serialize(messages);
        std::lock_guard lock(mutex_);
        published_.insert(published_.end(), messages.begin(), messages.end());
    }
    std::vector<json> published() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can inspect it while the scheduler
        // goes on publishing.
        return published_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<json> published_;
};

TEST(PluginGroup, AReconfigurationThatRetimesAPluginWaitsForTheRunInFlight) {
    PluginRig rig;
    const std::string log = rig.scripts.file("runs.log");
    const std::string gate = rig.scripts.file("gate");
    rig.setScript(noteRunScript(log, gate));
    auto publisher = std::make_shared<RecordingPublisher>();
    Common::Metrics::MetricScheduler scheduler(publisher, nullptr);
    // The rig owns this group as a plain member, so the shared pointer gets a deleter that does
    // nothing. The scheduler is declared after the rig and is therefore destroyed before the group
    // it refers to.
    std::shared_ptr<PluginGroup> before(&rig.group, [](PluginGroup*) {});
    // The test polls for the first note straight away and cannot wait out a one minute interval.
    before->setCollectImmediately(true);
    scheduler.addGroup(before);
    scheduler.start();
    ASSERT_TRUE(Testing::eventually([&] { return !lines(log).empty(); }));

    const auto after = retimed(rig);
    after->setCollectImmediately(true);
    // Replaced while the old group's script is still held at the gate, so both groups want the
    // plugin at the same time. The gate opens only afterwards.
    scheduler.replaceGroups({after});
    Testing::writeFile(gate, "");
    ASSERT_TRUE(Testing::eventually([&] { return publisher->published().size() >= 2; }));
    // Stopped before the notes are read, because wholeRuns() fails on a start that has no end yet.
    scheduler.stop();

    const auto runs = wholeRuns(lines(log));
    // More than two runs are accepted, and the superset match below tolerates their messages; only
    // the first two runs are tied to particular groups.
    ASSERT_GE(runs.size(), 2u);
    // The run in flight keeps its own period; the new group's run is its own.
    EXPECT_THAT(runsIn(publisher->published()),
                ::testing::IsSupersetOf({std::pair(60000, runs[0]), std::pair(120000, runs[1])}));
    EXPECT_THAT(rig.log.text(), Not(HasSubstr("signal 9")));
}

TEST(PluginGroup, NothingThePluginStartedOutlivesItsRun) {
    PluginRig rig;
    const std::string pidFile = rig.scripts.file("daemon.pid");
    // setsid moves the sleeper into a session and process group of its own, so a signal to the
    // script's process group would not reach it. $! records its pid for the check below.
    rig.setScript("setsid sleep 999 &\necho $! > '" + pidFile + "'\n" + printLines({hostLine}));
    rig.group.collect();
    EXPECT_THAT(groupNames(rig.published()), ElementsAre("Host"));
    const pid_t daemon = Testing::pidIn(pidFile);
    // Signal 0 delivers nothing and only tests whether the process exists. errno is read only once
    // kill has failed, and ESRCH is the one error that means there is no such process.
    const bool gone = ::kill(daemon, 0) != 0 && errno == ESRCH;
    // Ends the sleeper when the check fails, so that a failing test does not leave it running for
    // 999 seconds.
    if (!gone) {
        ::kill(daemon, SIGKILL);
    }
    EXPECT_TRUE(gone) << "process " << daemon << " outlived the run";
}

}  // namespace

// A plugin removed and found again is a new instance; its group is built anew.
TEST(PluginGroup, IsTheSameSetupOnlyWithTheSameInstance) {
    PluginRig rig;
    PluginGroup sameInstance(minuteUs, "app", "metrics", false, rig.config.path());
    sameInstance.linkInstance(rig.instance);
    PluginGroup otherInstance(minuteUs, "app", "metrics", false, rig.config.path());
    // Built from the same arguments as the rig's instance, so the groups differ only in which
    // Instance object they are linked to; equal settings are not enough.
    otherInstance.linkInstance(std::make_shared<Instance>("app", rig.scripts.file("plugin.sh"), json(), "",
                                                          ORBEL_PLUGIN_SCHEMA_DIR "/userMessageSchema.json"));
    // The reverse case: the same instance, but an interval of two minutes instead of one.
    PluginGroup otherInterval(2 * minuteUs, "app", "metrics", false, rig.config.path());
    otherInterval.linkInstance(rig.instance);
    EXPECT_TRUE(rig.group.sameSetupAs(sameInstance));
    EXPECT_FALSE(rig.group.sameSetupAs(otherInstance));
    EXPECT_FALSE(rig.group.sameSetupAs(otherInterval));
}
