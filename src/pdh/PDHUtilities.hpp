#pragma once
// Shared pieces of the performance-counter layer: the process-wide source of
// performance data, counter type names, status texts and hexadecimal forms.

#include <cstdint>
#include <memory>
#include <string>

#include "logging/LogStream.hpp"
#include "platform/PerformanceData.hpp"

namespace System::PDH {

using Platform::Perf::CounterHandle;
using Platform::Perf::QueryHandle;
using Platform::Perf::RawCounter;
using Platform::Perf::Status;

// The performance data every counter, object and query of the process uses
// (the host's, unless replaced). Replacing it is for tests and must happen
// before any query is opened.
std::shared_ptr<Platform::Perf::PerformanceData> performanceData();
void setPerformanceData(std::shared_ptr<Platform::Perf::PerformanceData> source);

// The winperf.h name of a counter type, or "Unknown Counter Type".
std::wstring counterTypeName(std::uint32_t type);

// The host's text of a status with its code, "0x" + code without a text, or
// "PDH Status: 0x" + code when there is no performance data at all.
std::wstring statusText(Status status);

// Upper-case hexadecimal without prefix; zero-padded to `width` digits.
std::wstring hex(std::uint64_t value, int width = 0);

// Logs the status text on a line of its own at `level`.
void logStatus(Common::Logging::SeverityLevels level, Status status);

// Whether fine-level traces are written; the hot paths skip formatting otherwise.
inline bool traceEnabled() {
    return Common::Logging::getLogWide().level() <= Common::Logging::SeverityLevels::Fine;
}

// The same for debug records, which every collection writes several of.
inline bool debugEnabled() {
    return Common::Logging::getLogWide().level() <= Common::Logging::SeverityLevels::Debug;
}

// `text` enclosed in double quotes.
inline std::wstring quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

}  // namespace System::PDH
