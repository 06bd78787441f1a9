#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <string>

namespace Common {

// The parsed command line as the collector run sees it.
struct CollectorOptions {
    boost::program_options::variables_map values;
    boost::program_options::options_description all;
    boost::program_options::options_description visible;
};

// "\nProgram Usage:\n", the visible options, "\n".
std::string usageText(const boost::program_options::options_description& visible);

// Runs the collector; returns the process exit status (0 after an orderly
// stop, -1 when the local settings cannot be read).
int runCollector(const CollectorOptions& options);

}  // namespace Common
