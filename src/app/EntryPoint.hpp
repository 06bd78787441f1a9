#pragma once

namespace Common {

// The whole program: parses the command line, sets up logging and runs one
// mode. Returns the process exit status.
int runEntryPoint(int argc, char* argv[]);

}  // namespace Common
