/*
 * Drives PluginManager against a temporary configuration directory: definition files are written,
 * edited, spoiled or removed, and the registered plugins, the change flag and the log are checked
 * afterwards. Many tests call scanOnce() themselves with no monitor thread running, so a pass is
 * complete when its results are read. The PluginMonitor tests start the thread instead and wait
 * for its effects with eventually(). The change flag stays set until setChanged(false), so tests
 * clear it before the step they want to observe. In tests that read the log, the LogCapture is
 * created before the manager, so that messages from construction are caught too.
 */
#include "plugin/PluginManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "LogCapture.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using Common::Plugin::Instance;
using Common::Plugin::PluginManager;
using Common::Plugin::State;
using Common::Plugin::stateText;
using Testing::LogCapture;
using Testing::readFile;
using Testing::TempDir;
using Testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// In milliseconds, the unit of the manager's poll period: 3600 seconds times 1000.
constexpr std::uint64_t anHour = 3600 * 1000;

// Assembles the JSON by plain concatenation, so the arguments must already be valid inside a JSON
// string. Further members go in "extra", which has to bring its own leading comma, as in ,
// "description": "second".
std::string definitionText(const std::string& name, const std::string& location = "/opt/plugins/app.sh",
                           const std::string& extra = "") {
    return R"({"name": ")" + name + R"(", "pluginLocation": ")" + location + "\"" + extra + "}";
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The log lines searched for end in or contain enough text that they do not
// overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Scans run on the monitor thread; a loaded machine may take its time.
bool eventually(const std::function<bool()>& condition) {
    return Testing::eventually(condition, std::chrono::seconds(60));
}

// A configuration directory with the installed definition schema (or another
// one) and an empty monitor location.
class ConfigurationDirectory {
public:
    // Creating plugin/schema also creates its parent "plugin", so leaving out the location removes
    // just the last folder of that path. Each flag takes away one thing the manager needs to be
    // enabled.
    explicit ConfigurationDirectory(bool withSchema = true, bool withLocation = true) {
        fs::create_directories(dir_.file("plugin/schema"));
        if (withSchema) {
            // Works on a copy, so a test can replace the schema through writeSchema() without
            // touching the installed one.
            writeSchema(readFile(std::string(ORBEL_PLUGIN_SCHEMA_DIR) + "/definitionSchema.json"));
        }
        if (withLocation) {
            fs::create_directories(location());
        }
    }
    // Ends in a slash. The paths the manager derives from this are later compared with schema()
    // and location() as exact strings.
    std::string path() const { return dir_.path() + "/"; }
    std::string schema() const { return dir_.file("plugin/schema/definitionSchema.json"); }
    std::string location() const { return dir_.file("plugin/definitions.d"); }
    std::string definition(const std::string& fileName) const { return location() + "/" + fileName; }
    void writeSchema(const std::string& content) const { writeFile(schema(), content); }

private:
    TempDir dir_;
};

TEST(PluginManager, UsesThePathsUnderTheConfigurationDirectory) {
    ConfigurationDirectory config;
    LogCapture capture;
    // Construction alone neither starts the thread nor registers anything, which the checks on
    // isRunning() and hasChanged() pin down.
    PluginManager manager(config.path());
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_FALSE(manager.hasChanged());
    EXPECT_EQ(manager.definitionSchemaPath(), config.schema());
    EXPECT_EQ(manager.monitorLocation(), config.location());
    EXPECT_THAT(capture.text(), Not(HasSubstr("Error:")));
}

TEST(PluginManager, WithoutTheDefinitionSchemaItIsDisabled) {
    ConfigurationDirectory config(false);
    LogCapture capture;
    PluginManager manager(config.path(), 0);
    EXPECT_FALSE(manager.isEnabled());
    // Starting a disabled manager is not an error: it returns without throwing and without a
    // running thread, so a caller needs no check beforehand.
    manager.start();
    EXPECT_FALSE(manager.isRunning());
    // The second sentence of the message is the validator's own text for a missing file, which the
    // manager passes on behind its own prefix.
    EXPECT_THAT(capture.text(), HasSubstr("Error: Error reading user definition plugin schema '" + config.schema() +
                                          "'. File does not exist: " + config.schema() + "\n"));
}

struct LocationCase {
    const char* label;
    bool isFile;
    // True when the log should also say that the location does not exist. A missing location gets
    // that line and the "not a directory" line as well, while a file in its place gets the second
    // line alone.
    bool missingLine;
};

void PrintTo(const LocationCase& row, std::ostream* out) { *out << row.label; }

class MonitorLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(MonitorLocation, AnUnusableLocationDisablesTheManager) {
    const LocationCase& row = GetParam();
    ConfigurationDirectory config(true, false);
    if (row.isFile) {
        // The file holds a valid definition, so the refusal is due to its standing where the
        // folder should be and not to its content.
        writeFile(config.location(), definitionText("App"));
    }
    LogCapture capture;
    PluginManager manager(config.path(), 0);
    EXPECT_FALSE(manager.isEnabled());
    manager.start();
    EXPECT_FALSE(manager.isRunning());

    const std::string text = capture.text();
    const std::string missing = "Error: Monitor location does not exist: " + config.location() + "\n";
    // The counts cover construction and start() together, so start() on a disabled manager must
    // not log the same complaint again.
    EXPECT_EQ(occurrences(text, missing), row.missingLine ? 1u : 0u);
    EXPECT_EQ(occurrences(text, "Error: Monitor location is not a directory: " + config.location() + "\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Locations, MonitorLocation,
                         ::testing::Values(LocationCase{"Missing", false, true}, LocationCase{"AFile", true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct SelectionCase {
    const char* label;
    const char* fileName;
    bool directory;
    bool registered;
    const char* logged;  // a line the scan logs, or null when it logs nothing about the entry
};

void PrintTo(const SelectionCase& row, std::ostream* out) { *out << row.label; }

class FileSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(FileSelection, PicksDefinitionFilesByName) {
    const SelectionCase& row = GetParam();
    ConfigurationDirectory config;
    const std::string path = config.definition(row.fileName);
    if (row.directory) {
        fs::create_directory(path);
        // A good definition inside the folder would register App if the scan went into subfolders.
        writeFile(path + "/inner.json", definitionText("App"));
    } else {
        writeFile(path, definitionText("App"));
    }
    LogCapture capture;
    PluginManager manager(config.path(), 0);
    // A pass counts as successful even when it registers nothing; the return value tells whether
    // the location could be dealt with.
    ASSERT_TRUE(manager.scanOnce());

    const auto instance = manager.find("App");
    EXPECT_EQ(instance != nullptr, row.registered);
    EXPECT_EQ(manager.hasChanged(), row.registered);
    if (instance) {
        EXPECT_EQ(instance->definitionPath(), path);
    }
    const std::string text = capture.text();
    if (row.logged) {
        EXPECT_THAT(text, HasSubstr(row.logged));
    } else {
        // This fragment is part of both the "Found" line and the "is not a" line, so one check
        // rules out both.
        EXPECT_THAT(text, Not(HasSubstr("plugin definition file")));
        EXPECT_THAT(text, Not(HasSubstr("Error:")));
    }
}

// The logged name is the file name cut at its last dot: "app.v2.json" gives "app.v2". A leading
// dot counts as well, so ".conf" is cut down to nothing and still registers, whereas
// std::filesystem's stem() would return ".conf". ".hidden.json" becomes ".hidden" and is passed
// over without a log line. The marker name is matched regardless of case, but logged as it is
// spelled on disk.
INSTANTIATE_TEST_SUITE_P(
    Names, FileSelection,
    ::testing::Values(
        SelectionCase{"Json", "app.json", false, true, "Debug: Found plugin definition file: app\n"},
        SelectionCase{"Dotted", "app.v2.json", false, true, "Debug: Found plugin definition file: app.v2\n"},
        SelectionCase{"NoExtension", "app", false, true, "Debug: Found plugin definition file: app\n"},
        SelectionCase{"AnyExtension", "app.txt", false, true, "Debug: Found plugin definition file: app\n"},
        SelectionCase{"OnlyAnExtension", ".conf", false, true, "Debug: Found plugin definition file: \n"},
        SelectionCase{"Hidden", ".hidden.json", false, false, nullptr},
        SelectionCase{"Marker", "MSCREATE.DIR", false, false,
                      "Debug: File 'MSCREATE' is not a plugin definition file.\n"},
        SelectionCase{"MarkerAnyCase", "mscreate.Dir", false, false,
                      "Debug: File 'mscreate' is not a plugin definition file.\n"},
        SelectionCase{"Directory", "dir.json", true, false, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PluginManager, ADefinitionOfExactlyTheSizeLimitIsRead) {
    ConfigurationDirectory config;
    std::string text = definitionText("App");
    // Pads with spaces, which JSON allows after the document, so the size changes and the meaning
    // does not. The "TooLarge" row uses one byte more.
    text.resize(PluginManager::maxDefinitionSize, ' ');
    writeFile(config.definition("app.json"), text);
    PluginManager manager(config.path(), 0);
    manager.scanOnce();
    EXPECT_NE(manager.find("App"), nullptr);
}

struct RefusalCase {
    const char* label;
    const char* fileName;
    const char* schema;  // replaces the installed schema when not null
    // Runs after a first pass has registered App from the same path, so a row describes a good
    // file turning bad and not one that was bad from the start.
    std::function<void(const std::string& path)> spoil;
    // The line logged for the spoiled file; "%PATH%" stands for its quoted path.
    std::string logged;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.label; }

class RefusedDefinition : public ::testing::TestWithParam<RefusalCase> {};

// A file that stops being a usable definition takes its plugin away in the same pass.
TEST_P(RefusedDefinition, IsLoggedAndItsPluginRemoved) {
    const RefusalCase& row = GetParam();
    ConfigurationDirectory config;
    if (row.schema) {
        // The schema decides during construction whether the manager is enabled, so the
        // replacement has to be in place before the manager is created.
        config.writeSchema(row.schema);
    }
    const std::string path = config.definition(row.fileName);
    writeFile(path, definitionText("App"));
    LogCapture capture;
    PluginManager manager(config.path(), 0);
    ASSERT_TRUE(manager.scanOnce());
    ASSERT_NE(manager.find("App"), nullptr);
    // The first pass set the flag by registering App. With it cleared, a set flag after the second
    // pass can come from the removal alone.
    manager.setChanged(false);

    row.spoil(path);
    ASSERT_TRUE(manager.scanOnce());
    EXPECT_EQ(manager.find("App"), nullptr);
    EXPECT_TRUE(manager.hasChanged());

    std::string expected = row.logged;
    // Builds the path as the log prints it: in double quotes, with an ampersand before each quote
    // or ampersand inside. A file called odd"&name.json therefore appears as odd&"&&name.json. The
    // 6 is the length of the placeholder, and rows without the placeholder are compared as they
    // stand.
    if (const auto at = expected.find("%PATH%"); at != std::string::npos) {
        std::string quoted = "\"";
        for (char c : path) {
            quoted += (c == '"' || c == '&') ? std::string("&") + c : std::string(1, c);
        }
        expected.replace(at, 6, quoted + "\"");
    }
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr(expected));
    // The two spaces before "plugin" are part of the logged text, so the comparison depends on
    // them.
    EXPECT_THAT(text, HasSubstr("Debug: Stopped supporting  plugin App\n"));
}

// Accepts any object, whatever its members. A definition without a name or location then gets past
// the schema and reaches the manager's own checks. The schema "{}" goes further and lets an array
// through too.
const char* const looseSchema = R"({"$schema": "http://json-schema.org/draft-07/schema#", "type": "object"})";

void replaceWith(const std::string& path, const std::string& content) { writeFile(path, content); }

// The column in the "NotJson" message follows from the text: {"name": with its trailing space is 9
// characters long, so the input ends where column 10 would be. Rows whose message continues with
// text that is not under test give just its beginning.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedDefinition,
    ::testing::Values(
        RefusalCase{"NotJson", "odd\"&name.json", nullptr, [](const std::string& p) { replaceWith(p, "{\"name\": "); },
                    "Error: Plugin definition error: [json.exception.parse_error.101] parse error at line 1, "
                    "column 10: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
                    "a literal. Error occurred while processing: %PATH%\n"},
        RefusalCase{"AgainstTheSchema", "app.json", nullptr,
                    [](const std::string& p) { replaceWith(p, R"({"name": "App", "pluginLocation": 5})"); },
                    "Error: Plugin definition error: The plugin definition file is not valid\n"
                    "JSON validation error(s):\n"
                    "Error #1\n"
                    " context: <root>/[pluginLocation]/\n"
                    " description: Value type not permitted by 'type' constraint.\n"
                    "Error #2\n"
                    " context: <root>/\n"
                    " description: Failed to validate against schema associated with property name "
                    "'pluginLocation'.\n"
                    ". Error occurred while processing: %PATH%\n"},
        RefusalCase{"NoNameUnderALooseSchema", "app.json", looseSchema,
                    [](const std::string& p) { replaceWith(p, R"({"pluginLocation": "/a"})"); },
                    "Error: Plugin definition error: The plugin definition has no string member \"name\". Error "
                    "occurred while processing: %PATH%\n"},
        RefusalCase{"NoLocationUnderALooseSchema", "app.json", looseSchema,
                    [](const std::string& p) { replaceWith(p, R"({"name": "App"})"); },
                    "The plugin definition has no string member \"pluginLocation\""},
        RefusalCase{"NotAnObjectUnderALooseSchema", "app.json", "{}",
                    [](const std::string& p) { replaceWith(p, "[]"); },
                    "Error: Plugin definition error: The plugin definition is not a JSON object."},
        RefusalCase{"TooLarge", "big.json", nullptr,
                    [](const std::string& p) {
                        std::string text = definitionText("App");
                        // The definition stays valid JSON because the padding is blank, so its
                        // size is the reason for the refusal.
                        text.resize(PluginManager::maxDefinitionSize + 1, ' ');
                        replaceWith(p, text);
                    },
                    "Error: Plugin definition file 'big' is greater than 1MB in size and will be ignored\n"},
        RefusalCase{"Emptied", "empty.json", nullptr, [](const std::string& p) { replaceWith(p, ""); },
                    "Debug: Plugin definition file 'empty' is empty, nothing to do.\n"},
        RefusalCase{"NoSize", "pipe.json", nullptr,
                    [](const std::string& p) {
                        // mkfifo fails when the path already exists, so the regular file has to go
                        // first. A FIFO has no file size to report, which makes the size check
                        // itself fail.
                        fs::remove(p);
                        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                    },
                    "Error: Plugin definition file size check failed: "},
        RefusalCase{"Deleted", "app.json", nullptr, [](const std::string& p) { fs::remove(p); }, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PluginManager, KeepsOnePluginPerName) {
    ConfigurationDirectory config;
    writeFile(config.definition("first.json"), definitionText("App", "/opt/first.sh"));
    writeFile(config.definition("second.json"), definitionText("App", "/opt/second.sh"));
    LogCapture capture;
    PluginManager manager(config.path(), 0);
    manager.scanOnce();
    // The second pass shows that the choice is stable: the warning must name the same kept and
    // refused files both times, so the loser never takes over.
    manager.scanOnce();

    const auto plugins = manager.pluginList();
    ASSERT_EQ(plugins.size(), 1u);
    // The order of a directory listing is unspecified, so the test asks the manager which file won
    // and works out the other from that.
    const std::string kept = plugins[0].second->definitionPath();
    const std::string refused =
        kept == config.definition("first.json") ? config.definition("second.json") : config.definition("first.json");
    // Whichever the listing yields first wins; the other is refused on every pass.
    EXPECT_EQ(occurrences(capture.text(), "Warning: Plugin with name \"App\" is already running with  definition "
                                          "file path " +
                                              kept +
                                              ". Unable to have new plugin instance with same name but different "
                                              "definition file path " +
                                              refused + ".\n"),
              2u);
}

TEST(PluginManager, FollowsEditsOfADefinition) {
    ConfigurationDirectory config;
    const std::string path = config.definition("app.json");
    writeFile(path, definitionText("App"));
    LogCapture capture;
    PluginManager manager(config.path(), 0);
    manager.scanOnce();
    // Kept for comparison by identity: if find() returns the same pointer later, the plugin was
    // updated in place; a different one means it was replaced.
    const auto original = manager.find("App");
    ASSERT_NE(original, nullptr);
    EXPECT_TRUE(manager.hasChanged());
    EXPECT_EQ(original->name(), "App");
    EXPECT_EQ(original->location(), "/opt/plugins/app.sh");
    EXPECT_EQ(original->definition(), nlohmann::json::parse(definitionText("App")));
    manager.setChanged(false);

    // A new description is taken over in place and does not count as a change.
    const std::string edited = definitionText("App", "/opt/plugins/v2.sh", R"(, "description": "second")");
    writeFile(path, edited);
    manager.scanOnce();
    // Reads the same content again. The "Set new plugin description" line is expected once in the
    // whole test, so an unchanged definition must not be applied a second time.
    manager.scanOnce();
    EXPECT_EQ(manager.find("App"), original);
    EXPECT_EQ(original->location(), "/opt/plugins/v2.sh");
    EXPECT_EQ(original->definition(), nlohmann::json::parse(edited));
    EXPECT_FALSE(manager.hasChanged());

    // A new name is registered and the old one dropped in the same pass.
    writeFile(path, definitionText("Renamed"));
    manager.scanOnce();
    EXPECT_EQ(manager.find("App"), nullptr);
    ASSERT_NE(manager.find("Renamed"), nullptr);
    // Renaming does not carry the instance over, even though the definition file is the same.
    // State held by the old instance is not found on the new one.
    EXPECT_NE(manager.find("Renamed"), original);
    EXPECT_TRUE(manager.hasChanged());

    const std::string text = capture.text();
    EXPECT_EQ(occurrences(text, "Debug: Set new plugin description for plugin \"App\"\n"), 1u);
    // One pass for the first version, two for the edited one and one for the renamed one make
    // four.
    EXPECT_EQ(occurrences(text, "Debug: Checking for plugin definition changes\n"), 4u);
}

TEST(PluginManager, ListsPluginsInByteOrderWithTheirStates) {
    ConfigurationDirectory config;
    // The names are chosen so that byte order and alphabetical order differ: capitals come before
    // small letters in ASCII, giving B, a, b and not a, b, B.
    for (const char* name : {"b", "B", "a"}) {
        writeFile(config.definition(std::string(name) + "-file.json"), definitionText(name));
    }
    PluginManager manager(config.path(), 0);
    manager.scanOnce();
    // Sets the state through the instance that find() returns, and pluginStates() must then show
    // it, so find() hands out the registered instance itself. B is left alone to show the initial
    // state.
    manager.find("a")->setState(State::ERROR);
    manager.find("b")->setState(State::RUNNING);

    EXPECT_THAT(manager.pluginStates(),
                ElementsAre(Pair("B", "DEFINED"), Pair("a", "ERROR"), Pair("b", "RUNNING")));
    EXPECT_THAT(manager.pluginList(), ElementsAre(Pair("B", manager.find("B")), Pair("a", manager.find("a")),
                                                  Pair("b", manager.find("b"))));
    EXPECT_EQ(manager.find("c"), nullptr);
}

TEST(PluginState, Texts) {
    EXPECT_STREQ(stateText(State::DEFINED), "DEFINED");
    EXPECT_STREQ(stateText(State::RUNNING), "RUNNING");
    EXPECT_STREQ(stateText(State::ERROR), "ERROR");
    EXPECT_STREQ(stateText(State::UNKNOWN), "UNKNOWN");
    // A value outside the enumerators still yields a printable text, so callers need no check
    // before logging it.
    EXPECT_STREQ(stateText(static_cast<State>(42)), "UNKNOWN");
}

TEST(PluginInstance, ADescriptionReplacesOnlyTheMembersItHas) {
    Instance instance("App", "/a", nlohmann::json::object(), "/defs/app.json");
    EXPECT_EQ(instance.state(), State::DEFINED);
    // Has no "name", so the name given to the constructor must survive.
    instance.setDescription({{"pluginLocation", "/b"}});
    EXPECT_EQ(instance.name(), "App");
    EXPECT_EQ(instance.location(), "/b");
    // A location that is not a string is ignored and "/b" stays, while the name in the same
    // description is still taken over. One unusable member does not reject the others.
    instance.setDescription({{"name", "Other"}, {"pluginLocation", 5}});
    EXPECT_EQ(instance.name(), "Other");
    EXPECT_EQ(instance.location(), "/b");
    // The stored definition is the last description exactly as given, including the 5 that was not
    // used as a location. It can therefore differ from what location() returns.
    EXPECT_EQ(instance.definition(), (nlohmann::json{{"name", "Other"}, {"pluginLocation", 5}}));
    EXPECT_EQ(instance.definitionPath(), "/defs/app.json");
}

TEST(PluginMonitor, StartsOnceAndStopsWithoutWaitingForThePollPeriod) {
    ConfigurationDirectory config;
    writeFile(config.definition("app.json"), definitionText("App"));
    LogCapture capture;
    PluginManager manager(config.path(), anHour);
    manager.start();
    EXPECT_TRUE(manager.isRunning());
    // The plugin appears long before the hour is over, so the thread must scan first and wait
    // afterwards.
    ASSERT_TRUE(eventually([&] { return manager.find("App") != nullptr; }));
    try {
        manager.start();
        // Reached just when start() did not throw. Without this line, an accepted second start
        // would pass unnoticed.
        ADD_FAILURE() << "a second start was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Attempt to start monitor thread when it was already running");
    }

    // Ends the hour-long wait; the test would time out otherwise.
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
    // Stopping also drops the registered plugins. That makes the later wait for App meaningful,
    // since it can succeed only through a scan by the restarted thread.
    EXPECT_TRUE(manager.pluginList().empty());

    manager.start();
    EXPECT_TRUE(manager.isRunning());
    ASSERT_TRUE(eventually([&] { return manager.find("App") != nullptr; }));
    manager.stop();
    // One line for each of the two stops: both times the thread was woken from its wait.
    EXPECT_EQ(occurrences(capture.text(), "Debug: Plugin manager thread is notified by condition variable.\n"), 2u);
}

struct GoneCase {
    const char* label;
    bool replacedByAFile;
    // The beginning of the expected error line; the test adds the location and a line break.
    const char* logged;
};

// A folder that goes takes its plugins along (the driver then rebuilds
// without them), and one that comes back is scanned as at start.
TEST(PluginManager, AFolderThatGoesTakesItsPluginsAndOneThatComesBackBringsThem) {
    const GoneCase cases[] = {{"removed", false, "Error: Monitor location does not exist: "},
                              {"replaced by a file", true, "Error: Monitor location is not a directory: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConfigurationDirectory config;
        writeFile(config.definition("app.json"), definitionText("App"));
        LogCapture capture;
        PluginManager manager(config.path(), 0);
        ASSERT_TRUE(manager.scanOnce());
        const auto before = manager.find("App");
        ASSERT_NE(before, nullptr);
        manager.setChanged(false);

        // Moves the folder aside with its content, so the definition that returns later is the
        // same file and any difference in the plugin comes from the manager.
        fs::rename(config.location(), config.location() + ".away");
        if (c.replacedByAFile) {
            writeFile(config.location(), definitionText("App"));
        }
        // A location that is gone is not a failed pass, so both passes return true. The second one
        // checks that the empty state lasts and that the error is not logged again. The change
        // flag is still set because nothing has cleared it in between.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_TRUE(manager.scanOnce());
            EXPECT_EQ(manager.find("App"), nullptr);
            EXPECT_TRUE(manager.pluginStates().empty());
            EXPECT_TRUE(manager.hasChanged());
        }
        manager.setChanged(false);

        // Clears away the file that took the folder's place, since a directory cannot be renamed
        // onto a regular file. In the "removed" case nothing is there, and fs::remove then returns
        // false without throwing.
        fs::remove(config.location());
        fs::rename(config.location() + ".away", config.location());
        EXPECT_TRUE(manager.scanOnce());
        const auto after = manager.find("App");
        ASSERT_NE(after, nullptr);
        EXPECT_NE(after, before) << "a plugin found again is a new one";
        EXPECT_TRUE(manager.hasChanged());

        const std::string text = capture.text();
        EXPECT_EQ(occurrences(text, c.logged + config.location() + "\n"), 1u) << "once while it is gone";
        EXPECT_EQ(occurrences(text, "Info: Monitor location is back: " + config.location() + "\n"), 1u);
        EXPECT_THAT(text, HasSubstr("Debug: Stopped supporting  plugin App\n"));
    }
}

// Makes every new descriptor of this process fail with EMFILE while it lives.
// Lowers the descriptor limit to the lowest free descriptor, so that no
// further one can be opened; the returned action puts the limit back.
std::function<void()> leaveNoDescriptors() {
    // Kept whole so that the returned action can restore exactly what was in force before.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // dup() returns the lowest free descriptor, so there is no gap below it. The limit is one more
    // than the highest number allowed: if 0 to 6 are open, dup gives 7, and a limit of 7 leaves no
    // number to hand out once 7 is closed again.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    // Starts from a copy so that the hard limit stays as it was. Lowering just the soft limit lets
    // an unprivileged process raise it again.
    rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Captures by value because the local variable is gone when the action runs. The limit applies
    // to the whole process and stays lowered until the action is called.
    return [saved] { ::setrlimit(RLIMIT_NOFILE, &saved); };
}

struct ListingFailureCase {
    const char* label;
    // Makes listing fail until the returned action runs. An action rather
    // than an object whose end undoes it: with no descriptors left, the
    // sanitizers cannot check a virtual call, as a shared pointer's release is.
    std::function<std::function<void()>(const ConfigurationDirectory&)> spoil;
    // The system's text for the error code, which must end the logged line. The two rows expect
    // the texts for ELOOP and EMFILE.
    const char* reason;
};

// Tests run as root, for whom no mode bit stops a listing.
TEST(PluginManager, AListingFailureOtherThanAMissingFolderKeepsThePlugins) {
    const ListingFailureCase cases[] = {
        {"a symbolic link loop",
         [](const ConfigurationDirectory& config) -> std::function<void()> {
             fs::rename(config.location(), config.location() + ".real");
             // The link takes the folder's place and points at itself, so resolving the location
             // never reaches a directory. Unlike a missing folder, this says nothing about whether
             // the definitions still exist.
             fs::create_symlink(config.location(), config.location());
             const std::string location = config.location();
             return [location] {
                 // Removes the link itself and does not follow it. It has to go first, because a
                 // directory cannot be renamed onto something that is not a directory.
                 fs::remove(location);
                 fs::rename(location + ".real", location);
             };
         },
         "Too many levels of symbolic links"},
        {"no descriptors left",
         [](const ConfigurationDirectory&) { return leaveNoDescriptors(); },
         "Too many open files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConfigurationDirectory config;
        writeFile(config.definition("app.json"), definitionText("App"));
        LogCapture capture;
        PluginManager manager(config.path(), 0);
        ASSERT_TRUE(manager.scanOnce());
        const auto app = manager.find("App");
        manager.setChanged(false);
        const auto restore = c.spoil(config);
        // The results are stored and checked after restore(). Until then the process may be unable
        // to open a descriptor, and an assertion that ended the test early would leave the limit
        // lowered for the tests that follow.
        const bool first = manager.scanOnce();
        const bool second = manager.scanOnce();
        restore();
        EXPECT_FALSE(first);
        EXPECT_FALSE(second);
        EXPECT_EQ(manager.find("App"), app);
        // A failed listing must not look like a change, or whoever watches the flag would act on
        // plugins that are still the same.
        EXPECT_FALSE(manager.hasChanged());
        EXPECT_TRUE(manager.scanOnce());
        // The same instance is found after recovery, so the plugin was kept throughout and not
        // dropped and registered anew.
        EXPECT_EQ(manager.find("App"), app);

        const std::string text = capture.text();
        EXPECT_EQ(occurrences(text, "Error: Unable to list the plugin monitor location " + config.location() +
                                        ": " + c.reason + "\n"),
                  1u)
            << "once until it recovers";
        EXPECT_THAT(text, Not(HasSubstr("Stopped supporting")));
    }
}

// The monitor runs on through a folder that is gone or cannot be listed.
TEST(PluginMonitor, KeepsWatchingALocationThatGoesOrFailsAndComesBack) {
    ConfigurationDirectory config;
    const std::string location = config.location();
    const std::string real = location + ".real";
    // The location is a link, so that each change below is one atomic step
    // that no pass can see half done.
    fs::rename(location, real);
    fs::create_directory_symlink(real, location);
    const auto pointLocationAt = [&](const std::string& target) {
        fs::create_symlink(target, location + ".next");
        // rename() replaces the old link in a single step. Removing it and creating a new one
        // would leave a moment without a location, and a pass at that moment would drop the
        // plugins.
        fs::rename(location + ".next", location);
    };
    writeFile(real + "/app.json", definitionText("App"));
    LogCapture capture;
    PluginManager manager(config.path(), 10);
    manager.start();
    ASSERT_TRUE(eventually([&] { return manager.find("App") != nullptr; }));
    const auto app = manager.find("App");

    // Unlistable: the plugins stay, and a definition added meanwhile is found afterwards.
    pointLocationAt(location);
    writeFile(real + "/other.json", definitionText("Other"));
    const auto passes = manager.passCount();
    // A pass may already be under way when the count is read, so one more would not prove that a
    // listing met the loop. With two more, at least one pass has run entirely after the switch.
    ASSERT_TRUE(eventually([&] { return manager.passCount() >= passes + 2; }));
    EXPECT_TRUE(manager.isRunning());
    pointLocationAt(real);
    // Other was written while the location could not be listed, so finding it proves that a pass
    // has succeeded again. Only then does comparing App show that it was kept through the failure.
    ASSERT_TRUE(eventually([&] { return manager.find("Other") != nullptr; }));
    EXPECT_EQ(manager.find("App"), app);

    // Gone: no plugins, until it is back.
    fs::remove(location);
    ASSERT_TRUE(eventually([&] { return manager.pluginList().empty(); }));
    EXPECT_TRUE(manager.isRunning());
    pointLocationAt(real);
    ASSERT_TRUE(
        eventually([&] { return manager.find("App") != nullptr && manager.find("Other") != nullptr; }));
    EXPECT_TRUE(manager.isRunning());
    manager.stop();
}

}  // namespace
