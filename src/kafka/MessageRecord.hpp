#pragma once

#include <cstdint>
#include <string>

namespace Common::Kafka {

// Where a queued message stands.
namespace RecordStatus {
inline constexpr int Ready = 0;     // to be produced
inline constexpr int InFlight = 1;  // produced, not yet acknowledged
inline constexpr int Done = 2;      // delivered, or written to disk
// Only as a delivery outcome: refused for good (too large); the record is dropped and counted.
inline constexpr int Refused = 3;
}  // namespace RecordStatus

// One message in the in-memory queue. Delivery reports find it by `id`, never
// by address, so a record may leave the queue while librdkafka still holds a
// copy of its payload.
struct MessageRecord {
    std::uint64_t id = 0;  // unique, never 0
    std::string topicName;
    std::string payload;
    int status = RecordStatus::Ready;
    std::uint8_t passCount = 0;
    // The cache file the record was replayed from (0: none); the file stays on
    // disk until every record taken from it is delivered or written again.
    std::uint64_t source = 0;

    std::size_t size() const { return topicName.size() + payload.size(); }
};

}  // namespace Common::Kafka
