// Property files (zookeeper.properties, kafka.properties, guid.properties):
// the line parser in both line-end modes and the masking of logged values.
#include <string>

#include "FuzzSupport.hpp"
#include "config/PropertyFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    const std::string input(Fuzz::text(data, size));
    for (const auto ends : {Common::LineEnds::LineFeed, Common::LineEnds::LineFeedOrCarriageReturn}) {
        for (const auto& [key, value] : Common::parseProperties(input, ends)) {
            // Separators never survive into a property: a reparse must not see one.
            if (key.empty() || value.empty() || key.find('=') != std::string::npos ||
                value.find('=') != std::string::npos) {
                __builtin_trap();
            }
            (void)Common::maskedValue(key, value);
        }
    }
    return 0;
}
