// A plugin whose definition or program another user could change never runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "LogCapture.hpp"
#include "TestSupport.hpp"
#include "plugin/Instance.hpp"
#include "plugin/PluginManager.hpp"
#include "plugin/PluginValidation.hpp"

namespace {

namespace fs = std::filesystem;
using Common::Plugin::Instance;
using Common::Plugin::PluginManager;
using Common::Plugin::State;
using Testing::fileExists;
using ::testing::HasSubstr;
using Testing::LogCapture;
using ::testing::Not;
using Testing::readFile;
using Testing::TempDir;
using Testing::writeFile;

// No account has it; the tests run as root, which may give files away.
constexpr unsigned otherUser = 4000000;

const std::string programRefused = "refused: its program could be changed by another user: ";
const std::string definitionRefused = "refused: its definition file could be changed by another user: ";

void check(int result, const std::string& what) {
    if (result != 0) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

void setMode(const std::string& path, unsigned mode) {
    check(::chmod(path.c_str(), mode), "chmod " + path);
}
void setOwner(const std::string& path, unsigned owner) {
    check(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), "lchown " + path);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A temporary folder (root's, 0700) with a plugin program that leaves a mark
// when it runs, and the schemas a configuration directory holds.
class PluginFiles {
public:
    PluginFiles() {
        fs::create_directories(dir_.file("plugin/schema"));
        fs::create_directories(dir_.file("plugin/definitions.d"));
        fs::create_directories(dir_.file("bin"));
        for (const char* schema : {"definitionSchema.json", "userMessageSchema.json"}) {
            writeFile(dir_.file(std::string("plugin/schema/") + schema),
                      readFile(std::string(ORBEL_PLUGIN_SCHEMA_DIR) + "/" + schema));
        }
        writeProgram(program());
    }
    std::string path(const std::string& relative) const { return dir_.file(relative); }
    const std::string& base() const { return dir_.path(); }
    std::string configuration() const { return dir_.path() + "/"; }
    std::string program() const { return dir_.file("bin/run.sh"); }
    std::string definition() const { return dir_.file("plugin/definitions.d/app.json"); }
    std::string schema() const { return dir_.file("plugin/schema/userMessageSchema.json"); }
    std::string mark() const { return dir_.file("ran"); }

    void writeProgram(const std::string& at) const {
        writeFile(at, "#!/bin/sh\ntouch '" + mark() + "'\necho '{\"groupName\":\"A\"}'\n");
        setMode(at, 0755);
    }
    void writeDefinition(const std::string& location) const {
        writeFile(definition(), R"({"name": "App", "pluginLocation": ")" + location + "\"}");
    }
    bool ran() const { return fileExists(mark()); }
    void forgetRun() const { fs::remove(mark()); }

private:
    TempDir dir_;
};

struct LooseCase {
    const char* label;
    // Opens the way for another user and gives the path to run (or to read
    // the definition from) and the reason the check gives; "@" stands for
    // the temporary folder.
    std::function<std::string(const PluginFiles&)> loosen;
    const char* reason;
    // Closes it again.
    std::function<void(const PluginFiles&)> repair;
};

void PrintTo(const LooseCase& row, std::ostream* out) {
    *out << row.label;
}

std::string expanded(const std::string& text, const std::string& base) {
    std::string result;
    for (const char c : text) {
        result += c == '@' ? base : std::string(1, c);
    }
    return result;
}

class LooseProgram : public ::testing::TestWithParam<LooseCase> {};

// Refused at every run, logged when the refusal begins, and run again once mended.
TEST_P(LooseProgram, DoesNotRunUntilMended) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    const LooseCase& row = GetParam();
    Testing::ScopedEnvironment capture("ZEM_PLUGIN_DISABLE_STDERR", std::nullopt);
    PluginFiles files;
    const std::string location = row.loosen(files);
    const std::string reason = expanded(row.reason, files.base());
    LogCapture log;
    Instance instance("p", location, nullptr, "", files.schema());

    for (int run = 0; run < 2; ++run) {
        EXPECT_FALSE(instance.collect());
        EXPECT_FALSE(files.ran());
        EXPECT_TRUE(instance.messages().empty());
        EXPECT_EQ(instance.status(), std::make_pair(State::ERROR, programRefused + reason));
    }
    row.repair(files);
    EXPECT_TRUE(instance.collect());
    EXPECT_TRUE(files.ran());
    EXPECT_EQ(instance.status(), std::make_pair(State::RUNNING, std::string()));

    const std::string text = log.text();
    const std::string refusedLine =
        "Error: Plugin p is not run, since a user other than root or the agent's could "
        "change its program " +
        location + ": " + reason + ".\n";
    const std::string againLine =
        "Info: Plugin p runs again: only root or the agent's user can change its program " + location +
        " now.\n";
    EXPECT_EQ(occurrences(text, refusedLine), 1u) << text;
    EXPECT_EQ(occurrences(text, againLine), 1u) << text;
    // Nothing started before it was mended.
    const auto started = text.find("Data collection has started");
    ASSERT_NE(started, std::string::npos);
    EXPECT_GT(started, text.find(againLine));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LooseProgram,
    ::testing::Values(
        LooseCase{"WritableByOthers",
                  [](const PluginFiles& f) {
                      setMode(f.program(), 0757);
                      return f.program();
                  },
                  "@/bin/run.sh is writable by others",
                  [](const PluginFiles& f) { setMode(f.program(), 0755); }},
        LooseCase{"OwnedByAnotherUser",
                  [](const PluginFiles& f) {
                      setOwner(f.program(), otherUser);
                      setMode(f.program(), 0755);
                      return f.program();
                  },
                  "@/bin/run.sh is owned by uid 4000000",
                  [](const PluginFiles& f) {
                      setOwner(f.program(), 0);
                      setMode(f.program(), 0755);
                  }},
        LooseCase{"InAFolderWritableByItsGroup",
                  [](const PluginFiles& f) {
                      setMode(f.path("bin"), 0775);
                      return f.program();
                  },
                  "@/bin is writable by group 0", [](const PluginFiles& f) { setMode(f.path("bin"), 0755); }},
        LooseCase{"LinkedIntoALooseFolder",
                  [](const PluginFiles& f) {
                      fs::create_directories(f.path("loose"));
                      setMode(f.path("loose"), 0777);
                      f.writeProgram(f.path("loose/real.sh"));
                      fs::create_symlink("../loose/real.sh", f.path("bin/linked.sh"));
                      return f.path("bin/linked.sh");
                  },
                  "@/loose is writable by others (reached through the symbolic link @/bin/linked.sh -> "
                  "../loose/real.sh)",
                  [](const PluginFiles& f) { setMode(f.path("loose"), 0755); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LooseProgramValidation, TheValidationModeDoesNotRunItEither) {
    PluginFiles files;
    setMode(files.program(), 0777);
    LogCapture log;
    std::ostringstream out;
    EXPECT_FALSE(Common::Plugin::validatePluginOutput(files.program(), files.schema(), out));
    EXPECT_FALSE(files.ran());
    EXPECT_THAT(log.text(), HasSubstr(files.program() + " is writable by others.\n"));
}

TEST(RefusedDefinitionFile, ARefusedDefinitionNeverRunsItsPlugin) {
    PluginFiles files;
    Instance instance("p", files.program(), nullptr, files.definition(), files.schema());
    EXPECT_TRUE(instance.setDefinitionRefusal("x is writable by others"));
    EXPECT_FALSE(instance.setDefinitionRefusal("x is writable by others"));
    EXPECT_EQ(instance.status(), std::make_pair(State::ERROR, definitionRefused + "x is writable by others"));
    EXPECT_FALSE(instance.collect());
    EXPECT_FALSE(files.ran());
    EXPECT_EQ(instance.status(), std::make_pair(State::ERROR, definitionRefused + "x is writable by others"));

    EXPECT_TRUE(instance.setDefinitionRefusal(""));
    EXPECT_EQ(instance.status(), std::make_pair(State::DEFINED, std::string()));
    EXPECT_TRUE(instance.collect());
    EXPECT_TRUE(files.ran());
}

class LooseDefinition : public ::testing::TestWithParam<LooseCase> {};

// Listed by its name with the reason, never run, and taken again once mended.
TEST_P(LooseDefinition, IsListedButNotRunUntilMended) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give files away";
    }
    const LooseCase& row = GetParam();
    PluginFiles files;
    files.writeDefinition(files.program());
    const std::string definition = row.loosen(files);
    const std::string reason = expanded(row.reason, files.base());
    LogCapture log;
    PluginManager manager(files.configuration(), 0);
    ASSERT_TRUE(manager.scanOnce());
    ASSERT_TRUE(manager.scanOnce());

    const auto instance = manager.find("App");
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(manager.hasChanged());
    ASSERT_EQ(manager.pluginStatuses().size(), 1u);
    EXPECT_EQ(manager.pluginStatuses()[0].name, "App");
    EXPECT_EQ(manager.pluginStatuses()[0].state, "ERROR");
    EXPECT_EQ(manager.pluginStatuses()[0].reason, definitionRefused + reason);
    EXPECT_FALSE(instance->collect());
    EXPECT_FALSE(files.ran());
    EXPECT_EQ(manager.pluginStatuses()[0].reason, definitionRefused + reason);

    row.repair(files);
    manager.setChanged(false);
    ASSERT_TRUE(manager.scanOnce());
    EXPECT_EQ(manager.find("App"), instance);
    EXPECT_FALSE(manager.hasChanged());
    EXPECT_EQ(manager.pluginStatuses()[0].state, "DEFINED");
    EXPECT_EQ(manager.pluginStatuses()[0].reason, "");
    EXPECT_TRUE(instance->collect());
    EXPECT_TRUE(files.ran());
    EXPECT_EQ(manager.pluginStatuses()[0].state, "RUNNING");

    const std::string text = log.text();
    EXPECT_EQ(occurrences(text,
                          "Error: Plugin \"App\" does not run, since a user other than root or the agent's "
                          "could change its definition file \"" +
                              definition + "\": " + reason + ".\n"),
              1u)
        << text;
    EXPECT_EQ(occurrences(text,
                          "Info: Plugin \"App\" may run again: only root or the agent's user can change its "
                          "definition file \"" +
                              definition + "\" now.\n"),
              1u)
        << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LooseDefinition,
    ::testing::Values(LooseCase{"WritableByOthers",
                                [](const PluginFiles& f) {
                                    setMode(f.definition(), 0646);
                                    return f.definition();
                                },
                                "@/plugin/definitions.d/app.json is writable by others",
                                [](const PluginFiles& f) { setMode(f.definition(), 0644); }},
                      LooseCase{"OwnedByAnotherUser",
                                [](const PluginFiles& f) {
                                    setOwner(f.definition(), otherUser);
                                    return f.definition();
                                },
                                "@/plugin/definitions.d/app.json is owned by uid 4000000",
                                [](const PluginFiles& f) { setOwner(f.definition(), 0); }},
                      LooseCase{"InAFolderWritableByItsGroup",
                                [](const PluginFiles& f) {
                                    setMode(f.path("plugin/definitions.d"), 0775);
                                    return f.definition();
                                },
                                "@/plugin/definitions.d is writable by group 0",
                                [](const PluginFiles& f) { setMode(f.path("plugin/definitions.d"), 0755); }},
                      LooseCase{"InAConfigurationFolderWritableByOthers",
                                [](const PluginFiles& f) {
                                    setMode(f.path("plugin"), 0777);
                                    return f.definition();
                                },
                                "@/plugin is writable by others",
                                [](const PluginFiles& f) { setMode(f.path("plugin"), 0755); }},
                      LooseCase{"LinkedIntoALooseFolder",
                                [](const PluginFiles& f) {
                                    fs::create_directories(f.path("loose"));
                                    setMode(f.path("loose"), 0777);
                                    fs::rename(f.definition(), f.path("loose/app.json"));
                                    fs::create_symlink(f.path("loose/app.json"), f.definition());
                                    return f.definition();
                                },
                                "@/loose is writable by others (reached through the symbolic link "
                                "@/plugin/definitions.d/app.json -> @/loose/app.json)",
                                [](const PluginFiles& f) { setMode(f.path("loose"), 0755); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LooseDefinitionFolder, RefusesEveryDefinitionInIt) {
    PluginFiles files;
    files.writeDefinition(files.program());
    writeFile(files.path("plugin/definitions.d/other.json"),
              R"({"name": "Other", "pluginLocation": ")" + files.program() + "\"}");
    setMode(files.path("plugin/definitions.d"), 0777);
    PluginManager manager(files.configuration(), 0);
    ASSERT_TRUE(manager.scanOnce());
    const auto statuses = manager.pluginStatuses();
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& status : statuses) {
        EXPECT_EQ(status.state, "ERROR") << status.name;
        EXPECT_EQ(status.reason,
                  definitionRefused + files.path("plugin/definitions.d") + " is writable by others")
            << status.name;
    }
}

}  // namespace
