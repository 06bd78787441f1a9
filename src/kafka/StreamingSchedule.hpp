#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Common::Kafka {

// Unset and Continuous both mean that sending is always in schedule.
enum class StreamingKind { Unset = 0, Continuous = 1, Scheduled = 2 };

// The "DataStreaming" block in force. Hours are local hours of day, 0 to 23;
// the window closes at the start of `endHour`.
struct StreamingSettings {
    StreamingKind kind = StreamingKind::Unset;
    std::string kindText = "Unknown";
    std::uint8_t startHour = 0;
    std::uint8_t endHour = 0;
};

// Reads the "DataStreaming" block of a configuration document. Continuous keeps
// the hours of `previous`. A fractional hour is cut toward zero before the range
// check (7.9 is 7, -0.5 is 0). Throws std::runtime_error; `previous` stays in
// force then.
StreamingSettings parseDataStreamingBlock(const nlohmann::json& document, const StreamingSettings& previous);

// Whether data may be sent at the given local hour. Equal start and end hours
// (which parsing refuses) make an empty window.
bool isInSchedule(const StreamingSettings& settings, int localHour);

// The local hour of day now, 0 to 23.
int currentLocalHour();

// Estimates from the sizes of cache file writes whether the disk buffer can hold
// the data of the hours outside the window. Callers serialize the calls.
class DiskWriteEstimate {
public:
    // Counts one write; after every tenth write returns the warning text when a
    // Scheduled window needs more room than `maxSizeMb`, and starts over.
    std::optional<std::string> noteDiskWrite(std::uint64_t bytes, const StreamingSettings& settings,
                                             std::uint64_t maxSizeMb);

private:
    std::uint64_t bytes_ = 0;
    std::uint64_t writes_ = 0;
};

}  // namespace Common::Kafka
