/*
 * Sends log records to text files and the system log through Boost.Log, whose core is shared by
 * the whole process. init builds the sinks and attaches them to that core; write filters by level
 * and hands over to emit, which stamps the line, pushes it to the core and can echo it to standard
 * output. The wide logger converts its text and then takes the same path, but it attaches no sinks
 * and relies on those of the narrow logger. Each logger has its own mutex, level and collected
 * messages.
 */
#include "logging/Log.hpp"

#include <boost/filesystem.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/keywords/auto_flush.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/syslog_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/make_shared.hpp>

#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "logging/TextConversion.hpp"

namespace Common::Logging {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

// Keeps the Boost.Log types out of the header. The core is not owned by one logger, so detach
// removes just the sinks listed here.
struct Log::Backend {
    logging::sources::severity_logger<SeverityLevels> source;
    boost::shared_ptr<logging::core> core = logging::core::get();
    std::vector<boost::shared_ptr<sinks::sink>> sinks;

    void detach() {
        // Removing a sink before flushing it keeps new records from arriving behind the flush.
        for (auto& sink : sinks) {
            core->remove_sink(sink);
            sink->flush();
        }
        sinks.clear();  // the file back end rotates its last file as it goes
    }
};

namespace {

// Records of the "MessageCache" channel carry data-buffer files and never reach
// the log.
bool notMessageCache(const logging::attribute_value_set& values) {
    auto channel = values.find("Channel");
    // The severity_logger used here adds no channel, so this logger's own records pass at this
    // point.
    if (channel == values.end()) {
        return true;
    }
    auto name = logging::extract<std::string>(channel->second);
    return !name || *name != "MessageCache";
}

// Without a readable severity a record is refused. Fine and Debug stay out of the system log even
// when the logger's level admits them; the text file has no such limit.
bool aboveDebug(const logging::attribute_value_set& values) {
    auto severity = values.find("Severity");
    if (severity == values.end()) {
        return false;
    }
    auto level = logging::extract<SeverityLevels>(severity->second);
    return level && *level > SeverityLevels::Debug;
}

void checkLogDirectory(const std::string& directory) {
    namespace fs = boost::filesystem;
    if (directory.empty()) {
        throw std::runtime_error("The directory value is empty.");
    }
    boost::system::error_code error;
    // A trailing separator would turn "is a file" into "cannot tell".
    std::string checked = directory;
    // The size test keeps "/" itself from shrinking to an empty path.
    while (checked.size() > 1 && checked.back() == '/') {
        checked.pop_back();
    }
    fs::file_status status = fs::status(checked, error);
    if (error || !fs::exists(status)) {
        throw std::runtime_error("The specified directory '" + directory + "' does not exist.");
    }
    if (!fs::is_directory(status)) {
        throw std::runtime_error("The specified directory '" + directory + "' is not a directory.");
    }
    const std::string probe = directory + "/writeTest";
    {
        // Creating a real file also catches cases such as a read-only mount. The inner scope
        // closes it before it is removed, and a failed removal is ignored.
        std::ofstream file(probe, std::ios::out | std::ios::trunc);
        if (!file) {
            throw std::runtime_error("Unable to write to the directory '" + directory + "'");
        }
    }
    fs::remove(probe, error);
}

boost::shared_ptr<sinks::sink> makeTextFileSink(const std::string& directory) {
    checkLogDirectory(directory);
    // The directory is joined to the pattern without a separator, hence the required trailing "/".
    // A new file starts at 5 MiB (5242880 bytes) or at midnight, whichever comes first.
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = directory + "%Y_%m_%d_%3N.log",
        keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
        keywords::rotation_size = 5242880,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::auto_newline_mode = sinks::insert_if_missing, keywords::auto_flush = true,
        keywords::enable_final_rotation = true);
    // The collector deletes the oldest files to keep the total within 100 MiB and at least 100 MiB
    // of the disk free.
    backend->set_file_collector(sinks::file::make_collector(keywords::target = directory,
                                                            keywords::max_size = 104857600,
                                                            keywords::min_free_space = 104857600));
    try {
        // Brings files of earlier runs under the collector's limits and moves the %3N counter past
        // them. Since files are opened with trunc, a restart on the same day could otherwise reuse
        // a number and wipe that file.
        backend->scan_for_files(sinks::file::scan_matching, true);
    } catch (...) {
        // Standard error is used because init holds mutex_ here, and emit on the same logger would
        // wait for it forever.
        std::cerr << "boost scan_for_files exception occurred.  Existing log files for today may be "
                     "overwritten."
                  << std::endl;
    }
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
    sink->set_filter(&notMessageCache);
    return sink;
}

boost::shared_ptr<sinks::sink> makeSyslogSink() {
    auto backend = boost::make_shared<sinks::syslog_backend>(keywords::facility = sinks::syslog::user,
                                                             keywords::use_impl = sinks::syslog::native);
    // Reads the "Severity" attribute that emit sets. Fine and Debug need no entry, as aboveDebug
    // stops them first.
    sinks::syslog::custom_severity_mapping<SeverityLevels> mapping("Severity");
    mapping[SeverityLevels::Error] = sinks::syslog::error;
    mapping[SeverityLevels::Fatal] = sinks::syslog::critical;
    mapping[SeverityLevels::Warning] = sinks::syslog::warning;
    mapping[SeverityLevels::Info] = sinks::syslog::info;
    backend->set_severity_mapper(mapping);
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::syslog_backend>>(backend);
    sink->set_filter(&aboveDebug);
    return sink;
}

// "2024-Jan-05 13:45:12", UTC, classic month names.
std::string timestampText() {
    // A fixed table keeps the month names independent of the locale, which strftime would follow.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%s-%02d %02d:%02d:%02d", utc.tm_year + 1900, months[utc.tm_mon],
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

}  // namespace

// Constructor and destructor are defined here because unique_ptr needs the complete Backend type.
Log::Log() : backend_(std::make_unique<Backend>()) {}

Log::~Log() {
    try {
        // An exception leaving a destructor would end the process, so it is swallowed.
        shutdown();
    } catch (...) {
    }
}

void Log::init(const std::vector<LogSubsystem>& subsystems, SeverityLevels level) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old sinks go first, so their last file is rotated before a new sink scans the directory.
    // If a later step throws, the logger stays detached with an empty subsystem list.
    backend_->detach();
    subsystems_.clear();
    level_.store(level);
    std::vector<boost::shared_ptr<sinks::sink>> created;
    for (LogSubsystem code : subsystems) {
        // Switching on the number allows cases for codes 1 and 5, which have no enumerator.
        switch (static_cast<std::uint8_t>(code)) {
            case static_cast<std::uint8_t>(LogSubsystem::TextFile):
                created.push_back(makeTextFileSink(logDirectory_));
                break;
            case 1:
                throw std::runtime_error("Not Supported");
            // Linux has no event log; the system log takes its records.
            case static_cast<std::uint8_t>(LogSubsystem::Syslog):
            case static_cast<std::uint8_t>(LogSubsystem::EventLog):
                created.push_back(makeSyslogSink());
                break;
            case 5:
                throw std::runtime_error("Unknown logging subsystem.");
            default:
                break;
        }
    }
    // Sinks are attached only after all of them were built, so a failure on the second does not
    // leave the first one active.
    for (auto& sink : created) {
        backend_->core->add_sink(sink);
    }
    backend_->sinks = std::move(created);
    subsystems_ = subsystems;
}

void Log::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    backend_->detach();
    subsystems_.clear();
}

std::string Log::logDirectory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logDirectory_;
}

void Log::setLogDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    logDirectory_ = directory;
}

std::set<std::string> Log::takeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> taken;
    // The swap empties the collection under the same lock, so a message arriving meanwhile lands
    // in the next batch.
    taken.swap(reportedMessages_);
    return taken;
}

void Log::write(SeverityLevels severity, const std::string& text) {
    if (text.empty() || severity < level_.load()) {
        return;
    }
    emit(severity, text);
}

void Log::emit(SeverityLevels severity, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Collected before the subsystem test, so takeMessages reports these texts even when no output
    // is set up. The set keeps a repeated text once.
    if (severity == SeverityLevels::Warning || severity == SeverityLevels::Error) {
        reportedMessages_.insert(text);
    }
    if (subsystems_.empty()) {
        return;
    }
    std::string line = "[" + timestampText() + "] " + severityName(severity) + ": " + text;
    // The record is empty when no sink's filter accepts it; the echo below still happens.
    if (auto record = backend_->source.open_record(keywords::severity = severity)) {
        logging::record_ostream stream(record);
        stream << line;
        // The stream buffers its text, so it must be flushed into the record before the record is
        // moved away.
        stream.flush();
        backend_->source.push_record(std::move(record));
    }
    if (echo_.load()) {
        std::cout << line << "\n";
        std::cout.flush();
    }
}

// Creates no sinks; a non-empty list merely lets emit past its subsystem test.
void LogWide::init(const std::vector<LogSubsystem>& subsystems, SeverityLevels level) {
    std::lock_guard<std::mutex> lock(mutex_);
    level_.store(level);
    subsystems_ = subsystems;
}

void LogWide::write(SeverityLevels severity, const std::wstring& text) {
    if (text.empty() || severity < level_.load()) {
        return;
    }
    // Converted after the level test, so dropped records cost no conversion.
    emit(severity, toUtf8(text));
}

Log& getLog() {
    // Built on the first call, which is thread-safe for a local static, and destroyed at normal
    // exit, where the destructor detaches the sinks.
    static Log instance;
    return instance;
}

LogWide& getLogWide() {
    static LogWide instance;
    return instance;
}

}  // namespace Common::Logging
