/*
 * Turns one set of reduction settings into the objects that carry it out. The workload mode is
 * settled first, since a failed named set-up drops it to None; the workload reduction, the
 * optional threshold reduction, the optional top-N cut and the builder then follow from that mode.
 * Two local tables supply the replacement pairs and the identifying properties per mode.
 */
#include "processdata/ModeReductions.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logging/LogStream.hpp"

namespace Common::Metrics::Reduction {

using ProcessData::SortType;
using ProcessData::WorkloadMode;

namespace {

ReplacementPairs modePairs(WorkloadMode mode) {
    // These four pairs apply in every mode; the switch adds those that depend on what the mode
    // groups by.
    ReplacementPairs pairs{{"PPID", "<Multi>"},
                           {"Full_Command", "<Multi>"},
                           {"PID", "-1"},
                           {"Start_Time", "1970-01-01 00:00:00 UTC"}};
    switch (mode) {
        case WorkloadMode::User:
            // User groups by Login, so Login gets no pair here while Command does.
            pairs.emplace_back("Command", "<Multi>");
            break;
        case WorkloadMode::Advanced:
            pairs.emplace_back("Command", "<Multi>");
            pairs.emplace_back("Login", "<Multi>");
            pairs.emplace_back("ID", "<Multi>");
            break;
        case WorkloadMode::None:
        case WorkloadMode::Command:
        case WorkloadMode::Process_Group:
            // Three modes share this line. Command gets no pair in them, as their top-N cut is
            // keyed by Command.
            pairs.emplace_back("Login", "<Multi>");
            break;
    }
    return pairs;
}

std::vector<std::string> idProperties(WorkloadMode mode) {
    switch (mode) {
        case WorkloadMode::User:
            return {"Login"};
        case WorkloadMode::Command:
            return {"Command"};
        case WorkloadMode::Process_Group:
            return {"Command", "PID"};
        case WorkloadMode::Advanced:
            return {"Workload"};
        case WorkloadMode::None:
            break;
    }
    return {};
}

}  // namespace

ModeReductions ModeReductions::forSettings(const ReductionSettings& settings) {
    ModeReductions result;
    result.mode = settings.workloads;
    if (result.mode == WorkloadMode::Advanced) {
        try {
            // The constructor throws on a condition field it does not know; the assignment then
            // never happens and named stays null.
            result.named =
                std::make_unique<NamedReduction>(settings.namedWorkloads, true, modePairs(result.mode));
        } catch (const std::runtime_error& error) {
            Logging::log(Logging::SeverityLevels::Error)
                << "Advanced workload configuration failed: " << error.what();
            result.mode = WorkloadMode::None;
        }
    }
    // Read after the fallback, so that everything built below fits the mode in force and not the
    // one asked for.
    const WorkloadMode mode = result.mode;
    if (mode == WorkloadMode::User) {
        result.identifier =
            std::make_unique<IdentifierReduction>(std::vector<std::string>{"Login"}, modePairs(mode));
    } else if (mode == WorkloadMode::Command) {
        result.identifier =
            std::make_unique<IdentifierReduction>(std::vector<std::string>{"Command"}, modePairs(mode));
    } else if (mode == WorkloadMode::Process_Group) {
        // The group sets the stop values of each collection before reducing.
        result.tree = std::make_unique<TreeReduction>("PID", "PPID");
    }
    if (settings.reductionCpu || settings.reductionRss) {
        result.processData.emplace(settings.reductionCpu, settings.reductionRss, settings.reductionCpuValue,
                                   settings.reductionRssValue);
    }
    if (settings.sortType != SortType::None) {
        result.topN.emplace(settings.maxResults, true,
                            std::vector<std::string>{mode == WorkloadMode::User ? "Login" : "Command"},
                            modePairs(mode));
    }
    result.builder = WorkloadBuilder(idProperties(mode));
    return result;
}

// The object keeps ownership, so the returned pointer must not be used after it is gone.
Reduction* ModeReductions::workloadReduction() const {
    if (identifier) {
        return identifier.get();
    }
    if (tree) {
        return tree.get();
    }
    return named.get();
}

}  // namespace Common::Metrics::Reduction
