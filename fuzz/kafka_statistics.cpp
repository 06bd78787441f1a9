// librdkafka's statistics JSON: the reading of a document, and the event
// callback's handling of a statistics text.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "json/BoundedJson.hpp"
#include "kafka/KafkaEvent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    const std::string input(Fuzz::text(data, size));
    try {
        (void)Common::Kafka::parseStatistics(Common::Json::parse(input));
    } catch (const std::exception&) {
        // Malformed JSON and members of the wrong type are documented failures.
    }
    Common::Kafka::KafkaEvent events;
    events.clock = [] { return std::int64_t{1000}; };
    events.hourOfDay = [] { return 3; };
    events.onStatistics(input);
    events.onStatistics(input);
    return 0;
}
