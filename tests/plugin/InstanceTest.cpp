/*
 * Runs small shell scripts as plugins and checks what an Instance makes of them: which output
 * lines become messages, which count as invalid, the final state and the exact log text. Typically
 * script() writes the plugin into the fixture's temporary folder, an Instance is built on its
 * path, collect() runs it, and the accessors and captured log are compared. Tests that read the
 * log open their LogCapture before building the Instance, so construction is covered as well.
 * Later tests cover the limits on output and standard error, cancelling from a second thread, and
 * validatePluginOutput(), which judges a plugin by its location and a schema.
 */
#include "plugin/Instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "plugin/PluginValidation.hpp"

namespace {

namespace fs = std::filesystem;
using Common::Plugin::Instance;
using Common::Plugin::State;
using Testing::LogCapture;
using Testing::readFile;
using Testing::ScopedEnvironment;
using Testing::TempDir;
using Testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string schemaPath = std::string(ORBEL_PLUGIN_SCHEMA_DIR) + "/userMessageSchema.json";
const std::string samplePlugin = std::string(ORBEL_PLUGIN_SAMPLES_DIR) + "/sample-plugin.sh";

// Writes a shell script the kernel can start directly through its #! line and returns its path,
// which the script itself sees as $0. Calling it again with the same name puts a new body at the
// same path, which lets one Instance or one loop run different programs.
std::string script(const TempDir& dir, const std::string& name, const std::string& body,
                   fs::perms mode = fs::perms::owner_all) {
    const std::string path = dir.file(name);
    // A name may contain a slash, so the folder in front of it has to exist before the file is
    // written.
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "#!/bin/sh\n" + body);
    // Set last, because a mode without write permission could otherwise block the write above. The
    // given mode replaces the old one rather than adding to it.
    fs::permissions(path, mode);
    return path;
}

// Replaces each occurrence of name. The search resumes behind the inserted value, so a value that
// itself contains name is not expanded again and the loop ends.
std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
    return text;
}

using Testing::eventually;
using Testing::pidIn;

bool gone(pid_t pid) { return Testing::processGone(pid); }

// Each test states whether standard error is captured.
class PluginRun : public ::testing::Test {
protected:
    // No value at all, as opposed to an empty one, because an empty value already turns capture
    // off. This keeps a setting in the developer's shell from changing the results.
    ScopedEnvironment capture_{"ZEM_PLUGIN_DISABLE_STDERR", std::nullopt};
    TempDir dir_;
};

// One plugin body with the outcome expected from it. The texts are matched as substrings of the
// log, after {loc} has been filled in.
struct OutputCase {
    const char* label;
    const char* body;
    std::size_t messages;
    // Lines that failed to parse or broke the schema. Output of a run that itself failed is not
    // counted here, so such cases expect 0 even though they print a valid object.
    std::uint64_t invalid;
    State state;
    std::vector<const char*> logHas;  // {loc} stands for the plugin location
    std::vector<const char*> logLacks;
};

// Runs the same plugin name with a different body per case. Bad lines alone do not fail a run:
// with two valid lines and one unparsable, collect() still returns true with 2 messages and 1
// invalid. A run fails when no valid line is left, or when the program exits non-zero or dies by a
// signal, and then even its valid lines are dropped.
TEST_F(PluginRun, OutputLinesExitStatusAndLogs) {
    const char* ok = "Debug: plugin p (definition file: {loc}) is successfully running.\n";
    const char* noValid = "Error: Plugin p execution produced no valid messages (definition file: {loc}).\n";
    // Empty lines are skipped silently, but a line of three spaces counts as invalid, and its
    // error text shows those three between the two ordinary separating spaces. The nesting case
    // builds a single line of 70 opening and 70 closing brackets inside an object; it is balanced
    // JSON, yet must be reported as a parse failure and never reach the schema check. A silent
    // plugin gets two errors, one for empty output and one for having no valid messages.
    const OutputCase cases[] = {
        {"empty lines around an object", R"(printf '\n\n{"groupName":"A"}\n\n\n')", 1, 0, State::RUNNING, {ok}, {"Error:"}},
        {"a line of spaces", R"(printf '   \n{"groupName":"A"}\n')", 1, 1, State::RUNNING,
         {"Error: Failed to parse output     from plugin p\n", ok}, {}},
        {"two valid, one unparsable",
         R"(printf '{"groupName":"A"}\nnot json\n{"groupName":"B","metrics":[{"metricName":"M","value":1}]}\n')", 2, 1,
         State::RUNNING, {"Error: Failed to parse output not json from plugin p\n", ok}, {noValid}},
        {"schema violation", R"(echo '{"metrics":[]}')", 0, 1, State::ERROR,
         {"Error: JSON output from plugin p is not valid.\nError(s): JSON validation error(s):\nError #1\n", noValid},
         {ok}},
        {"nesting too deep",
         R"(printf '{"groupName":"A","x":'; printf '%070d' 0 | tr 0 '['; printf '%070d' 0 | tr 0 ']'; echo '}')", 0, 1,
         State::ERROR, {R"(Error: Failed to parse output {"groupName":"A","x":[[[[)", noValid}, {"is not valid"}},
        {"exit status 3", "echo '{\"groupName\":\"A\"}'\nexit 3", 0, 0, State::ERROR,
         {"Error: Plugin p execution failed with exit status 3 (definition file: {loc}).\n"}, {ok, noValid}},
        {"nothing printed", "true", 0, 0, State::ERROR,
         {"Error: Empty output from plugin p execution (definition file: {loc}).\n", noValid}, {ok}},
        {"killed by a signal", "echo '{\"groupName\":\"A\"}'\nkill -KILL $$", 0, 0, State::ERROR,
         {"Error: Plugin p execution failed with signal 9 (Killed) (definition file: {loc}).\n"}, {ok}},
        {"standard error", "echo 'disk full' >&2\necho '{\"groupName\":\"A\"}'", 1, 0, State::RUNNING,
         {"Warning: Error output from plugin p execution (definition file: {loc}):\ndisk full\n", ok}, {"Error:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string location = script(dir_, "plugin.sh", std::string(c.body) + "\n");
        LogCapture capture;
        Instance instance("p", location, nullptr, "", schemaPath);
        ASSERT_TRUE(instance.stderrCapture());
        const bool collected = instance.collect();
        // For example, exit status 3 expects 0 messages and ERROR, hence false; one bad line
        // beside a good one expects true.
        EXPECT_EQ(collected, c.messages > 0 && c.state == State::RUNNING);
        EXPECT_EQ(instance.messages().size(), c.messages);
        EXPECT_EQ(instance.invalidMessageCount(), c.invalid);
        EXPECT_EQ(instance.state(), c.state);
        const std::string log = capture.text();
        EXPECT_THAT(log, HasSubstr("Debug: Data collection has started for plugin p (definition file: " + location +
                                   ").\n"));
        for (const char* text : c.logHas) {
            EXPECT_THAT(log, HasSubstr(replaced(text, "{loc}", location)));
        }
        for (const char* text : c.logLacks) {
            EXPECT_THAT(log, Not(HasSubstr(replaced(text, "{loc}", location))));
        }
    }
}

TEST_F(PluginRun, KeepsTheValidLinesAsParsedDocuments) {
    const std::string location =
        script(dir_, "plugin.sh", R"(echo '{"groupName":"A","resource":"r","metrics":[{"metricName":"M","value":1.5}]}')");
    Instance instance("p", location, nullptr, "", schemaPath);
    ASSERT_TRUE(instance.collect());
    ASSERT_EQ(instance.messages().size(), 1u);
    // Compared as parsed documents, so key order and spacing in the printed line do not matter.
    EXPECT_EQ(instance.messages()[0],
              nlohmann::json::parse(R"({"groupName":"A","resource":"r","metrics":[{"metricName":"M","value":1.5}]})"));

    // The next run starts from nothing.
    script(dir_, "plugin.sh", "exit 0\n");
    // The same Instance now runs the rewritten script, which succeeds but prints nothing. The
    // message from the first run must not survive.
    EXPECT_FALSE(instance.collect());
    EXPECT_TRUE(instance.messages().empty());
}

TEST_F(PluginRun, AMissingLocationFailsBeforeAnythingRuns) {
    LogCapture capture;
    Instance instance("p", dir_.file("absent.sh"), nullptr, "", schemaPath);
    EXPECT_FALSE(instance.collect());
    EXPECT_EQ(instance.state(), State::ERROR);
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Error: Data collection has failed for plugin with name p and definition file " +
                               dir_.file("absent.sh") + ". Error: not found.\n"));
    // Proves the order: the location is checked before the start line is logged.
    EXPECT_THAT(log, Not(HasSubstr("Data collection has started")));
}

TEST_F(PluginRun, AProgramThatCannotStartFailsWithTheSystemsText) {
    // Readable but without any execute bit, so starting it is refused, even for root.
    const std::string location = script(dir_, "plugin.sh", "echo '{\"groupName\":\"A\"}'\n", fs::perms::owner_read);
    LogCapture capture;
    Instance instance("p", location, nullptr, "", schemaPath);
    EXPECT_FALSE(instance.collect());
    EXPECT_EQ(instance.state(), State::ERROR);
    EXPECT_THAT(capture.text(), HasSubstr("Error: Plugin p (definition file: " + location +
                                          ") execution failed. Error: Permission denied.\n"));
}

TEST_F(PluginRun, StandardErrorIsReadAndLogged) {
    const std::string location = script(dir_, "plugin.sh", "echo '{\"groupName\":\"A\"}'\necho oops >&2\n");
    LogCapture capture;
    Instance instance("p", location, nullptr, "", schemaPath);
    EXPECT_TRUE(instance.collect());
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Debug: Plugin stderr output capture state for plugin 'p': true\n"));
    EXPECT_THAT(log, HasSubstr("Debug: plugin execution string: " + location + "\n"));
    EXPECT_THAT(log, HasSubstr("Warning: Error output from plugin p execution (definition file: " + location +
                               "):\noops\n"));
}

// No file holds it on the way, however much there is.
TEST_F(PluginRun, AFloodOfStandardErrorIsCutAndTakesNoSpace) {
    // The fixture's own folder was created before TMPDIR changes here, so the script file is not
    // part of what du measures.
    LogCapture capture;
    TempDir temporary;
    ScopedEnvironment temporaryFolder("TMPDIR", temporary.path());
    // Pushes 104857600 bytes (100 MiB) to standard error, then measures the temporary folder and
    // reports the size as its own metric value. The shell waits for the pipeline before running
    // du, so anything spooled to that folder would be counted. Finishing at all also needs a
    // reader that goes on draining after the cut, or tr would block on a full pipe.
    const std::string location = script(dir_, "plugin.sh",
                                        "head -c 104857600 /dev/zero | tr '\\0' x >&2\n"
                                        "used=$(du -sk \"$TMPDIR\" | cut -f1)\n"
                                        "echo '{\"groupName\":\"A\",\"metrics\":[{\"metricName\":\"TempKiB\","
                                        "\"value\":'\"$used\"'}]}'\n");
    Instance instance("p", location, nullptr, "", schemaPath);
    ASSERT_TRUE(instance.collect());
    ASSERT_EQ(instance.messages().size(), 1u);
    EXPECT_LT(instance.messages()[0]["metrics"][0]["value"].get<int>(), 64) << "KiB in the temporary folder";
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("):\n" + std::string(65536, 'x') + "\n[truncated after 65536 bytes]\n"));
    // Together with the check above this pins the limit exactly: 65536 bytes appear, one more does
    // not.
    EXPECT_THAT(log, Not(HasSubstr(std::string(65537, 'x'))));
}

// A modest excess, 100000 bytes against a limit of 65536, so 34464 are dropped. The run still
// succeeds, as the length of standard error has no influence on the result.
TEST_F(PluginRun, LongStandardErrorIsCutInTheLog) {
    const std::string location =
        script(dir_, "plugin.sh", "echo '{\"groupName\":\"A\"}'\nhead -c 100000 /dev/zero | tr '\\0' x >&2\n");
    LogCapture capture;
    Instance instance("p", location, nullptr, "", schemaPath);
    EXPECT_TRUE(instance.collect());
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("):\n" + std::string(65536, 'x') + "\n[truncated after 65536 bytes]\n"));
    EXPECT_THAT(log, Not(HasSubstr(std::string(65537, 'x'))));
}

TEST_F(PluginRun, DisablingCaptureEvenWithAnEmptyValueDropsTheRedirection) {
    // Overrides the fixture's setting and must be in place before the Instance is built, since
    // stderrCapture() is checked ahead of any run.
    ScopedEnvironment disabled("ZEM_PLUGIN_DISABLE_STDERR", "");
    const std::string location = script(dir_, "plugin.sh", "echo '{\"groupName\":\"A\"}'\necho oops >&2\n");
    LogCapture capture;
    Instance instance("p", location, nullptr, "", schemaPath);
    EXPECT_FALSE(instance.stderrCapture());
    EXPECT_TRUE(instance.collect());
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Debug: Environment variable 'ZEM_PLUGIN_DISABLE_STDERR' value: \n"));
    EXPECT_THAT(log, HasSubstr("Debug: Plugin read of stderr output is disabled by environment variable\n"));
    EXPECT_THAT(log, HasSubstr("Debug: plugin execution string: " + location + "\n"));
    EXPECT_THAT(log, Not(HasSubstr(" 2> ")));
    EXPECT_THAT(log, Not(HasSubstr("oops")));
}

TEST_F(PluginRun, APathWithSpacesAndShellCharactersIsJustAPath) {
    // The slash splits this into a folder, "my plugins;echo x", and a file name holding a command
    // substitution, quotes, & and |. If a shell ever interpreted the path, the script would not be
    // found and collect() would fail.
    const std::string location = script(dir_, "my plugins;echo x/run $(id) 'it'&|.sh", "echo '{\"groupName\":\"A\"}'\n");
    Instance instance("p", location, nullptr, "", schemaPath);
    EXPECT_TRUE(instance.collect());
    EXPECT_EQ(instance.messages().size(), 1u);
}

// The limit is 16 * 1024 * 1024 = 16777216 bytes. Each line takes 18 bytes with its newline, so
// over 900,000 valid lines arrive before the run fails, and none of them may be kept.
TEST_F(PluginRun, OutputBeyondSixteenMebibytesFailsAndLeavesNoProcess) {
    // exec keeps the process id, so the number written from $$ later belongs to yes, which never
    // stops by itself. The background sleep inherits standard output and would outlive a kill
    // aimed at the main process alone.
    const std::string location = script(dir_, "plugin.sh",
                                        "echo $$ > \"$0.pid\"\n"
                                        "sleep 1000 &\n"
                                        "echo $! > \"$0.bg\"\n"
                                        "exec yes '{\"groupName\":\"A\"}'\n");
    LogCapture capture;
    Instance instance("p", location, nullptr, "", schemaPath);
    EXPECT_FALSE(instance.collect());
    EXPECT_EQ(instance.state(), State::ERROR);
    EXPECT_TRUE(instance.messages().empty());
    EXPECT_TRUE(gone(pidIn(location + ".pid")));
    EXPECT_TRUE(gone(pidIn(location + ".bg")));
    EXPECT_THAT(capture.text(), HasSubstr("Error: Plugin p (definition file: " + location +
                                          ") execution failed. Error: Plugin output exceeded 16777216 bytes.\n"));
}

TEST_F(PluginRun, CancelEndsARunningPluginAndItsChildren) {
    // The .pid file is written last, so once it can be read the .bg file exists too. wait keeps
    // the shell alive until it is cancelled.
    const std::string location = script(dir_, "plugin.sh",
                                        "echo '{\"groupName\":\"A\"}'\n"
                                        "sleep 1000 &\n"
                                        "echo $! > \"$0.bg\"\n"
                                        "echo $$ > \"$0.pid\"\n"
                                        "wait\n");
    LogCapture capture;
    Instance instance("p", location, nullptr, "", schemaPath);
    // collect() blocks this thread, so the cancel has to come from another one.
    std::thread canceller([&] {
        // The result is unused; the call holds the cancel back until the plugin is really running.
        // A cancel before the run would have no effect, and collect() would then sit through the
        // long sleep.
        pidIn(location + ".pid");
        instance.cancel();
    });
    const bool collected = instance.collect();
    // Joined before any check, since the thread uses instance and location by reference.
    canceller.join();
    EXPECT_FALSE(collected);
    EXPECT_EQ(instance.state(), State::ERROR);
    EXPECT_TRUE(instance.messages().empty());
    EXPECT_TRUE(gone(pidIn(location + ".pid")));
    EXPECT_TRUE(gone(pidIn(location + ".bg")));
    EXPECT_THAT(capture.text(), HasSubstr("Error: Plugin p (definition file: " + location +
                                          ") execution failed. Error: The plugin run was cancelled.\n"));
}

TEST_F(PluginRun, ACancelBetweenRunsDoesNotAffectTheNextRun) {
    const std::string location = script(dir_, "plugin.sh", "echo '{\"groupName\":\"A\"}'\n");
    Instance instance("p", location, nullptr, "", schemaPath);
    // With no run in progress the request is not remembered, so the following collect() succeeds
    // normally.
    instance.cancel();
    EXPECT_TRUE(instance.collect());
    EXPECT_EQ(instance.state(), State::RUNNING);
}

// location owns its string because several cases take it from a temporary returned by script() or
// file().
struct ValidationCase {
    const char* label;
    std::string location;
    const char* printed;
    bool valid;
};

// The verdict needs more than the counts. Two valid lines beside one of the wrong type give false,
// and a failed run or missing program gives false although it prints 0 invalid. The scripts have
// distinct names because they are all written before the loop starts.
TEST_F(PluginRun, ValidationModeCountsValidAndInvalidLines) {
    const ValidationCase cases[] = {
        {"sample plugin", samplePlugin,
         "Plugin test validation complete\n    Valid message count: 2\n  Invalid message count: 0\n", true},
        {"one invalid line",
         script(dir_, "mixed.sh", R"(printf '{"groupName":"A"}\n{"groupName":1}\n{"groupName":"B"}\n')"),
         "Plugin test validation complete\n    Valid message count: 2\n  Invalid message count: 1\n", false},
        {"failed run", script(dir_, "failed.sh", "echo '{\"groupName\":\"A\"}'\nexit 1\n"),
         "Plugin test validation complete\n    Valid message count: 0\n  Invalid message count: 0\n", false},
        {"missing", dir_.file("absent.sh"),
         "Plugin test validation complete\n    Valid message count: 0\n  Invalid message count: 0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::ostringstream out;
        EXPECT_EQ(Common::Plugin::validatePluginOutput(c.location, schemaPath, out), c.valid);
        EXPECT_EQ(out.str(), c.printed);
    }
}

TEST_F(PluginRun, TheSamplePluginReportsLoadAndAnIdentifiedNode) {
    Instance instance("sample", samplePlugin, nullptr, "", schemaPath);
    ASSERT_TRUE(instance.collect());
    // Has to stop the test on a mismatch, as both elements are accessed by index below.
    ASSERT_EQ(instance.messages().size(), 2u);
    const auto& load = instance.messages()[0];
    const auto& scheduler = instance.messages()[1];
    EXPECT_TRUE(load.contains("resource"));
    EXPECT_EQ(load["metrics"].size(), 3u);
    EXPECT_TRUE(scheduler.contains("identifier"));
    // The sample's values may differ from run to run, so the check covers their relation, not
    // fixed numbers.
    EXPECT_GE(scheduler["metrics"][1]["value"].get<double>(), scheduler["metrics"][0]["value"].get<double>());
}

}  // namespace
