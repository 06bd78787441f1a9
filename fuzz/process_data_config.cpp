// The "Process_Data" entry of the configuration document, applied twice to
// one settings object as successive documents are.
#include <exception>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "json/BoundedJson.hpp"
#include "processdata/ProcessDataConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    nlohmann::json entry;
    try {
        entry = Common::Json::parse(Fuzz::text(data, size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    Common::ProcessData::ProcessDataConfig config;
    for (int round = 0; round < 2; ++round) {
        const auto before = config;
        try {
            config.parse(entry);
        } catch (const std::exception&) {
            // A refused entry must leave the settings as they were.
            if (!(config == before)) {
                __builtin_trap();
            }
            return 0;
        }
        config.log(Common::Logging::SeverityLevels::Debug);
        (void)config.reductionSettings();
    }
    return 0;
}
