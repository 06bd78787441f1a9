// The per-process files of /proc: stat (whose name may hold ") (" and
// spaces), status, statm, io and cmdline.
#include <string>

#include "FuzzSupport.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/PerfReaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    namespace Perf = Platform::LinuxPerf;
    namespace Management = Platform::LinuxManagement;
    const auto input = Fuzz::text(data, size);
    if (const auto stat = Perf::parseProcessStat(input)) {
        // The name lies between the first "(" and the last ")" of the text.
        const auto open = input.find('(');
        const auto close = input.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
            stat->name != input.substr(open + 1, close - open - 1)) {
            __builtin_trap();
        }
    }
    (void)Perf::parseProcessStatus(input);
    for (const std::uint64_t pageSize : {std::uint64_t{4096}, std::uint64_t{65536}}) {
        (void)Perf::parseProcessStatm(input, pageSize);
    }
    (void)Perf::parseProcessIo(input);
    if (const auto line = Management::commandLineOf(input)) {
        if (line->size() > Management::kMaximumCommandLine) {
            __builtin_trap();
        }
    }
    (void)Management::effectiveUidOf(input);
    return 0;
}
