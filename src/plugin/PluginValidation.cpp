/*
 * Runs one plugin command through an Instance of its own and turns the message counts into a
 * printed summary and a verdict.
 */
#include "plugin/PluginValidation.hpp"

#include <nlohmann/json.hpp>

#include "plugin/Instance.hpp"

namespace Common::Plugin {

bool validatePluginOutput(const std::string& command, const std::string& userMessageSchemaPath, std::ostream& out) {
    Instance instance("PluginValidation", command, nlohmann::json(), "", userMessageSchemaPath);
    const bool collected = instance.collect();
    const auto valid = instance.messages().size();
    const auto invalid = instance.invalidMessageCount();
    out << "Plugin test validation complete\n"
        << "    Valid message count: " << valid << "\n"
        << "  Invalid message count: " << invalid << "\n";
    out.flush();
    // A run without output fails too: 0 valid and 0 invalid messages give false.
    return collected && valid > 0 && invalid == 0;
}

}  // namespace Common::Plugin
