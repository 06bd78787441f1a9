#pragma once

#include <cstdint>

namespace Common::ProcessData {

// How process records are grouped into workloads ("Workloads" of the process data settings).
enum class WorkloadMode : std::uint8_t { None = 0, User = 1, Command = 2, Process_Group = 3, Advanced = 4 };

inline const char* workloadModeText(WorkloadMode mode) {
    switch (mode) {
        case WorkloadMode::User:
            return "User";
        case WorkloadMode::Command:
            return "Command";
        case WorkloadMode::Process_Group:
            return "Process_Group";
        case WorkloadMode::Advanced:
            return "Advanced";
        case WorkloadMode::None:
            break;
    }
    return "None";
}

}  // namespace Common::ProcessData
