#pragma once
// Sends the process-wide loggers to a log file in a temporary directory, so a
// test can read what was logged.

#include <string>

#include "TestSupport.hpp"
#include "logging/Log.hpp"

namespace Testing {

class LogCapture {
public:
    explicit LogCapture(Common::Logging::SeverityLevels level = Common::Logging::SeverityLevels::Debug) {
        auto& log = Common::Logging::getLog();
        log.setLogDirectory(dir_.path() + "/");
        log.init({Common::Logging::LogSubsystem::TextFile}, level);
        Common::Logging::getLogWide().init({Common::Logging::LogSubsystem::TextFile}, level);
    }
    ~LogCapture() { Common::Logging::getLog().shutdown(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const TempDir& dir() const { return dir_; }

    // Everything logged so far; detaches the log, so call it once, at the end.
    std::string text() {
        Common::Logging::getLog().shutdown();
        std::string content;
        for (const auto& name : listDirectory(dir_.path())) {
            content += readFile(dir_.file(name));
        }
        return content;
    }

private:
    TempDir dir_;
};

}  // namespace Testing
