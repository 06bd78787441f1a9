#include <iostream>
#include <sstream>

#include "config/ConfigurationDirectory.hpp"
#include "config/PropertyFiles.hpp"
#include "driver/CollectorOptions.hpp"
#include "logging/LogStream.hpp"

namespace Common {

using Logging::SeverityLevels;

std::string usageText(const boost::program_options::options_description& visible) {
    std::ostringstream text;
    text << "\nProgram Usage:\n" << visible << "\n";
    return text.str();
}

namespace {

int startupFailure(const std::string& text) {
    Logging::log(SeverityLevels::Fatal) << text;
    std::cout << text << "\n";
    return -1;
}

}  // namespace

int runCollector(const CollectorOptions& options) {
    std::string configDirectory;
    try {
        configDirectory = validateConfigurationDirectory(options.values["config"].as<std::string>());
        setConfigurationDirectory(configDirectory);
    } catch (const std::exception& error) {
        std::cout << usageText(options.visible);
        return startupFailure(std::string("Configuration directory error: ") + error.what());
    }

    LocalSettings settings;
    try {
        settings = loadPropertyFiles(configDirectory, options.values["logdir"].as<std::string>());
    } catch (const MigrationError& error) {
        return startupFailure(std::string("Conversion error: ") + error.what());
    } catch (const std::exception& error) {
        return startupFailure(std::string("Configuration file error: ") + error.what());
    }

    // ZooKeeper, Kafka and the metric schedule are not part of this build yet.
    const std::string text = "The collector run is not available in this build.";
    Logging::log(SeverityLevels::Error) << text;
    std::cerr << text << "\n";
    return -1;
}

}  // namespace Common
