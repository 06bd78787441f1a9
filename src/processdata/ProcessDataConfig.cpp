/*
 * Reads a process data configuration entry from JSON, logs the settings in force and hands them on
 * to the reductions. Parsing works on a copy of the current settings that replaces them only at
 * the end, so an exception on the way leaves the object unchanged. Keys that are absent are not
 * all treated alike: flags, thresholds and the workload mode keep their earlier values, while the
 * ranking and the named workloads start afresh with each entry. The small parsers before the class
 * methods each handle one kind of value and either throw or fall back to a default.
 */
#include "processdata/ProcessDataConfig.hpp"

#include <cstddef>
#include <ios>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "logging/LogStream.hpp"

namespace Common::ProcessData {

using Logging::SeverityLevels;
using nlohmann::json;

namespace {

// Both limits are themselves allowed values. The error texts in parse repeat the numbers, so
// change them together.
constexpr double maxCpuSeconds = 3600;
constexpr double maxRssMegabytes = 131072;
const char* const parsePrefix = "Process_Data configuration parse - ";
const char* const logPrefix = "ProcessDataConfig - ";
const char* const namedPrefix = "ProcessDataConfig - Workloads - Named Workload";

// ASCII only: the document's flags are plain "true"/"false", and a locale must not change that.
bool isTrueText(std::string_view text) {
    constexpr std::string_view expected = "true";
    // Equal lengths are also what makes indexing expected by the position in text valid below.
    if (text.size() != expected.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != expected[i]) {
            return false;
        }
    }
    return true;
}

// The leading decimal digits of `text`; a count too large for 64 bits stays at the maximum.
std::uint64_t leadingCount(std::string_view text) {
    constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t count = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With count at
        // 1844674407370955161, a digit 5 still fits and gives exactly the maximum, while for a
        // digit 6 the bound drops to 1844674407370955160 and the maximum is returned.
        if (count > (maximum - digit) / 10) {
            return maximum;
        }
        count = count * 10 + digit;
    }
    return count;
}

// "cpu,25": sort type and count. Adjacent commas make an empty field, so
// anything but exactly two fields gives no ranking.
void parseSortConfig(const std::string& text, SortType& sortType, std::uint64_t& maxResults) {
    // Both results are reset first, so the early return below means no ranking, whatever the
    // caller passed in.
    sortType = SortType::None;
    maxResults = 0;
    const std::size_t comma = text.find(',');
    // Exactly one comma is required: "cpu" has none and "cpu,,25" has two, so both leave None and
    // 0.
    if (text.empty() || comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) {
        return;
    }
    const std::string_view first(text.data(), comma);
    if (first == "mem") {
        sortType = SortType::Mem;
    } else if (first == "cpu") {
        sortType = SortType::Cpu;
    }
    // Digits are read up to the first other character, so "cpu,25x" gives 25 and "cpu,x" gives 0.
    maxResults = leadingCount(std::string_view(text).substr(comma + 1));
}

WorkloadMode workloadModeFor(const std::string& text) {
    for (const WorkloadMode mode : {WorkloadMode::None, WorkloadMode::User, WorkloadMode::Command,
                                    WorkloadMode::Process_Group, WorkloadMode::Advanced}) {
        // The comparison is exact, including case, unlike that of the flags.
        if (text == workloadModeText(mode)) {
            return mode;
        }
    }
    // An unknown mode does not throw, so the rest of the entry still takes effect, just without a
    // workload reduction.
    Logging::log(SeverityLevels::Error) << "Unknown reduction setting: " << text;
    return WorkloadMode::None;
}

// Reads a flag key when present; an absent key keeps `flag`.
void parseFlag(const json& entry, const char* key, bool& flag) {
    const auto found = entry.find(key);
    if (found == entry.end()) {
        return;
    }
    // The flag has to be a JSON string: the library throws on a JSON boolean, which makes the
    // whole entry fail. Any string other than "true" in some mix of cases switches the flag off.
    flag = isTrueText(found->get<std::string>());
    Logging::log(SeverityLevels::Debug) << parsePrefix << key << ": " << (flag ? "true" : "false");
}

// Reads a reduction threshold when present; out of range throws `error`.
void parseThreshold(const json& entry, const char* key, double maximum, const char* error, double& value) {
    const auto found = entry.find(key);
    if (found == entry.end()) {
        return;
    }
    const double number = found->get<double>();
    // Written as a negated range test because each comparison with NaN is false; testing for
    // number < 0 or number > maximum would let NaN through.
    if (!(number >= 0 && number <= maximum)) {  // NaN is refused too
        throw std::runtime_error(error);
    }
    value = number;
    Logging::log(SeverityLevels::Debug) << parsePrefix << key << ": " << std::fixed << value;
}

NamedWorkload parseNamedWorkload(const json& element) {
    if (!element.is_object() || !element.contains("Name")) {
        throw std::runtime_error("A name was not defined for a named workload.");
    }
    NamedWorkload workload;
    workload.name = element.at("Name").get<std::string>();
    // "OR" is the one operator looked up, so an element with any other key in its place is refused
    // by name.
    const auto operation = element.find("OR");
    if (operation == element.end()) {
        throw std::runtime_error("A valid operator was not found for named workload: " + workload.name);
    }
    workload.operation = NamedWorkload::Operation::OR;
    // An object's values come in key order, as the library keeps its members sorted.
    for (const auto& condition : *operation) {
        if (!condition.is_object() || !condition.contains("Condition") || !condition.contains("Contains")) {
            throw std::runtime_error("Workload operation is invalid, Condition or Contains elements are missing.");
        }
        // The field name is not checked here. An unsupported one is found when NamedReduction is
        // constructed, and ModeReductions then falls back to None.
        workload.conditions.emplace_back(condition.at("Condition").get<std::string>(),
                                         condition.at("Contains").get<std::string>());
    }
    // Reached with an empty list when "OR" holds an empty array or object.
    if (workload.conditions.empty()) {
        throw std::runtime_error("No valid workload conditions were found.");
    }
    return workload;
}

}  // namespace

void ProcessDataConfig::parse(const json& entry) {
    // Everything goes into a copy first: the document skips a failing entry, so
    // a failure must not leave the settings half-applied. A range error
    // therefore keeps the reduction flags in force instead of switching them off.
    ProcessDataConfig next = *this;

    // Without "Config" the text stays empty and the ranking is switched off, even if an earlier
    // entry had set one.
    std::string sortText;
    if (const auto config = entry.find("Config"); config != entry.end()) {
        sortText = config->get<std::string>();
    }
    parseSortConfig(sortText, next.sortType, next.maxResults);
    Logging::log(SeverityLevels::Debug) << parsePrefix << "Sort Type: " << sortTypeText(next.sortType);
    Logging::log(SeverityLevels::Debug) << parsePrefix << "Max Entries: " << next.maxResults;

    // The flags come before the thresholds, since they decide whether a threshold is looked at.
    parseFlag(entry, "FullCmd", next.fullCmd);
    parseFlag(entry, "ReductionCpu", next.reductionCpu);
    parseFlag(entry, "ReductionRss", next.reductionRss);

    // The flag may also be on from an earlier entry. While it is off the threshold is not read, so
    // a value of 5000 seconds then raises no error.
    if (next.reductionCpu) {
        parseThreshold(entry, "ReductionCpuValue", maxCpuSeconds,
                       "Process reductions by CPU value must be numeric value between 0 and 3600 seconds.",
                       next.reductionCpuValue);
    }
    if (next.reductionRss) {
        parseThreshold(entry, "ReductionRssValue", maxRssMegabytes,
                       "Process reductions by RSS value must be numeric value between 0 and 131072 MB.",
                       next.reductionRssValue);
    }

    if (const auto workloads = entry.find("Workloads"); workloads != entry.end()) {
        next.workloads = workloadModeFor(workloads->get<std::string>());
        Logging::log(SeverityLevels::Debug) << parsePrefix << "Workloads: " << workloadModeText(next.workloads);
    }

    // Cleared for every entry, so the lists of two entries never add up and a mode other than
    // Advanced leaves no names behind.
    next.namedWorkloads.clear();
    if (next.workloads == WorkloadMode::Advanced) {
        const auto named = entry.find("NamedWorkloads");
        // The mode may have been kept from an earlier entry; even then this entry has to bring its
        // own list, or it fails.
        if (named == entry.end()) {
            throw std::runtime_error("Named workloads are not defined for Advanced workload configuration.");
        }
        for (const auto& element : *named) {
            next.namedWorkloads.push_back(parseNamedWorkload(element));
        }
    }

    *this = std::move(next);
}

void ProcessDataConfig::log(SeverityLevels level) const {
    const auto flagText = [](bool on) { return on ? "true" : "false"; };
    Logging::log(level) << logPrefix << "Sort type: " << sortTypeText(sortType);
    Logging::log(level) << logPrefix << "Max Results: " << maxResults;
    Logging::log(level) << logPrefix << "FullCmd: " << flagText(fullCmd);
    Logging::log(level) << logPrefix << "ReductionCpu: " << flagText(reductionCpu);
    Logging::log(level) << logPrefix << "ReductionRss: " << flagText(reductionRss);
    // std::fixed keeps very small thresholds out of exponent notation.
    Logging::log(level) << logPrefix << "ReductionCpuValue: " << std::fixed << reductionCpuValue;
    Logging::log(level) << logPrefix << "ReductionRssValue: " << std::fixed << reductionRssValue;
    Logging::log(level) << logPrefix << "Workloads: " << workloadModeText(workloads);
    for (const auto& workload : namedWorkloads) {
        Logging::log(level) << namedPrefix << ": " << workload.name;
        // A fixed text will do as long as the enumeration has OR as its single value; a second
        // operation needs a choice here.
        Logging::log(level) << namedPrefix << " - Operation: OR";
        // Starts again for each workload; the increment before printing makes the first entry
        // number 1.
        std::size_t number = 0;
        for (const auto& [field, text] : workload.conditions) {
            Logging::log(level) << namedPrefix << " - Entry: " << ++number << " - Condition: " << field
                                << " Contains: " << text;
        }
    }
}

// Copies the settings field by field, so a new one that the reductions need must be added here as
// well. fullCmd is not passed on.
Metrics::Reduction::ReductionSettings ProcessDataConfig::reductionSettings() const {
    Metrics::Reduction::ReductionSettings settings;
    settings.sortType = sortType;
    settings.maxResults = maxResults;
    settings.reductionCpu = reductionCpu;
    settings.reductionRss = reductionRss;
    settings.reductionCpuValue = reductionCpuValue;
    settings.reductionRssValue = reductionRssValue;
    settings.workloads = workloads;
    settings.namedWorkloads = namedWorkloads;
    return settings;
}

}  // namespace Common::ProcessData
