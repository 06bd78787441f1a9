// The old JSON configuration (collector.conf) and its migration into the
// property files, in a scratch configuration directory.
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "config/LegacyConfiguration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    const std::string directory = Fuzz::freshDirectory("config");
    Fuzz::writeFile(directory + "/collector.conf", Fuzz::text(data, size));
    try {
        Common::migrateLegacyConfiguration(directory, directory);
    } catch (const std::exception&) {
        // A refused file is an expected outcome.
    }
    return 0;
}
