// The plugin identifier cache (plugin/identifiers.json) as the registry loads
// it at start, then one lookup and one new identifier written back.
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "plugin/IdentifierRegistry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    const std::string directory = Fuzz::freshDirectory("plugin");
    const std::string path = directory + "/identifiers.json";
    Fuzz::writeFile(path, Fuzz::text(data, size));
    Common::Plugin::IdentifierRegistry registry(path, ORBEL_FUZZ_SCHEMA_DIR "/identifierSchema.json",
                                                [] { return std::int64_t{1700000000}; });
    const auto known = registry.size();
    try {
        (void)registry.needsPropertiesMessage("node-1");
        const std::string guid = registry.guidFor("node-1");
        (void)Common::Plugin::IdentifierRegistry::propertiesMessage("node-1", guid, "host", 60000);
        (void)registry.guidFor("fuzz-new-identifier");
    } catch (const std::exception&) {
        // Cache write failures are documented.
    }
    // What was written must load again with every identifier.
    Common::Plugin::IdentifierRegistry reloaded(path, ORBEL_FUZZ_SCHEMA_DIR "/identifierSchema.json");
    if (reloaded.size() < known) {
        __builtin_trap();
    }
    return 0;
}
