/*
 * Builds the option table and turns argv into a checked set of values. makeOptionDescriptions
 * fills a visible and a hidden group and merges them, and parseCommandLine parses against the
 * merged one. Checks come in two stages: the raw text of runfor is examined before typed
 * conversion, and the rules between options are applied to the converted values. A refusal is
 * thrown as a Boost.Program_options error, so a caller gets values only when all checks have
 * passed.
 */
#include "app/CommandLine.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <cstdint>
#include <string>

namespace Common {

namespace po = boost::program_options;

namespace {

const unsigned lineLength = po::options_description::m_default_line_length;
// Half of the line is kept for descriptions; the library requires this minimum to be smaller than
// the line length.
const unsigned descriptionLength = lineLength / 2;

}  // namespace

OptionDescriptions makeOptionDescriptions() {
    OptionDescriptions d{po::options_description("Options", lineLength, descriptionLength),
                         po::options_description(lineLength, descriptionLength),
                         po::options_description("All Options", lineLength, descriptionLength)};
    // clang-format off
    d.visible.add_options()
        ("help,h", "Print Usage Information")
        ("config,c", po::value<std::string>()->default_value(""), "Collector Configuration Directory")
        ("echo,e", "Echo log to standard out")
        ("runfor,r", po::value<std::uint32_t>()->default_value(0),
         "Run the collector for a specified amount of time (in seconds). 0 = forever")
        ("severity,s", po::value<std::string>()->default_value(""),
         "Set logging severity: fine, debug, info, warning, error, or fatal")
        ("version,v", "Print Version Information")
        ("plugin,p", po::value<std::string>()->default_value(""), "Validate the JSON output of a plugin")
        ("logdir,l", po::value<std::string>()->default_value(""), "Collector Logging Directory")
        ("check-config", po::value<std::string>(),
         "Check a configuration document (- reads standard input) as the agent would apply it, and exit")
        ("once", po::value<std::string>(),
         "Collect the groups of a configuration document (- reads standard input) once, print each message "
         "as a JSON line instead of sending it, and exit")
        ("metricdump,m", "Dump collected metrics to a CSV file")
        ("metricdump-raw", "With --metricdump, dump one raw counter snapshot without an interval")
        ("metricdump-interval", po::value<std::int64_t>(),
         "With --metricdump, set the sampling interval in seconds (default: 1)")
        ("metricdump-file", po::value<std::string>(),
         "With --metricdump, set the output path and filename (default: MetricDump.csv)");
    // Both groups must be filled before they join `all`: add() takes a group as it stands, so an
    // option added afterwards would be refused on the command line.
    d.hidden.add_options()
        ("install", "Install as a Windows service.")
        ("runAsService", "SCM entry point.");
    // clang-format on
    d.all.add(d.visible).add(d.hidden);
    return d;
}

po::variables_map parseCommandLine(int argc, const char* const argv[], const OptionDescriptions& descriptions) {
    // Values are still text here, and an option given as -r already carries its full name in
    // string_key. Defaults are not in this list, so only what the user typed is tested.
    const po::parsed_options parsed = po::parse_command_line(argc, argv, descriptions.all);
    // The number parser wraps "-1" around to 4294967295 instead of refusing it.
    for (const auto& option : parsed.options) {
        if (option.string_key == "runfor" && !option.value.empty() &&
            option.value.front().find('-') != std::string::npos) {
            po::invalid_option_value error(option.value.front());
            error.set_option_name("runfor");
            throw error;
        }
    }
    po::variables_map values;
    // store() converts the text to the declared types, so a malformed number throws here.
    po::store(parsed, values);
    po::notify(values);

    // None of these four has a default, so count() is above zero only when the user gave the
    // option; runfor, which has one, would count every time.
    const bool dump = values.count("metricdump") > 0;
    const bool raw = values.count("metricdump-raw") > 0;
    const bool interval = values.count("metricdump-interval") > 0;
    const bool file = values.count("metricdump-file") > 0;
    if ((raw || interval || file) && !dump) {
        throw po::error("Metric dump options require --metricdump.");
    }
    if (raw && interval) {
        throw po::error("--metricdump-raw cannot be combined with --metricdump-interval.");
    }
    if (interval) {
        // Read as a signed 64-bit number so that -1 arrives as -1 and fails the lower bound;
        // 4294967295 passes and 4294967296 does not.
        const std::int64_t seconds = values["metricdump-interval"].as<std::int64_t>();
        if (seconds < 1 || seconds > 4294967295LL) {
            throw po::error("--metricdump-interval must be between 1 and 4294967295 seconds.");
        }
    }
    if (values.count("once") && (values.count("check-config") || dump)) {
        throw po::error("--once cannot be combined with --check-config or --metricdump.");
    }
    if (file && values["metricdump-file"].as<std::string>().empty()) {
        throw po::error("--metricdump-file cannot be empty.");
    }
    return values;
}

}  // namespace Common
