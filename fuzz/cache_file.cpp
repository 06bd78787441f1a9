// The disk buffer's cache files, read back from disk; what is read must be
// written again to a text that reads back the same.
#include <string>

#include "FuzzSupport.hpp"
#include "kafka/CacheFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    const std::string directory = Fuzz::freshDirectory("buffer");
    const std::string path = directory + "/cache_fuzz.json";
    Fuzz::writeFile(path, Fuzz::text(data, size));
    const auto read = Common::Kafka::readCacheFile(path);
    if (!read.ok) {
        return 0;
    }
    std::string again;
    try {
        again = Common::Kafka::cacheFileText(read.entries);
    } catch (const std::exception&) {
        // Invalid UTF-8 in a read entry is the documented type error.
        return 0;
    }
    Fuzz::writeFile(path, again + "\n");
    const auto reread = Common::Kafka::readCacheFile(path);
    if (!reread.ok || reread.entries.size() != read.entries.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        if (reread.entries[i].topicName != read.entries[i].topicName ||
            reread.entries[i].payload != read.entries[i].payload) {
            __builtin_trap();
        }
    }
    return 0;
}
