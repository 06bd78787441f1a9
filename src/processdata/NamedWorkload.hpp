#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Common::ProcessData {

// A workload of the "Advanced" mode: a record belongs to it when any condition holds.
struct NamedWorkload {
    enum class Operation : std::uint8_t { OR = 0 };

    std::string name;
    Operation operation = Operation::OR;
    // (condition field, contains text): "Command", "User" or "Full_Command".
    std::vector<std::pair<std::string, std::string>> conditions;

    bool operator==(const NamedWorkload&) const = default;
};

}  // namespace Common::ProcessData
