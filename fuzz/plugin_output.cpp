// Plugin output: JSON lines as a plugin prints them, parsed and validated
// against the installed message schema as the plugin instance does, then
// completed by the message processor. The processor also gets every parsed
// object unvalidated, where its documented type errors are expected.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "groups/plugin/PluginMessageProcessor.hpp"
#include "json/BoundedJson.hpp"
#include "plugin/JsonSchemaValidator.hpp"

namespace {

const std::string schemaDirectory = ORBEL_FUZZ_SCHEMA_DIR;

Common::Plugin::JsonSchemaValidator& messageValidator() {
    static Common::Plugin::JsonSchemaValidator validator = [] {
        Common::Plugin::JsonSchemaValidator loaded;
        loaded.loadSchema(schemaDirectory + "/userMessageSchema.json");
        return loaded;
    }();
    return validator;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)messageValidator();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    const auto output = Fuzz::text(data, size);
    std::vector<nlohmann::json> valid;
    std::vector<nlohmann::json> parsed;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const auto line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        try {
            auto document = Common::Json::parse(line);
            if (messageValidator().validate(document, true)) {
                valid.push_back(document);
            }
            parsed.push_back(std::move(document));
        } catch (const nlohmann::json::exception&) {
        }
    }

    const std::string directory = Fuzz::freshDirectory("plugin");
    const auto clock = [] { return std::int64_t{1700000000}; };
    {
        Common::Groups::PluginMessageProcessor processor(60000000, directory + "/identifiers.json",
                                                         schemaDirectory + "/identifierSchema.json", clock);
        // Schema-valid messages must never fail; two collections of the same output.
        auto first = valid;
        processor.process(first);
        processor.process(valid);
    }
    {
        Common::Groups::PluginMessageProcessor processor(60000000, directory + "/identifiers.json",
                                                         schemaDirectory + "/identifierSchema.json", clock);
        const auto before = parsed;
        try {
            processor.process(parsed);
        } catch (const nlohmann::json::type_error&) {
            // Documented: the messages are then left as they were.
            if (parsed != before) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
