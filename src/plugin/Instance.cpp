#include "plugin/Instance.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"
#include "platform/System.hpp"
#include "plugin/JsonSchemaValidator.hpp"

namespace Common::Plugin {

namespace fs = std::filesystem;
using Logging::log;
using Logging::SeverityLevels;

namespace {

constexpr const char* disableStderrVariable = "ZEM_PLUGIN_DISABLE_STDERR";
// Enough of a plugin's standard error to tell what went wrong.
constexpr std::size_t stderrLogLimit = 64 * 1024;
// Output above this size makes the run hand its freed memory back.
constexpr std::size_t largeOutputBytes = 1024 * 1024;
// An unparsable line is quoted in the log only up to this size.
constexpr std::size_t quotedLineLimit = 64 * 1024;

// A name from the pattern "%%%%-%%%%-%%%%-%%%%", each % a random lowercase hex digit.
std::string uniqueName() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string name = "%%%%-%%%%-%%%%-%%%%";
    std::uniform_int_distribution<int> digit(0, 15);
    for (char& c : name) {
        if (c == '%') {
            c = digits[digit(generator)];
        }
    }
    return name;
}

std::string quoted(const std::string& text) {
    std::ostringstream out;
    out << std::quoted(text, '"', '&');
    return out.str();
}

// The first `limit` bytes of a file, with a note when there was more.
std::string readBounded(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() == limit && in.peek() != std::char_traits<char>::eof()) {
        text = Json::utf8Prefix(text, limit) + "\n[truncated after " + std::to_string(limit) + " bytes]";
    }
    return text;
}

std::string elapsedText(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms != 0) {
        return std::to_string(ms) + " milliseconds";
    }
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) + " microseconds";
}

}  // namespace

const char* stateText(State state) {
    switch (state) {
        case State::DEFINED:
            return "DEFINED";
        case State::RUNNING:
            return "RUNNING";
        case State::ERROR:
            return "ERROR";
        default:
            return "UNKNOWN";
    }
}

Instance::Instance(std::string name, std::string pluginLocation, nlohmann::json definition,
                   std::string definitionPath, std::string userMessageSchemaPath)
    : name_(std::move(name)),
      pluginLocation_(std::move(pluginLocation)),
      definition_(std::move(definition)),
      definitionPath_(std::move(definitionPath)),
      userMessageSchemaPath_(std::move(userMessageSchemaPath)) {
    if (const char* value = std::getenv(disableStderrVariable)) {
        log(SeverityLevels::Debug) << "Environment variable '" << disableStderrVariable << "' value: " << value;
        log(SeverityLevels::Debug) << "Plugin read of stderr output is disabled by environment variable";
        stderrCapture_ = false;
        return;
    }
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    log(SeverityLevels::Debug) << "Boost defined temporary directory location: " << quoted(temporary.string());
    if (!error) {
        const std::string probe = (temporary / uniqueName()).string();
        if (std::FILE* file = std::fopen(probe.c_str(), "w+")) {
            std::fclose(file);
            fs::remove(probe, error);
            stderrCapture_ = true;
        }
    }
    log(SeverityLevels::Debug) << "Plugin stderr output capture state for plugin '" << name_
                               << "': " << (stderrCapture_ ? "true" : "false");
}

std::string Instance::name() const {
    std::lock_guard lock(descriptionMutex_);
    return name_;
}

std::string Instance::location() const {
    std::lock_guard lock(descriptionMutex_);
    return pluginLocation_;
}

nlohmann::json Instance::definition() const {
    std::lock_guard lock(descriptionMutex_);
    return definition_;
}

void Instance::setDescription(const nlohmann::json& definition) {
    std::lock_guard lock(descriptionMutex_);
    definition_ = definition;
    if (!definition.is_object()) {
        return;
    }
    if (const auto it = definition.find("name"); it != definition.end() && it->is_string()) {
        name_ = it->get<std::string>();
    }
    if (const auto it = definition.find("pluginLocation"); it != definition.end() && it->is_string()) {
        pluginLocation_ = it->get<std::string>();
    }
}

bool Instance::collect() {
    messages_.clear();
    invalidMessageCount_ = 0;
    child_.rearm();
    std::string name;
    std::string location;
    {
        std::lock_guard lock(descriptionMutex_);
        name = name_;
        location = pluginLocation_;
    }

    std::error_code statusError;
    const auto status = fs::status(location, statusError);
    if (statusError || status.type() == fs::file_type::not_found) {
        log(SeverityLevels::Error) << "Data collection has failed for plugin with name " << name
                                   << " and definition file " << location << ". Error: not found.";
        setState(State::ERROR);
        return false;
    }
    log(SeverityLevels::Debug) << "Data collection has started for plugin " << name << " (definition file: "
                               << location << ").";

    std::string stderrPath;
    try {
        stderrPath = (fs::temp_directory_path() / uniqueName()).string();
    } catch (const std::exception& error) {
        log(SeverityLevels::Error) << "Plugin " << name << " (definition file: " << location
                                   << ") execution failed. Error: " << error.what() << ".";
        setState(State::ERROR);
        return false;
    }
    setState(State::RUNNING);

    std::size_t outputBytes = 0;
    try {
        // The program is run directly, not through a shell; the redirection
        // shows where its standard error went.
        std::string commandLine = location;
        if (stderrCapture_) {
            commandLine += " 2> " + stderrPath;
        }
        log(SeverityLevels::Debug) << "plugin execution string: " << commandLine;
        const auto started = std::chrono::steady_clock::now();

        const Platform::ChildProcessResult result = child_.run(location, stderrCapture_ ? stderrPath : std::string());
        outputBytes = result.output.size();
        if (result.readError != 0) {
            log(SeverityLevels::Error) << "Unable to get output of plugin " << name
                                       << " execution (definition file: " << location << ").";
        }
        if (Logging::getLog().level() <= SeverityLevels::Debug) {
            log(SeverityLevels::Debug) << "plugin execution complete for: " << name << ": "
                                       << elapsedText(std::chrono::steady_clock::now() - started);
        }
        if (result.killed) {
            throw std::runtime_error("The plugin run was cancelled");
        }
        if (result.outputExceeded) {
            throw std::runtime_error("Plugin output exceeded " +
                                     std::to_string(Platform::ChildProcess::defaultOutputLimit) + " bytes");
        }

        if (!result.output.empty()) {
            if (Logging::getLog().level() <= SeverityLevels::Debug) {
                log(SeverityLevels::Debug) << "stdout result for " << name << " plugin execution is:\n"
                                           << loggableText(result.output, true);
            }
            parseOutput(result.output, name);
        } else {
            setState(State::ERROR);
            log(SeverityLevels::Error) << "Empty output from plugin " << name << " execution (definition file: "
                                       << location << ").";
        }
        if (messages_.empty()) {
            setState(State::ERROR);
            log(SeverityLevels::Error) << "Plugin " << name << " execution produced no valid messages "
                                       << "(definition file: " << location << ").";
        }
        if (result.readError != 0 || !result.succeeded()) {
            setState(State::ERROR);
            messages_.clear();
            if (!result.succeeded()) {
                log(SeverityLevels::Error) << "Plugin " << name << " execution failed with " << result.statusText()
                                           << " (definition file: " << location << ").";
            }
        }
        if (state() == State::RUNNING) {
            log(SeverityLevels::Debug) << "plugin " << name << " (definition file: " << location
                                       << ") is successfully running.";
        }
        if (stderrCapture_) {
            std::error_code sizeError;
            const auto size = fs::file_size(stderrPath, sizeError);
            if (!sizeError && size > 0) {
                const std::string text = readBounded(stderrPath, stderrLogLimit);
                if (!text.empty()) {
                    log(SeverityLevels::Warning) << "Error output from plugin " << name
                                                 << " execution (definition file: " << location << "):\n"
                                                 << loggableText(text, true);
                }
            }
        }
    } catch (const std::exception& error) {
        log(SeverityLevels::Error) << "Plugin " << name << " (definition file: " << location
                                   << ") execution failed. Error: " << error.what() << ".";
        setState(State::ERROR);
        messages_.clear();
    }

    std::error_code removeError;
    fs::remove(stderrPath, removeError);
    // Each collection runs on a thread of its own, and the allocator keeps
    // what such a thread freed: megabytes of output per run would pile up.
    if (outputBytes > largeOutputBytes) {
        Platform::releaseFreeMemory();
    }
    return state() == State::RUNNING && !messages_.empty();
}

void Instance::parseOutput(const std::string& output, const std::string& name) {
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string_view piece(output.data() + start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }

        nlohmann::json document;
        try {
            document = Json::parse(piece);
        } catch (const nlohmann::json::exception&) {
            const std::string line(piece);
            log(SeverityLevels::Error) << "Failed to parse output "
                                       << (line.size() > quotedLineLimit
                                               ? loggableText(Json::utf8Prefix(line, quotedLineLimit)) + "[...]"
                                               : loggableText(line))
                                       << " from plugin " << name;
            ++invalidMessageCount_;
            continue;
        }

        // The schema file is read for every line, so an edited schema applies
        // from the next line on; it is compiled again only when it changed.
        bool valid = false;
        std::string errorText;
        try {
            outputValidator_.reloadSchema(userMessageSchemaPath_);
            valid = outputValidator_.validate(document, true);
            errorText = outputValidator_.errorText();
        } catch (const std::runtime_error& error) {
            errorText = error.what();
        }
        if (!valid) {
            log(SeverityLevels::Error) << "JSON output from plugin " << name << " is not valid.\nError(s): "
                                       << errorText;
            ++invalidMessageCount_;
            continue;
        }
        messages_.push_back(std::move(document));
    }
}

void Instance::cancel() { child_.kill(); }

}  // namespace Common::Plugin
