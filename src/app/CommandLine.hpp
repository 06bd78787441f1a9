#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace Common {

// The option table: "Options" is what the usage text shows, "All Options" is
// what the command line is parsed against (it adds the hidden service options).
struct OptionDescriptions {
    boost::program_options::options_description visible;
    boost::program_options::options_description hidden;
    boost::program_options::options_description all;
};

OptionDescriptions makeOptionDescriptions();

// Parses argv and applies the cross-option checks. Throws
// boost::program_options::error with the reason.
boost::program_options::variables_map parseCommandLine(int argc, const char* const argv[],
                                                       const OptionDescriptions& descriptions);

}  // namespace Common
