/*
 * Holds one process-wide directory text, filled either by the setter or by the first read that
 * finds it empty. Validation stores nothing: its result takes effect once a caller passes it to
 * the setter, which also adds the closing separator that validation does not add. The host name
 * lookup shares none of this state and asks the environment before the platform.
 */
#include "config/ConfigurationDirectory.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "config/Environment.hpp"
#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"
#include "platform/System.hpp"

namespace Common {

namespace {

// Held for the whole of both the read and the write, so that checking for an empty text and
// filling in the default form one step.
std::mutex directoryMutex;
std::string directoryValue;

}  // namespace

std::string configurationDirectory() {
    std::lock_guard<std::mutex> lock(directoryMutex);
    // Empty is the mark for "not set". If the platform folder is missing, the throw leaves the
    // text empty and the next read tries again.
    if (directoryValue.empty()) {
        auto folder = Platform::programDataFolder();
        if (!folder) {
            throw std::runtime_error(std::string(Platform::platformName()) +
                                     " ProgramData location could not be determined");
        }
        const std::wstring path = fromUtf8(*folder) + L"/orbel/collector/";
        Logging::logWide(Logging::SeverityLevels::Debug) << L"Configuration file path: " << path;
        directoryValue = toUtf8(path);
    }
    return directoryValue;
}

void setConfigurationDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(directoryMutex);
    directoryValue = directory;
    if (!directoryValue.empty() && directoryValue.back() != '/' && directoryValue.back() != '\\') {
        directoryValue += '/';
    }
}

std::string validateConfigurationDirectory(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) {
        throw std::runtime_error("Command line argument for configuration directory is not present.");
    }
    std::error_code error;
    const fs::path given(path);
    // With the error code overload, a path that cannot be queried gets the same user-facing
    // exception as a missing one, not a filesystem_error.
    const fs::file_status status = fs::status(given, error);
    if (error || !fs::exists(status)) {
        throw std::runtime_error("The configuration directory does not exist.");
    }
    fs::path directory = given;
    if (fs::is_regular_file(status)) {
        directory = given.parent_path();
        // A bare file name lies in the working directory.
        if (directory.empty()) {
            directory = ".";
        }
    } else if (!fs::is_directory(status)) {
        throw std::runtime_error("The configuration directory is not a directory.");
    }
    return directory.generic_string();
}

std::string hostName() {
    if (auto overridden = environmentVariable("ZEM_HOSTNAME")) {
        return *overridden;
    }
    int error = 0;
    if (auto name = Platform::hostName(error)) {
        return *name;
    }
    Logging::logWide(Logging::SeverityLevels::Error)
        << L"Data retrieval for call 'gethostname' failed: " << error;
    return "Unknown";
}

}  // namespace Common
