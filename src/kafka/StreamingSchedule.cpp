/*
 * Decides when data may be sent and warns when the disk buffer looks too small for the closed
 * hours. parseDataStreamingBlock turns a JSON document into a StreamingSettings value, which
 * isInSchedule tests against a local hour and noteDiskWrite uses to size the closed period.
 * Settings are passed in and returned by value, so the only state kept between calls is the
 * running write total in DiskWriteEstimate.
 */
#include "kafka/StreamingSchedule.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "logging/LogStream.hpp"

namespace Common::Kafka {

using Logging::SeverityLevels;

namespace {

// The returned reference points into `object`, so the document must outlive it. On a value that is
// not an object, find also yields end(), which gives the same error as a missing key.
const nlohmann::json& member(const nlohmann::json& object, const std::string& key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw std::runtime_error("Data Streaming configuration keyword '" + key +
                                 "' is not present in the configuration");
    }
    return *found;
}

std::uint8_t hourOfDay(const nlohmann::json& block, const std::string& key) {
    const nlohmann::json& value = member(block, key);
    if (!value.is_number()) {
        throw std::runtime_error(std::string("type must be number, but is ") + value.type_name());
    }
    // Checked before narrowing to a byte, so that 256 cannot wrap around to 0. An unsigned value above the
    // signed range reads as negative here and is refused as well.
    double hour = 0;
    if (value.is_number_float()) {
        hour = std::trunc(value.get<double>());
    } else {
        hour = static_cast<double>(value.get<std::int64_t>());
    }
    // Both comparisons are false for NaN, so it is refused too. The cast to a byte below relies on
    // this check: 23.9 was cut to 23 and passes, 24 does not.
    const bool inRange = hour >= 0.0 && hour <= 23.0;
    if (!inRange) {
        throw std::runtime_error("Data Streaming '" + key + "' must be between 0 and 23");
    }
    return static_cast<std::uint8_t>(hour);
}

}  // namespace

StreamingSettings parseDataStreamingBlock(const nlohmann::json& document, const StreamingSettings& previous) {
    const nlohmann::json& block = member(document, "DataStreaming");
    const nlohmann::json& type = member(block, "type");
    if (!type.is_string()) {
        throw std::runtime_error(std::string("type must be string, but is ") + type.type_name());
    }
    const std::string& typeText = type.get_ref<const std::string&>();

    // Work on a copy: a throw further down leaves the caller's settings untouched, and Continuous
    // carries the previous hours along.
    StreamingSettings settings = previous;
    if (boost::algorithm::iequals(typeText, "Continuous")) {
        settings.kind = StreamingKind::Continuous;
        // Stores one fixed spelling, so "CONTINUOUS" in the document still reads "Continuous" in
        // the log.
        settings.kindText = "Continuous";
    } else if (boost::algorithm::iequals(typeText, "Scheduled")) {
        settings.kind = StreamingKind::Scheduled;
        settings.kindText = "Scheduled";
        settings.startHour = hourOfDay(block, "start_time");
        settings.endHour = hourOfDay(block, "end_time");
        if (settings.startHour == settings.endHour) {
            throw std::runtime_error(
                "When using Scheduled streaming, start_time and end_time cannot be equal");
        }
    } else {
        throw std::runtime_error("Data Streaming type '" + typeText + "' is not valid");
    }

    Logging::log(SeverityLevels::Debug) << "Data Streaming type: " << settings.kindText;
    Logging::log(SeverityLevels::Debug)
        << "Data Streaming start time: " << static_cast<int>(settings.startHour);
    Logging::log(SeverityLevels::Debug) << "Data Streaming end time: " << static_cast<int>(settings.endHour);
    return settings;
}

bool isInSchedule(const StreamingSettings& settings, int localHour) {
    if (settings.kind != StreamingKind::Scheduled) {
        return true;
    }
    const int start = settings.startHour;
    const int end = settings.endHour;
    if (start < end) {
        return start <= localHour && localHour < end;
    }
    // With start 22 and end 6, hours 22 to 23 and 0 to 5 are inside, while 6 to 21 are outside.
    if (start > end) {  // the window spans midnight
        return localHour >= start || localHour < end;
    }
    return false;
}

int currentLocalHour() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour;
}

std::optional<std::string> DiskWriteEstimate::noteDiskWrite(std::uint64_t bytes,
                                                            const StreamingSettings& settings,
                                                            std::uint64_t maxSizeMb) {
    bytes_ += bytes;
    writes_ += 1;
    // Nine writes only add to the totals. The tenth gives the average and clears both counters,
    // even when no warning follows, so each estimate rests on its own ten writes.
    if (writes_ < 10) {
        return std::nullopt;
    }
    const double average = static_cast<double>(bytes_) / static_cast<double>(writes_);
    bytes_ = 0;
    writes_ = 0;
    // A zero average must stop here because it is the divisor below.
    if (!(average > 0.0) || settings.kind != StreamingKind::Scheduled) {
        return std::nullopt;
    }

    const int start = settings.startHour;
    const int end = settings.endHour;
    // Minutes outside the window: 22 to 6 leaves 16 hours, or 960 minutes; 8 to 17 leaves 15
    // hours, or 900. Equal hours give 1440, matching the empty window of isInSchedule.
    const int closedMinutes = start > end ? (start - end) * 60 : (start + 24 - end) * 60;
    // One spill about every minute, so cache files of average size read as minutes. Kept in floating point: a
    // huge buffer would overflow an integer.
    const double capacity = std::floor(static_cast<double>(maxSizeMb) * 1048576.0 / average) + 1.0;
    if (!(capacity < closedMinutes)) {
        return std::nullopt;
    }
    // For 900 closed minutes, an average of 1048576 bytes and a 500 MB buffer, capacity is 501, so
    // the warning asks for 10 + 900 = 910 MB.
    const auto neededMb = 10 + static_cast<std::uint64_t>(std::floor(closedMinutes * average / 1048576.0));
    return "Data Buffer may not be configured large enough. Estimation shows the configured buffer will "
           "hold " +
           std::to_string(static_cast<std::uint64_t>(capacity)) + " minutes out of " +
           std::to_string(closedMinutes) + " minutes. The estimated data buffer size needed is " +
           std::to_string(neededMb) + " MB.";
}

}  // namespace Common::Kafka
