// Plugin definition files of plugin/definitions.d: read from disk with the
// validator's checks and validated against the installed definition schema.
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "plugin/JsonSchemaValidator.hpp"

namespace {

Common::Plugin::JsonSchemaValidator& definitionValidator() {
    static Common::Plugin::JsonSchemaValidator validator = [] {
        Common::Plugin::JsonSchemaValidator loaded;
        loaded.loadSchema(ORBEL_FUZZ_SCHEMA_DIR "/definitionSchema.json");
        return loaded;
    }();
    return validator;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)definitionValidator();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    const std::string directory = Fuzz::freshDirectory("definitions.d");
    const std::string path = directory + "/fuzz.json";
    Fuzz::writeFile(path, Fuzz::text(data, size));
    auto& validator = definitionValidator();
    try {
        const auto definition = Common::Plugin::readJsonFile(path);
        if (validator.validate(definition, true)) {
            // The schema promises both members as non-empty strings.
            if (!definition.is_object() || !definition.at("name").is_string() ||
                !definition.at("pluginLocation").is_string()) {
                __builtin_trap();
            }
        }
        (void)validator.errorText();
    } catch (const std::runtime_error&) {
        // File and JSON errors are the documented failures.
    }
    try {
        (void)validator.validateFile(path, false);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
