/*
 * Covers how ProcessDataConfig reads its settings from a JSON entry, logs them and hands them on
 * as reduction settings. One object can be parsed repeatedly: a successful parse resets the sort
 * type, the count and the named workloads when their keys are absent, while absent flags and an
 * absent mode keep their values. An entry that is refused leaves the object as it was. Many tests
 * therefore fill the object first with values that differ from the expected ones. The helpers
 * shorten log lines, turn a thrown error into its text and build named workloads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "processdata/ProcessDataConfig.hpp"

namespace Common::ProcessData {

// Failures then show the settings instead of their bytes.
void PrintTo(const ProcessDataConfig& config, std::ostream* out) {
    *out << "{" << sortTypeText(config.sortType) << "," << config.maxResults << " fullCmd " << config.fullCmd
         << " cpu " << config.reductionCpu << "/" << config.reductionCpuValue << " rss " << config.reductionRss << "/"
         << config.reductionRssValue << " " << workloadModeText(config.workloads) << " named "
         << config.namedWorkloads.size() << "}";
}

}  // namespace Common::ProcessData

using Common::Logging::SeverityLevels;
using Common::ProcessData::NamedWorkload;
using Common::ProcessData::ProcessDataConfig;
using Common::ProcessData::SortType;
using Common::ProcessData::WorkloadMode;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The records of a captured log without their time stamps: "Debug: text".
std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // The first "] " ends the time stamp, and the offset of 2 skips the bracket and the blank.
        // A line without it is kept whole, so an unexpected format shows up in the comparison.
        const auto end = line.find("] ");
        lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
}

// The message of what `config.parse(entry)` throws; empty when it does not throw.
std::string parseError(ProcessDataConfig& config, const json& entry) {
    // JSON library errors derive from std::exception too, so their text is returned in the same
    // way as that of the parser's own errors.
    try {
        config.parse(entry);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The operation keeps its default value, and the results are compared with workloads parsed from
// an "OR" list.
NamedWorkload workload(std::string name, std::vector<std::pair<std::string, std::string>> conditions) {
    NamedWorkload result;
    result.name = std::move(name);
    result.conditions = std::move(conditions);
    return result;
}

TEST(ProcessDataConfig, ConfigGivesSortTypeAndCount) {
    struct Case {
        std::optional<std::string> config;  // absent when empty
        SortType sortType;
        std::uint64_t maxResults;
    };
    // The text must have exactly two parts: "cpu", "cpu,25,1" and "cpu,,5" all give None and 0.
    // The count is read from the leading digits, so "12abc" gives 12 and "abc" gives 0, and a
    // number too large for 64 bits becomes the largest value. The two parts are judged separately:
    // "CPU,25" has an unknown sort type because case matters, yet keeps the count 25.
    const Case cases[] = {
        {"cpu,25", SortType::Cpu, 25},
        {"mem,7", SortType::Mem, 7},
        {"CPU,25", SortType::None, 25},
        {"cpu", SortType::None, 0},
        {"cpu,25,1", SortType::None, 0},
        {"cpu,,5", SortType::None, 0},
        {"mem,abc", SortType::Mem, 0},
        {"mem,12abc", SortType::Mem, 12},
        {"cpu,99999999999999999999999", SortType::Cpu, std::numeric_limits<std::uint64_t>::max()},
        {"", SortType::None, 0},
        {std::nullopt, SortType::None, 0},
    };
    for (const auto& c : cases) {
        ProcessDataConfig config;
        config.sortType = SortType::Mem;  // a previous value must not survive
        config.maxResults = 3;
        json entry = json::object();
        // An absent key and an empty text are separate inputs that must both reset the two fields.
        if (c.config) {
            entry["Config"] = *c.config;
        }
        config.parse(entry);
        EXPECT_EQ(config.sortType, c.sortType) << entry.dump();
        EXPECT_EQ(config.maxResults, c.maxResults) << entry.dump();
    }
}

TEST(ProcessDataConfig, FlagsAreTrueOnlyForTrueInAnyCase) {
    struct Case {
        std::optional<std::string> text;
        bool previous;
        bool expected;
    };
    // An absent key keeps the previous value in both directions. A text that is present but is not
    // "true", even an empty one, turns a set flag off.
    const Case cases[] = {
        {"TRUE", false, true}, {"true", false, true}, {"yes", true, false},
        {"", true, false},     {std::nullopt, true, true}, {std::nullopt, false, false},
    };
    // Pointers to members let the same six cases run against each of the three flags, on a fresh
    // object each time.
    const std::pair<const char*, bool ProcessDataConfig::*> flags[] = {
        {"FullCmd", &ProcessDataConfig::fullCmd},
        {"ReductionCpu", &ProcessDataConfig::reductionCpu},
        {"ReductionRss", &ProcessDataConfig::reductionRss},
    };
    for (const auto& [key, field] : flags) {
        for (const auto& c : cases) {
            ProcessDataConfig config;
            config.*field = c.previous;
            json entry = json::object();
            if (c.text) {
                entry[key] = *c.text;
            }
            // The two reduction flags are switched on here without their value keys, so parse must
            // accept a flag whose limit is absent.
            config.parse(entry);
            EXPECT_EQ(config.*field, c.expected) << key << " " << entry.dump() << " previous " << c.previous;
        }
    }
}

TEST(ProcessDataConfig, ReductionValuesAreRangeChecked) {
    const std::string cpuError = "Process reductions by CPU value must be numeric value between 0 and 3600 seconds.";
    const std::string rssError = "Process reductions by RSS value must be numeric value between 0 and 131072 MB.";
    struct Case {
        // The cases rely on a JSON library rule: a braced list made up only of two-element lists
        // that start with a string becomes an object, not an array.
        json entry;
        std::string error;  // empty: accepted
        double cpuValue;
        double rssValue;
    };
    // Both ends belong to the range: 0 and 3600 pass, -0.5 and 3600.5 do not. NaN needs a case of
    // its own because its ordered comparisons are false, so a check such as "value < 0 || value >
    // 3600" would let it through.
    const Case cases[] = {
        {{{"ReductionCpu", "true"}, {"ReductionCpuValue", 3600}}, "", 3600, 1},
        {{{"ReductionCpu", "true"}, {"ReductionCpuValue", 0}}, "", 0, 1},
        {{{"ReductionCpu", "true"}, {"ReductionCpuValue", 3600.5}}, cpuError, 1, 1},
        {{{"ReductionCpu", "true"}, {"ReductionCpuValue", -0.5}}, cpuError, 1, 1},
        {{{"ReductionCpu", "true"}, {"ReductionCpuValue", std::nan("")}}, cpuError, 1, 1},
        // Without the flag the value is neither read nor checked.
        {{{"ReductionCpu", "false"}, {"ReductionCpuValue", 5000}}, "", 1, 1},
        {{{"ReductionRss", "true"}, {"ReductionRssValue", 131072}}, "", 1, 131072},
        {{{"ReductionRss", "true"}, {"ReductionRssValue", 131072.5}}, rssError, 1, 1},
        {{{"ReductionRss", "off"}, {"ReductionRssValue", "lots"}}, "", 1, 1},
    };
    for (const auto& c : cases) {
        ProcessDataConfig config;
        // 1 lies within both ranges and is not a limit in any entry, so an expected 1 means that
        // the stored limit was not touched.
        config.reductionCpuValue = 1;
        config.reductionRssValue = 1;
        // The flags start on, so the "false" and "off" cases show that the new flag in the entry
        // decides whether the limit is read, not the one kept from before.
        config.reductionCpu = true;
        config.reductionRss = true;
        config.maxResults = 9;  // "Config" is reset only by a parse that succeeds
        const ProcessDataConfig before = config;
        EXPECT_EQ(parseError(config, c.entry), c.error) << c.entry.dump();
        if (!c.error.empty()) {
            // A refused entry changes nothing, not even the reduction flags.
            EXPECT_EQ(config, before) << c.entry.dump();
        }
        EXPECT_EQ(config.reductionCpuValue, c.cpuValue) << c.entry.dump();
        EXPECT_EQ(config.reductionRssValue, c.rssValue) << c.entry.dump();
    }
}

TEST(ProcessDataConfig, WorkloadModesAreExactNames) {
    Testing::LogCapture log;
    // Case matters: "advanced" is unknown, gives None and is logged as an error, but does not
    // throw. The exact name "Advanced" is not in this table because it also requires named
    // workloads.
    const std::pair<const char*, WorkloadMode> cases[] = {
        {"None", WorkloadMode::None},       {"User", WorkloadMode::User},
        {"Command", WorkloadMode::Command}, {"Process_Group", WorkloadMode::Process_Group},
        {"advanced", WorkloadMode::None},
    };
    for (const auto& [text, mode] : cases) {
        ProcessDataConfig config;
        // The preset differs from None, so the None results must come from parse and not from the
        // default.
        config.workloads = WorkloadMode::Command;
        config.parse({{"Workloads", text}});
        EXPECT_EQ(config.workloads, mode) << text;
    }
    ProcessDataConfig config;
    config.workloads = WorkloadMode::User;
    config.parse(json::object());
    EXPECT_EQ(config.workloads, WorkloadMode::User);  // absent keeps the mode
    EXPECT_THAT(log.text(), HasSubstr("Error: Unknown reduction setting: advanced\n"));
}

TEST(ProcessDataConfig, NamedWorkloadsKeepTheirOrder) {
    // The order has a meaning: the first workload that matches a process takes it, so a changed
    // order could move processes to another workload.
    const std::vector<NamedWorkload> expected{
        workload("db", {{"Command", "postgres"}, {"User", "dba"}}),
        workload("web", {{"Full_Command", "nginx: worker"}}),
    };
    const json conditionsDb = json::parse(R"({"Name": "db", "OR": [{"Condition": "Command", "Contains": "postgres"},
                                                                   {"Condition": "User", "Contains": "dba"}]})");
    const json conditionsWeb =
        json::parse(R"({"Name": "web", "OR": [{"Condition": "Full_Command", "Contains": "nginx: worker"}]})");
    // An object's members are taken in key order, whatever the order of the text.
    const json lists[] = {json::array({conditionsDb, conditionsWeb}),
                          json::parse(R"({"2": )" + conditionsWeb.dump() + R"(, "1": )" + conditionsDb.dump() + "}")};
    // The second list has key "2" before "1" in its text, and db under "1" must still come first.
    // Keys are ordered as texts, so "10" would come before "2".
    for (const auto& list : lists) {
        ProcessDataConfig config;
        config.parse({{"Workloads", "Advanced"}, {"NamedWorkloads", list}});
        EXPECT_EQ(config.workloads, WorkloadMode::Advanced);
        EXPECT_EQ(config.namedWorkloads, expected) << list.dump();
    }
}

TEST(ProcessDataConfig, InvalidNamedWorkloadsAreRefused) {
    struct Case {
        std::string named;  // the "NamedWorkloads" value; empty: absent
        std::string error;
    };
    // The cases lack, in turn, the whole list, the name, the operator, one half of a condition and
    // the conditions themselves. A missing "OR" and an empty one are told apart by their messages.
    const Case cases[] = {
        {"", "Named workloads are not defined for Advanced workload configuration."},
        {R"([{"OR": [{"Condition": "User", "Contains": "x"}]}])", "A name was not defined for a named workload."},
        {R"([{"Name": "db"}])", "A valid operator was not found for named workload: db"},
        {R"([{"Name": "db", "OR": [{"Condition": "User"}]}])",
         "Workload operation is invalid, Condition or Contains elements are missing."},
        {R"([{"Name": "db", "OR": []}])", "No valid workload conditions were found."},
    };
    for (const auto& c : cases) {
        ProcessDataConfig config;
        // An old workload is present so that a parser that clears the list before the new one is
        // accepted would be noticed.
        config.namedWorkloads = {workload("kept", {{"User", "root"}})};
        const ProcessDataConfig before = config;
        json entry = {{"Workloads", "Advanced"}};
        // An empty text is not valid JSON; json::parse would throw here, outside parseError, so it
        // stands for leaving the key out.
        if (!c.named.empty()) {
            entry["NamedWorkloads"] = json::parse(c.named);
        }
        EXPECT_EQ(parseError(config, entry), c.error) << c.named;
        EXPECT_EQ(config, before) << c.named;
    }
}

TEST(ProcessDataConfig, JsonTypeErrorsComeFromTheLibrary) {
    ProcessDataConfig config;
    config.maxResults = 4;
    const ProcessDataConfig before = config;
    // Catches the library's own type: the error must pass through parse unwrapped and with its
    // text unchanged. An exception of another type would leave this block and fail the test.
    try {
        config.parse({{"FullCmd", true}});
        ADD_FAILURE() << "a JSON boolean was taken as a flag text";
    } catch (const json::type_error& error) {
        EXPECT_STREQ(error.what(), "[json.exception.type_error.302] type must be string, but is boolean");
    }
    // The entry has no "Config", so a parse that got through would have set the count to 0; the 4
    // shows that nothing was stored before the failure.
    EXPECT_EQ(config, before);
}

TEST(ProcessDataConfig, ConfigAndNamedWorkloadsAreResetAbsentFlagsKept) {
    const json first = json::parse(R"({"Config": "cpu,5", "FullCmd": "true", "ReductionCpu": "true",
        "ReductionCpuValue": 2.5, "Workloads": "Advanced",
        "NamedWorkloads": [{"Name": "db", "OR": [{"Condition": "Command", "Contains": "postgres"}]}]})");
    ProcessDataConfig config;
    config.parse(first);
    config.parse(first);
    ASSERT_EQ(config.namedWorkloads.size(), 1u);  // replaced, not appended

    // Leaving Advanced makes the missing workload list acceptable; with Advanced the same absence
    // is an error.
    config.parse({{"Workloads", "User"}});
    // Starts from the defaults, so the sort type, the count 5 and the workload db must all be
    // gone. The flags and the limit 2.5 come from the earlier parses because the last entry does
    // not mention them.
    ProcessDataConfig expected;
    expected.fullCmd = true;
    expected.reductionCpu = true;
    expected.reductionCpuValue = 2.5;
    expected.workloads = WorkloadMode::User;
    EXPECT_EQ(config, expected);
}

TEST(ProcessDataConfig, ParseAndLogWriteTheSettings) {
    Testing::LogCapture log;
    ProcessDataConfig config;
    config.parse(json::parse(R"({"Config": "mem,10", "FullCmd": "True", "ReductionRss": "true",
        "ReductionRssValue": 64.25, "Workloads": "Advanced",
        "NamedWorkloads": [{"Name": "db", "OR": [{"Condition": "Command", "Contains": "postgres"},
                                                {"Condition": "User", "Contains": "dba"}]}]})"));
    // parse writes its lines at Debug by itself, while log uses the severity it is given.
    config.log(SeverityLevels::Info);
    // ElementsAre allows no extra lines and no other order, so this also checks that parse writes
    // nothing about the absent ReductionCpu. log writes both flags and both limits whatever their
    // state. Limits have six decimals, so 64.25 becomes 64.250000, the flag text "True" appears as
    // true, and the entries of a workload are numbered from 1.
    EXPECT_THAT(records(log.text()),
                ElementsAre("Debug: Process_Data configuration parse - Sort Type: mem",
                            "Debug: Process_Data configuration parse - Max Entries: 10",
                            "Debug: Process_Data configuration parse - FullCmd: true",
                            "Debug: Process_Data configuration parse - ReductionRss: true",
                            "Debug: Process_Data configuration parse - ReductionRssValue: 64.250000",
                            "Debug: Process_Data configuration parse - Workloads: Advanced",
                            "Info: ProcessDataConfig - Sort type: mem",
                            "Info: ProcessDataConfig - Max Results: 10",
                            "Info: ProcessDataConfig - FullCmd: true",
                            "Info: ProcessDataConfig - ReductionCpu: false",
                            "Info: ProcessDataConfig - ReductionRss: true",
                            "Info: ProcessDataConfig - ReductionCpuValue: 0.000000",
                            "Info: ProcessDataConfig - ReductionRssValue: 64.250000",
                            "Info: ProcessDataConfig - Workloads: Advanced",
                            "Info: ProcessDataConfig - Workloads - Named Workload: db",
                            "Info: ProcessDataConfig - Workloads - Named Workload - Operation: OR",
                            "Info: ProcessDataConfig - Workloads - Named Workload - Entry: 1 - Condition: Command "
                            "Contains: postgres",
                            "Info: ProcessDataConfig - Workloads - Named Workload - Entry: 2 - Condition: User "
                            "Contains: dba"));
}

TEST(ProcessDataConfig, ReductionSettingsCopyTheFields) {
    ProcessDataConfig config;
    config.sortType = SortType::Cpu;
    config.maxResults = 12;
    config.fullCmd = true;
    config.reductionCpu = true;
    config.reductionRss = true;
    // The two limits differ, so a mix-up of the CPU and RSS values would be noticed.
    config.reductionCpuValue = 1.5;
    config.reductionRssValue = 256;
    config.workloads = WorkloadMode::Advanced;
    config.namedWorkloads = {workload("db", {{"User", "dba"}})};
    const auto settings = config.reductionSettings();
    EXPECT_EQ(settings.sortType, SortType::Cpu);
    EXPECT_EQ(settings.maxResults, 12u);
    EXPECT_TRUE(settings.reductionCpu);
    EXPECT_TRUE(settings.reductionRss);
    EXPECT_EQ(settings.reductionCpuValue, 1.5);
    EXPECT_EQ(settings.reductionRssValue, 256);
    EXPECT_EQ(settings.workloads, WorkloadMode::Advanced);
    // Compared with the list still held by the config, so this would also fail if the workloads
    // were moved out instead of copied.
    EXPECT_EQ(settings.namedWorkloads, config.namedWorkloads);
}

}  // namespace
