// The system log stands in for the event log. The C library's fortified
// syslog call, which Boost.Log's native back end makes, is replaced here so
// that the records can be read back without touching the host's log.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/Log.hpp"
#include "logging/LogStream.hpp"

namespace {

std::mutex recordsMutex;
std::vector<std::pair<int, std::string>> records;

std::vector<std::pair<int, std::string>> takeRecords() {
    std::lock_guard lock(recordsMutex);
    return std::exchange(records, {});
}

}  // namespace

extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::lock_guard lock(recordsMutex);
    records.emplace_back(priority, text);
}

using namespace Common::Logging;

TEST(SystemLog, EventLogAndSyslogChannelsReachTheSystemLogAboveDebug) {
    for (const LogSubsystem subsystem : {LogSubsystem::EventLog, LogSubsystem::Syslog}) {
        SCOPED_TRACE(static_cast<int>(subsystem));
        getLog().init({subsystem}, SeverityLevels::Fine);
        takeRecords();
        log(SeverityLevels::Debug) << "only in the file";
        log(SeverityLevels::Warning) << "disk almost full";
        log(SeverityLevels::Error) << "cannot reach kafka";
        getLog().shutdown();
        const auto written = takeRecords();
        ASSERT_EQ(written.size(), 2u);
        EXPECT_EQ(written[0].first, LOG_USER | LOG_WARNING);
        EXPECT_NE(written[0].second.find("disk almost full"), std::string::npos) << written[0].second;
        EXPECT_EQ(written[1].first, LOG_USER | LOG_ERR);
        EXPECT_NE(written[1].second.find("cannot reach kafka"), std::string::npos) << written[1].second;
    }
    log(SeverityLevels::Error) << "after shutdown";
    EXPECT_TRUE(takeRecords().empty());
}
