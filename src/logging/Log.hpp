#pragma once
// The two process-wide loggers. Parts of the agent log through LogStream
// (LogStream.hpp); this header stays free of Boost.Log so that it is cheap to
// include everywhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "logging/SeverityLevels.hpp"

namespace Common::Logging {

// Output of the loggers. Code 1 is refused and code 5 is an error; other unknown
// codes are ignored, so that a list written for a newer agent still works.
enum class LogSubsystem : std::uint8_t { TextFile = 0, Syslog = 2, EventLog = 3 };

// Narrow (UTF-8) logger; getLog() returns the process-wide instance.
class Log {
public:
    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Sets the level and creates one sink per subsystem in list order. Throws
    // std::runtime_error when a sink cannot be set up; nothing is attached then.
    virtual void init(const std::vector<LogSubsystem>& subsystems, SeverityLevels level);
    virtual ~Log();

    // Writes one record unless it is empty or below the level.
    void write(SeverityLevels severity, const std::string& text);

    void setEcho(bool on) { echo_.store(on); }
    bool echo() const { return echo_.load(); }

    SeverityLevels level() const { return level_.load(); }
    void setLevel(SeverityLevels level) { level_.store(level); }

    bool levelFromCommandLine() const { return levelFromCommandLine_.load(); }
    void setLevelFromCommandLine(bool fromCommandLine) { levelFromCommandLine_.store(fromCommandLine); }

    // Directory of the log files, ending with "/"; set before init.
    std::string logDirectory() const;
    void setLogDirectory(const std::string& directory);

    // The distinct warning and error texts since the last call.
    std::set<std::string> takeMessages();

    // Detaches the sinks this logger created; the log file gets its final
    // rotation. Records written afterwards go nowhere.
    void shutdown();

protected:
    void emit(SeverityLevels severity, const std::string& text);

    std::vector<LogSubsystem> subsystems_;
    std::atomic<SeverityLevels> level_{SeverityLevels::Info};
    mutable std::mutex mutex_;
    std::atomic<bool> echo_{false};
    std::set<std::string> reportedMessages_;
    std::atomic<bool> levelFromCommandLine_{false};
    std::string logDirectory_;

    struct Backend;
    std::unique_ptr<Backend> backend_;
};

// Wide-text logger: converts to UTF-8 and writes through the narrow logger's sinks.
class LogWide : public Log {
public:
    void init(const std::vector<LogSubsystem>& subsystems, SeverityLevels level) override;
    using Log::write;
    void write(SeverityLevels severity, const std::wstring& text);
};

Log& getLog();
LogWide& getLogWide();

}  // namespace Common::Logging
