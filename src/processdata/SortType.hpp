#pragma once

#include <cstdint>

namespace Common::ProcessData {

// Ranking of process records ("Config" of the process data settings).
enum class SortType : std::uint8_t { Cpu = 0, Mem = 1, None = 2 };

inline const char* sortTypeText(SortType type) {
    switch (type) {
        case SortType::Cpu:
            return "cpu";
        case SortType::Mem:
            return "mem";
        case SortType::None:
            break;
    }
    return "None";
}

}  // namespace Common::ProcessData
