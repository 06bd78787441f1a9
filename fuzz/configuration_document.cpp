// The configuration document a ZooKeeper configuration node holds, applied
// by the driver as the agent does: topics, intervals, the data buffer and
// streaming blocks, the log level and every "MetricGroups" entry (the
// process data entry included). Kafka is never connected: the driver's
// Kafka steps are stubbed and the data buffer lives in the scratch directory.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "driver/DriverTools.hpp"
#include "json/BoundedJson.hpp"
#include "kafka/DataBuffer.hpp"
#include "kafka/KafkaClient.hpp"

namespace {

class OfflineDriver : public Common::DriverTools {
public:
    OfflineDriver()
        : DriverTools(std::make_shared<Common::Kafka::KafkaClient>(
              Common::Kafka::KafkaSettings{},
              Common::Kafka::KafkaClientTimings{std::chrono::hours(1), std::chrono::hours(1)})) {}
    ~OfflineDriver() override { kafka_->shutdown(); }
    void connectKafka() override {}
    void createTopics(const std::string&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Common::Kafka::setDataBufferDirectory(Fuzz::freshDirectory("buffer") + "/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    nlohmann::json document;
    try {
        document = Common::Json::parse(Fuzz::text(data, size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    // Documented never to throw: an escaping exception is a finding. Two
    // passes, as a node rewritten with the same text is applied again.
    OfflineDriver driver;
    (void)driver.applyConfiguration(document);
    (void)driver.applyConfiguration(document);
    Fuzz::quietLogs();
    return 0;
}
