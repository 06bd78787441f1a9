/*
 * Keeps the one source of performance data that the process shares and turns status codes and
 * counter types into text. The source sits in a single slot behind a mutex: the first read fills
 * it from the host, and a replacement overwrites it. A status is worded by asking that same
 * source, with plain hexadecimal as the fallback, and the logging helper writes out the result.
 */
#include "pdh/PDHUtilities.hpp"

#include <array>
#include <mutex>
#include <utility>

namespace System::PDH {

namespace {

std::mutex sourceMutex;
// The slot is a function-local static, so it exists from the first call on, however early in
// start-up that is. It is handed out by reference, so callers must hold sourceMutex for as long as
// they use it.
std::shared_ptr<Platform::Perf::PerformanceData>& sourceSlot() {
    static std::shared_ptr<Platform::Perf::PerformanceData> source;
    return source;
}

}  // namespace

std::shared_ptr<Platform::Perf::PerformanceData> performanceData() {
    std::lock_guard lock(sourceMutex);
    auto& source = sourceSlot();
    // An empty slot means the host has not been asked yet. If fetching throws, the slot stays
    // empty and the next call tries again; storing null through setPerformanceData likewise brings
    // the host's source back.
    if (!source) {
        source = Platform::Perf::hostPerformanceData();
    }
    return source;
}

void setPerformanceData(std::shared_ptr<Platform::Perf::PerformanceData> source) {
    std::lock_guard lock(sourceMutex);
    // Holders of the earlier source keep it alive and go on using it; only later calls to
    // performanceData see the new one.
    sourceSlot() = std::move(source);
}

std::wstring counterTypeName(std::uint32_t type) {
    using namespace Platform::Perf;
    // The size must match the list: an extra entry does not compile, while a missing one would
    // leave a trailing pair with a null name.
    static const std::array<std::pair<std::uint32_t, const wchar_t*>, 39> names{{
        {PERF_COUNTER_COUNTER, L"PERF_COUNTER_COUNTER"},
        {PERF_COUNTER_TIMER, L"PERF_COUNTER_TIMER"},
        {PERF_COUNTER_QUEUELEN_TYPE, L"PERF_COUNTER_QUEUELEN_TYPE"},
        {PERF_COUNTER_LARGE_QUEUELEN_TYPE, L"PERF_COUNTER_LARGE_QUEUELEN_TYPE"},
        {PERF_COUNTER_100NS_QUEUELEN_TYPE, L"PERF_COUNTER_100NS_QUEUELEN_TYPE"},
        {PERF_COUNTER_OBJ_TIME_QUEUELEN_TYPE, L"PERF_COUNTER_OBJ_TIME_QUEUELEN_TYPE"},
        {PERF_COUNTER_BULK_COUNT, L"PERF_COUNTER_BULK_COUNT"},
        {PERF_COUNTER_TEXT, L"PERF_COUNTER_TEXT"},
        {PERF_COUNTER_RAWCOUNT, L"PERF_COUNTER_RAWCOUNT"},
        {PERF_COUNTER_LARGE_RAWCOUNT, L"PERF_COUNTER_LARGE_RAWCOUNT"},
        {PERF_COUNTER_RAWCOUNT_HEX, L"PERF_COUNTER_RAWCOUNT_HEX"},
        {PERF_COUNTER_LARGE_RAWCOUNT_HEX, L"PERF_COUNTER_LARGE_RAWCOUNT_HEX"},
        {PERF_SAMPLE_FRACTION, L"PERF_SAMPLE_FRACTION"},
        {PERF_SAMPLE_COUNTER, L"PERF_SAMPLE_COUNTER"},
        {PERF_COUNTER_NODATA, L"PERF_COUNTER_NODATA"},
        {PERF_COUNTER_TIMER_INV, L"PERF_COUNTER_TIMER_INV"},
        {PERF_SAMPLE_BASE, L"PERF_SAMPLE_BASE"},
        {PERF_AVERAGE_TIMER, L"PERF_AVERAGE_TIMER"},
        {PERF_AVERAGE_BASE, L"PERF_AVERAGE_BASE"},
        {PERF_AVERAGE_BULK, L"PERF_AVERAGE_BULK"},
        {PERF_OBJ_TIME_TIMER, L"PERF_OBJ_TIME_TIMER"},
        {PERF_100NSEC_TIMER, L"PERF_100NSEC_TIMER"},
        {PERF_100NSEC_TIMER_INV, L"PERF_100NSEC_TIMER_INV"},
        {PERF_COUNTER_MULTI_TIMER, L"PERF_COUNTER_MULTI_TIMER"},
        {PERF_COUNTER_MULTI_TIMER_INV, L"PERF_COUNTER_MULTI_TIMER_INV"},
        {PERF_COUNTER_MULTI_BASE, L"PERF_COUNTER_MULTI_BASE"},
        {PERF_100NSEC_MULTI_TIMER, L"PERF_100NSEC_MULTI_TIMER"},
        {PERF_100NSEC_MULTI_TIMER_INV, L"PERF_100NSEC_MULTI_TIMER_INV"},
        {PERF_RAW_FRACTION, L"PERF_RAW_FRACTION"},
        {PERF_LARGE_RAW_FRACTION, L"PERF_LARGE_RAW_FRACTION"},
        {PERF_RAW_BASE, L"PERF_RAW_BASE"},
        {PERF_LARGE_RAW_BASE, L"PERF_LARGE_RAW_BASE"},
        {PERF_ELAPSED_TIME, L"PERF_ELAPSED_TIME"},
        {PERF_COUNTER_HISTOGRAM_TYPE, L"PERF_COUNTER_HISTOGRAM_TYPE"},
        {PERF_COUNTER_DELTA, L"PERF_COUNTER_DELTA"},
        {PERF_COUNTER_LARGE_DELTA, L"PERF_COUNTER_LARGE_DELTA"},
        {PERF_PRECISION_SYSTEM_TIMER, L"PERF_PRECISION_SYSTEM_TIMER"},
        {PERF_PRECISION_100NS_TIMER, L"PERF_PRECISION_100NS_TIMER"},
        {PERF_PRECISION_OBJECT_TIMER, L"PERF_PRECISION_OBJECT_TIMER"},
    }};
    // Compares the full 32-bit value, so a type that differs in a single flag bit is reported as
    // unknown.
    for (const auto& [value, name] : names) {
        if (value == type) {
            return name;
        }
    }
    return L"Unknown Counter Type";
}

std::wstring hex(std::uint64_t value, int width) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    // Digits come out lowest first and are put in front: 0x1F gives "F", then "1F", and width 4
    // pads it to "001F". Testing after the body makes zero yield "0" rather than an empty text. A
    // value longer than the width is kept whole.
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    while (static_cast<int>(text.size()) < width) {
        text.insert(text.begin(), L'0');
    }
    return text;
}

std::wstring statusText(Status status) {
    std::shared_ptr<Platform::Perf::PerformanceData> source;
    // A source that cannot be obtained must not hide the status being reported, so the exception
    // is dropped and the text falls back to the bare code.
    try {
        source = performanceData();
    } catch (...) {
    }
    if (!source) {
        return L"PDH Status: 0x" + hex(status, 4);
    }
    const auto message = source->statusMessage(status);
    if (!message) {
        return L"0x" + hex(status, 4);
    }
    return *message + L" (0x" + hex(status, 4) + L")";
}

void logStatus(Common::Logging::SeverityLevels level, Status status) {
    Common::Logging::logWide(level) << statusText(status);
}

}  // namespace System::PDH
