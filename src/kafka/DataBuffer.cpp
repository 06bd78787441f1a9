#include "kafka/DataBuffer.hpp"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/channel_logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/make_shared.hpp>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "logging/LogStream.hpp"

namespace Common::Kafka {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
using Logging::SeverityLevels;

namespace {

const char* const defaultDirectory = "/var/lib/orbel/collector/data/";

struct DirectorySetting {
    std::mutex mutex;
    std::string value = defaultDirectory;
};

// Built on first use: other static objects may ask for the directory.
DirectorySetting& directorySetting() {
    static DirectorySetting setting;
    return setting;
}

std::string normalized(std::string directory) {
    if (directory.empty()) {
        return defaultDirectory;
    }
    if (directory.back() != '/') {
        directory.push_back('/');
    }
    return directory;
}

bool messageCacheChannel(const logging::attribute_value_set& values) {
    auto channel = values.find("Channel");
    if (channel == values.end()) {
        return false;
    }
    auto name = logging::extract<std::string>(channel->second);
    return name && *name == DataBuffer::channelName;
}

std::uint64_t megabytesToBytes(std::uint64_t megabytes) {
    constexpr std::uint64_t mebibyte = 1048576;
    if (megabytes > std::numeric_limits<std::uint64_t>::max() / mebibyte) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return megabytes * mebibyte;
}

}  // namespace

std::string dataBufferDirectory() {
    DirectorySetting& setting = directorySetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    return setting.value;
}

void setDataBufferDirectory(const std::string& directory) {
    DirectorySetting& setting = directorySetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.value = normalized(directory);
}

struct DataBuffer::State {
    using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

    // Held so that the core outlives this singleton at exit.
    boost::shared_ptr<logging::core> core = logging::core::get();
    logging::sources::channel_logger_mt<std::string> source{keywords::channel = DataBuffer::channelName};
    boost::shared_ptr<FileSink> sink;
};

DataBuffer& DataBuffer::instance() {
    static DataBuffer buffer;
    return buffer;
}

DataBuffer::DataBuffer() : directory_(dataBufferDirectory()), state_(std::make_unique<State>()) {}

DataBuffer::~DataBuffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeSink();
}

void DataBuffer::setDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string directory = normalized(path);
    if (directory == directory_) {
        return;
    }
    directory_ = directory;
    if (state_->sink) {
        openSink();
    }
}

std::string DataBuffer::directory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return directory_;
}

void DataBuffer::enable(std::uint64_t maxSizeMb) {
    Logging::log(SeverityLevels::Debug) << "Setting disk space size " << maxSizeMb << "MB for data buffering";
    std::lock_guard<std::mutex> lock(mutex_);
    maxSizeMb_ = maxSizeMb;
    openSink();
}

void DataBuffer::disable() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeSink();
}

void DataBuffer::openSink() {
    closeSink();  // first, so that the collector of the old sink goes with it and the new limit applies alone
    namespace fs = std::filesystem;
    std::string target = directory_;
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    boost::shared_ptr<sinks::text_file_backend> backend;
    try {
        // Here rather than at the first write, so that an unusable directory leaves buffering off.
        fs::create_directories(target);
        backend = boost::make_shared<sinks::text_file_backend>(
            keywords::file_name = directory_ + filePrefix + "%Y-%m-%d_%H-%M-%S.%10N.json",
            keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
            keywords::auto_newline_mode = sinks::insert_if_missing);
        backend->set_file_collector(sinks::file::make_collector(
            keywords::target = target, keywords::max_size = megabytesToBytes(maxSizeMb_),
            keywords::min_free_space = 0, keywords::max_files = std::numeric_limits<std::uintmax_t>::max()));
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Error)
            << "Unable to enable data buffering in directory " << directory_ << ". Reason: " << error.what();
        return;
    }
    try {
        // Existing files count towards the limit and set the counter above their own.
        backend->scan_for_files(sinks::file::scan_matching, true);
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Warning) << "Scanning the data buffer directory " << directory_
                                              << " for cache files failed. Reason: " << error.what();
    }
    auto sink = boost::make_shared<State::FileSink>(backend);
    sink->set_filter(&messageCacheChannel);
    state_->core->add_sink(sink);
    state_->sink = sink;
    enabled_.store(true);
}

void DataBuffer::closeSink() {
    enabled_.store(false);
    if (!state_->sink) {
        return;
    }
    state_->core->remove_sink(state_->sink);
    state_->sink->flush();
    state_->sink.reset();
}

bool DataBuffer::addMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_->sink) {
        return false;
    }
    try {
        logging::record record = state_->source.open_record();
        if (!record) {
            throw std::runtime_error("the cache file sink did not take the record");
        }
        {
            logging::record_ostream stream(record);
            stream << text;
            stream.flush();
        }
        state_->source.push_record(std::move(record));
        std::filesystem::path written;
        {
            auto backend = state_->sink->locked_backend();
            written = backend->get_current_file_name().string();
            backend->rotate_file();
        }
        // The file stream reports no write errors; a short file (disk full) shows them.
        const std::uintmax_t expected = text.size() + (text.empty() || text.back() != '\n' ? 1 : 0);
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(written, error);
        if (error || size != expected) {
            std::filesystem::remove(written, error);
            throw std::runtime_error("the cache file " + written.string() +
                                     " could not be written completely");
        }
        return true;
    } catch (const std::exception& error) {
        discardOpenFile();
        Logging::log(SeverityLevels::Error) << "Add message to cache failed. Reason: " << error.what();
        return false;
    }
}

void DataBuffer::discardOpenFile() {
    // A file left open by a failed write would take the next message too.
    try {
        auto backend = state_->sink->locked_backend();
        const std::filesystem::path open = backend->get_current_file_name().string();
        if (!open.empty()) {
            backend->rotate_file();
            std::error_code ignored;
            std::filesystem::remove(open, ignored);
        }
    } catch (...) {
    }
}

}  // namespace Common::Kafka
