/*
 * Picks one mode of the program from the command line and runs it to an exit status. Usage,
 * version, the document check and the one-off collection finish before the loggers are
 * initialised; the remaining modes share the setup of the configuration directory, the log
 * directory and the severity. After that the order of the tests decides: metric dump, service
 * installation, service run, plugin validation, and last the foreground collector. A guard object
 * in the outer function shuts both loggers down after the chosen mode has returned.
 */
#include "app/EntryPoint.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "app/CheckConfig.hpp"
#include "app/CommandLine.hpp"
#include "app/RunOnce.hpp"
#include "app/Service.hpp"
#include "config/ConfigurationDirectory.hpp"
#include "driver/CollectorOptions.hpp"
#include "driver/Version.hpp"
#include "dump/MetricDump.hpp"
#include "logging/LogStream.hpp"
#include "plugin/PluginValidation.hpp"
#include "wmi/Providers.hpp"

namespace Common {

namespace po = boost::program_options;
using Logging::LogSubsystem;
using Logging::SeverityLevels;

namespace {

// The operating system line under the banner.
void logOperatingSystem() {
    try {
        System::WMI::WmiConnection connection = System::WMI::openWmiConnection();
        if (!connection.isAvailable()) {
            Logging::log(SeverityLevels::Error) << "Unable to make valid WMI connection.";
            return;
        }
        System::WMI::Providers::Win32_OperatingSystem os(connection);
        os.run();
        Logging::logWide(SeverityLevels::Info)
            << os.architectureWide() << L" " << os.captionWide() << L" version " << os.versionWide();
    } catch (const System::WMI::WideRuntimeError& error) {
        Logging::logWide(SeverityLevels::Error)
            << L"Data retrieval for group 'Win32_OperatingSystem' failed: " << error.text();
    }
}

// Detaches the log sinks however the run ends, so the log file gets its final rotation.
struct LoggerShutdown {
    ~LoggerShutdown() {
        Logging::getLogWide().shutdown();
        Logging::getLog().shutdown();
    }
};

int runModes(int argc, char* argv[]) {
    const OptionDescriptions descriptions = makeOptionDescriptions();
    po::variables_map values;
    try {
        values = parseCommandLine(argc, argv, descriptions);
    } catch (const std::exception& error) {
        std::cout << usageText(descriptions.visible)
                  << "Unable to parse command line Arguments. Reason: " << error.what() << "\n";
        return -1;
    }

    if (values.count("help")) {
        std::cout << usageText(descriptions.visible);
        return 0;
    }
    if (values.count("version")) {
        std::cout << argv[0] << " Version " << programVersion << "\n";
        return 0;
    }

    // Before the loggers: the check and the one-off collection write no file,
    // and their rules' log lines go nowhere.
    if (values.count("check-config") || values.count("once")) {
        // Stays empty without -c, which both modes take as having no plugin definitions at hand.
        std::string checkDirectory;
        if (const std::string& config = values["config"].as<std::string>(); !config.empty()) {
            try {
                checkDirectory = validateConfigurationDirectory(config);
            } catch (const std::exception& error) {
                std::cerr << "Configuration directory error: " << error.what() << std::endl;
                // Serves both modes: checkUnreadable and onceUnreadable are both 2.
                return checkUnreadable;
            }
        }
        if (values.count("once")) {
            return runOnce(values["once"].as<std::string>(), checkDirectory, std::cin, std::cout, std::cerr);
        }
        return runCheckConfig(values["check-config"].as<std::string>(), checkDirectory, std::cin, std::cout,
                              std::cerr);
    }

    std::string configDirectory;
    // The service always reads its program-data folder, whatever its command line holds.
    if (!values.count("runAsService")) {
        // If validation throws, configDirectory stays empty and the run goes on: without --logdir
        // the log then falls back to configurationDirectory(), and plugin validation ends with -1.
        try {
            configDirectory = validateConfigurationDirectory(values["config"].as<std::string>());
            setConfigurationDirectory(configDirectory);
        } catch (const std::exception& error) {
            std::cerr << "Configuration directory error: " << error.what() << std::endl;
        }
    }

    Logging::Log& log = Logging::getLog();
    Logging::LogWide& logWide = Logging::getLogWide();
    try {
        // --logdir wins over -c, and -c over the default. The first two get a slash appended;
        // configurationDirectory() is used as it stands, here and in the schema path below, so its
        // result has to end with a separator.
        const std::string& logdir = values["logdir"].as<std::string>();
        if (!logdir.empty()) {
            log.setLogDirectory(logdir + "/");
        } else if (!configDirectory.empty()) {
            log.setLogDirectory(configDirectory + "/");
        } else {
            log.setLogDirectory(configurationDirectory());
        }

        std::vector<LogSubsystem> subsystems{LogSubsystem::TextFile};
        // The event log is added for the service and its installation only; a metric dump stays
        // with the text file even if those options are present.
        if (!values.count("metricdump") && (values.count("runAsService") || values.count("install"))) {
            subsystems = {LogSubsystem::EventLog, LogSubsystem::TextFile};
        }
        try {
            log.init(subsystems, SeverityLevels::Info);
            logWide.init(subsystems, SeverityLevels::Info);
        } catch (const std::exception& error) {
            // A dump needs no installed agent, and installing is how the agent
            // gets one: on a host without the default folder their log goes to
            // the working directory (beside the dump).
            if ((!values.count("metricdump") && !values.count("install")) || !logdir.empty() ||
                !configDirectory.empty()) {
                // Goes to the outer handler, which prints the reason and returns -1. The fallback
                // is limited to a dump or an installation with neither --logdir nor a usable -c,
                // so a folder the user chose is not swapped for another.
                throw;
            }
            std::cerr << "The default log directory cannot be used (" << error.what()
                      << "); logging to the working directory.\n";
            // Both loggers are initialised again, because the failure may have come from the
            // second after the first had succeeded.
            log.setLogDirectory("./");
            log.init(subsystems, SeverityLevels::Info);
            logWide.init(subsystems, SeverityLevels::Info);
        }
    } catch (const std::exception& error) {
        std::cout << "Fatal: Unable to initialize the logger. Reason: " << error.what() << "\n";
        return -1;
    }
    if (values.count("echo")) {
        log.setEcho(true);
        logWide.setEcho(true);
    }
    // The default is empty, which leaves the Info level from init in place. A name parseLevel
    // refuses ends the run, and the reason goes to the loggers set up above.
    if (const std::string& severity = values["severity"].as<std::string>(); !severity.empty()) {
        try {
            const SeverityLevels level = Logging::parseLevel(severity);
            log.setLevel(level);
            logWide.setLevel(level);
            log.setLevelFromCommandLine(true);
            logWide.setLevelFromCommandLine(true);
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error) << error.what();
            return -1;
        }
    }

    // Tested ahead of the banner, so a dump skips the version line and the WMI query below.
    if (values.count("metricdump")) {
        return runMetricDumpMode(values);
    }

    Logging::log(SeverityLevels::Info)
        << "orbel-collector version " << programVersion << " running on " << hostName();
    logOperatingSystem();

    if (values.count("install")) {
        Logging::log(SeverityLevels::Info) << "Installing service.";
        Service::installService();
        return 0;
    }
    // The parsed values are not passed on: runService builds its own argument list.
    if (values.count("runAsService")) {
        return Service::runService();
    }
    if (!values["plugin"].as<std::string>().empty()) {
        if (configDirectory.empty()) {
            return -1;
        }
        log.setEcho(true);
        logWide.setEcho(true);
        return Plugin::validatePluginOutput(values["plugin"].as<std::string>(),
                                            configurationDirectory() + "plugin/schema/userMessageSchema.json",
                                            std::cout)
                   ? 0
                   : -1;
    }

    try {
        // The service mode does not come this way; it installs its own signal handlers in place of
        // these.
        installTerminationHandlers();
        return runCollector(CollectorOptions{values, descriptions.all, descriptions.visible});
    } catch (...) {
        Logging::log(SeverityLevels::Fatal)
            << "Unhandled exception occurred. Data: " << boost::current_exception_diagnostic_information();
        return -1;
    }
}

}  // namespace

int runEntryPoint(int argc, char* argv[]) {
    // Declared before the modes run, so its destructor comes after every return in runModes,
    // including those taken before the loggers were initialised.
    LoggerShutdown shutdown;
    return runModes(argc, argv);
}

}  // namespace Common
