#pragma once
// Texts shared by the two halves of the Kafka client (producer and queue; disk buffer).

namespace Common::Kafka::BufferReasons {

inline constexpr const char* queueFull = "the in-memory queue limit was reached and disk buffering is unavailable";
inline constexpr const char* outsideSchedule =
    "data streaming is outside its configured schedule and disk buffering is disabled";
inline constexpr const char* stopped = "the collector stopped before they could be sent and disk buffering is unavailable";
inline constexpr const char* tooLargeForKafka = "Kafka refuses messages of this size";
inline constexpr const char* tooLargeForQueue = "the message is larger than the in-memory queue can hold";
// A cache file taken into the queue; it stays on disk under this name until
// its records are delivered or written again, and is replayed first after a crash.
inline constexpr const char* replayingPrefix = "replaying_";

}  // namespace Common::Kafka::BufferReasons
