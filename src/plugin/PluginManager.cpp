/*
 * Keeps a map of plugins, keyed by name, in step with the definition files of one folder. A
 * monitor thread runs scanOnce() at each poll period: processEntry() checks, reads and registers
 * each file and collects the names still backed by one, then removeStale() drops the others.
 * Additions and removals raise the changed flag and call the listener. threadMutex_ covers the
 * thread's life, scanMutex_ a whole pass and pluginsMutex_ the map, while instances are handed out
 * as shared pointers that outlive their removal.
 */
#include "plugin/PluginManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"
#include "platform/FileTrust.hpp"
#include "platform/Threads.hpp"

namespace Common::Plugin {

namespace fs = std::filesystem;
using Logging::log;
using Logging::SeverityLevels;

namespace {

// The file name without its last dot and what follows (".conf" gives "").
std::string stemOf(const std::string& fileName) {
    // Only the last dot counts: "a.b.conf" gives "a.b".
    const auto dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

bool isMarkerFile(const std::string& fileName) {
    static const std::string marker = "mscreate.dir";
    // The sizes must match first, because std::equal reads as many characters from the marker as
    // the file name has. Only the file name is lowered, the marker being lower case already.
    return fileName.size() == marker.size() &&
           std::equal(fileName.begin(), fileName.end(), marker.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::string quotedPath(const std::string& path) {
    std::ostringstream out;
    // Quotes and ampersands inside the path are escaped with an ampersand: a"b is written as
    // "a&"b" and a&b as "a&&b".
    out << std::quoted(path, '"', '&');
    return out.str();
}

// A listing error that means the location is no longer there as a folder.
bool meansGone(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Returns a reference into the definition, so the definition must outlive its use. A document that
// is not an object has no members to find and throws as well.
const std::string& stringMember(const nlohmann::json& definition, const char* member) {
    const auto it = definition.find(member);
    if (it == definition.end() || !it->is_string()) {
        throw std::runtime_error(std::string("The plugin definition has no string member \"") + member + "\"");
    }
    return it->get_ref<const std::string&>();
}

}  // namespace

PluginManager::PluginManager(const std::string& configurationDirectory, std::uint64_t pollPeriodMs)
    : pollPeriodMs_(pollPeriodMs) {
    // "/x" and "/x/" give the same paths. The emptiness test comes first because back() on an
    // empty string is undefined.
    std::string directory = configurationDirectory;
    if (directory.empty() || directory.back() != '/') {
        directory += '/';
    }
    definitionSchemaPath_ = directory + "plugin/schema/definitionSchema.json";
    monitorLocation_ = directory + "plugin/definitions.d";
    userMessageSchemaPath_ = directory + "plugin/schema/userMessageSchema.json";

    try {
        definitionValidator_.loadSchema(definitionSchemaPath_);
    } catch (const std::runtime_error& error) {
        log(SeverityLevels::Error) << "Error reading user definition plugin schema '" << definitionSchemaPath_
                                   << "'. " << error.what();
        // No thread exists yet, so it is enabled_ that matters: start() then returns without
        // launching one.
        stop();
        enabled_ = false;
    }

    // A folder missing at construction disables the monitor, whereas one that disappears later is
    // handled by scanOnce(), which picks the plugins up again once it is back.
    std::error_code error;
    const auto status = fs::status(monitorLocation_, error);
    bool usable = true;
    if (error || status.type() == fs::file_type::not_found) {
        log(SeverityLevels::Error) << "Monitor location does not exist: " << monitorLocation_;
        usable = false;
    }
    if (status.type() != fs::file_type::directory) {
        log(SeverityLevels::Error) << "Monitor location is not a directory: " << monitorLocation_;
        usable = false;
    }
    if (!usable) {
        stop();
        enabled_ = false;
    }
}

PluginManager::~PluginManager() {
    try {
        stop();
    } catch (const std::exception& error) {
        log(SeverityLevels::Error) << "Unable to stop the plugin monitor: " << error.what();
    }
}

void PluginManager::start() {
    std::lock_guard lock(threadMutex_);
    if (running_ && monitorThread_.joinable()) {
        throw std::runtime_error("Attempt to start monitor thread when it was already running");
    }
    if (!enabled_) {
        return;
    }
    // A thread that ended by itself has released threadMutex_ for good, so the join cannot block on us.
    if (monitorThread_.joinable()) {
        monitorThread_.join();
    }
    running_ = true;
    // Launched with threadMutex_ held: monitor() begins by taking that mutex, so it waits until
    // monitorThread_ is assigned and start() has returned.
    monitorThread_ = std::thread(&PluginManager::monitor, this);
}

void PluginManager::stop() {
    std::thread thread;
    {
        std::lock_guard lock(threadMutex_);
        running_ = false;
        // Moved out under the lock but joined without it, since monitor() must take threadMutex_
        // again to see that running_ is false; joining under the lock would deadlock. A second
        // stop() finds no thread to join.
        thread = std::move(monitorThread_);
    }
    wakeUp_.notify_one();
    if (thread.joinable()) {
        // From the monitor thread itself this throws resource_deadlock_would_occur.
        thread.join();
    }
    // Cleared after the join, so that a monitor pass still in progress cannot put plugins back.
    // The changed flag is not raised here.
    std::lock_guard lock(pluginsMutex_);
    plugins_.clear();
}

bool PluginManager::isRunning() const {
    std::lock_guard lock(threadMutex_);
    return running_ && monitorThread_.joinable();
}

bool PluginManager::hasChanged() const {
    std::lock_guard lock(changedMutex_);
    return changed_;
}

// The listener runs on the calling thread, outside changedMutex_, so it may ask hasChanged().
// registerDefinition() and removeStale() call this with pluginsMutex_ held, so the listener must
// not wait for anything that needs that mutex.
void PluginManager::setChanged(bool changed) {
    {
        std::lock_guard lock(changedMutex_);
        changed_ = changed;
    }
    if (changed && changeListener_) {
        changeListener_();
    }
}

std::shared_ptr<Instance> PluginManager::find(const std::string& name) const {
    std::lock_guard lock(pluginsMutex_);
    const auto it = plugins_.find(name);
    // The shared pointer keeps the instance alive for the caller even if the next pass removes the
    // plugin from the map. An unknown name gives null.
    return it == plugins_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::string>> PluginManager::pluginStates() const {
    std::lock_guard lock(pluginsMutex_);
    std::vector<std::pair<std::string, std::string>> states;
    states.reserve(plugins_.size());
    for (const auto& [name, instance] : plugins_) {
        states.emplace_back(name, stateText(instance->state()));
    }
    return states;
}

std::vector<PluginStatus> PluginManager::pluginStatuses() const {
    std::lock_guard lock(pluginsMutex_);
    std::vector<PluginStatus> statuses;
    statuses.reserve(plugins_.size());
    for (const auto& [name, instance] : plugins_) {
        // State and reason are fetched in one call so that they belong together. The instance is
        // called with pluginsMutex_ held, so its methods must not wait for the manager.
        auto [state, reason] = instance->status();
        statuses.push_back({name, stateText(state), std::move(reason)});
    }
    return statuses;
}

std::vector<std::pair<std::string, std::shared_ptr<Instance>>> PluginManager::pluginList() const {
    std::lock_guard lock(pluginsMutex_);
    // A copy, so callers can go through the plugins without holding up a pass.
    return {plugins_.begin(), plugins_.end()};
}

void PluginManager::monitor() {
    Platform::nameThisThread("plugin-monitor");
    std::unique_lock lock(threadMutex_);
    while (running_) {
        lock.unlock();
        // A pass that fails is logged and tried again at the next one: the
        // monitor runs until stop().
        try {
            scanOnce();
        } catch (const std::exception& error) {
            log(SeverityLevels::Error) << "Plugin monitor pass failed: " << error.what();
        }
        // running_ is checked again under the lock because stop() may have been called during the
        // scan, when nobody was waiting for its notification.
        lock.lock();
        if (!running_) {
            return;
        }
        if (pollPeriodMs_ != 0) {
            // Counted from the end of the pass: with a period of 5000 the next pass starts 5
            // seconds after this one finished, however long it took. The predicate sends spurious
            // wake-ups back to waiting until the deadline. A period of 0 skips the wait, and
            // passes follow each other directly.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollPeriodMs_);
            if (wakeUp_.wait_until(lock, deadline, [this] { return !running_.load(); })) {
                log(SeverityLevels::Debug) << "Plugin manager thread is notified by condition variable.";
            }
        }
    }
}

bool PluginManager::scanOnce() {
    // One pass at a time: the definition validator, listingFailure_ and locationGone_ are used
    // during a pass without a lock of their own.
    std::lock_guard scanLock(scanMutex_);
    // The destructor counts the pass on every way out, including the early return and an
    // exception. Being declared after scanLock, it runs before scanMutex_ is released.
    struct Counted {
        std::atomic<std::uint64_t>& passes;
        ~Counted() { ++passes; }
    } counted{passes_};
    log(SeverityLevels::Debug) << "Checking for plugin definition changes";
    std::set<std::string> found;
    std::error_code error;
    // The error_code forms do not throw; a failure while advancing ends the loop and is judged
    // below.
    fs::directory_iterator it(monitorLocation_, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        processEntry(*it, found);
    }
    if (error && !meansGone(error)) {
        // Says nothing about the definitions, so the plugins stay as they are.
        if (error.message() != listingFailure_) {
            log(SeverityLevels::Error) << "Unable to list the plugin monitor location " << monitorLocation_
                                       << ": " << error.message();
            listingFailure_ = error.message();
        }
        // Leaving before removeStale() matters, because found may hold only part of the folder and
        // the plugins not reached yet would be dropped.
        return false;
    }
    listingFailure_.clear();
    if (error) {
        // No folder, no plugins; what this pass found before it went goes too.
        if (!locationGone_) {
            std::error_code statusError;
            if (fs::exists(monitorLocation_, statusError)) {
                log(SeverityLevels::Error) << "Monitor location is not a directory: " << monitorLocation_;
            } else {
                log(SeverityLevels::Error) << "Monitor location does not exist: " << monitorLocation_;
            }
            locationGone_ = true;
        }
        found.clear();
    } else if (locationGone_) {
        log(SeverityLevels::Info) << "Monitor location is back: " << monitorLocation_;
        locationGone_ = false;
    }
    removeStale(found);
    return true;
}

// Adds the plugin's name to found only when the file was accepted. A file that is skipped, too
// large, empty or invalid adds nothing, so a plugin registered from it earlier is removed at the
// end of a completed pass.
void PluginManager::processEntry(const fs::directory_entry& entry, std::set<std::string>& found) {
    std::error_code error;
    if (entry.is_directory(error)) {
        return;
    }
    const std::string fileName = entry.path().filename().string();
    const std::string stem = stemOf(fileName);
    // Skips hidden files such as ".a.conf", whose stem is ".a". The stem of ".conf" is empty, so
    // that file goes on to the checks below.
    if (!stem.empty() && stem.front() == '.') {
        return;
    }
    log(SeverityLevels::Debug) << "Found plugin definition file: " << stem;

    std::uintmax_t size = 0;
    try {
        // The throwing form is used for its message, which goes to the log. A dangling link is not
        // a directory and fails here.
        size = fs::file_size(entry.path());
    } catch (const fs::filesystem_error& sizeError) {
        log(SeverityLevels::Error) << "Plugin definition file size check failed: " << sizeError.what();
        return;
    }
    // A file of exactly maxDefinitionSize bytes is still accepted; readDefinition() applies the
    // same limit again, as the file may grow in between.
    if (size > maxDefinitionSize) {
        log(SeverityLevels::Error) << "Plugin definition file '" << stem
                                   << "' is greater than 1MB in size and will be ignored";
        return;
    }
    if (size == 0) {
        log(SeverityLevels::Debug) << "Plugin definition file '" << stem << "' is empty, nothing to do.";
        return;
    }
    if (isMarkerFile(fileName)) {
        log(SeverityLevels::Debug) << "File '" << stem << "' is not a plugin definition file.";
        return;
    }

    const std::string path = entry.path().string();
    // Before the read: what is read must not have changed after the check.
    const Platform::WriteAccess access = Platform::checkOnlyTrustedCanWrite(path);
    try {
        // A refused definition is read all the same: reading it is harmless
        // and gives the name the heartbeat lists it by.
        const nlohmann::json definition = readDefinition(path);
        // An empty reason stands for no refusal. The call returns false when another file already
        // holds the name; that file adds the name itself when the pass reaches it.
        if (registerDefinition(definition, path, access.onlyTrusted ? std::string() : access.reason)) {
            found.insert(definition.at("name").get<std::string>());
        }
    } catch (const std::exception& readError) {
        log(SeverityLevels::Error) << "Plugin definition error: " << readError.what()
                                   << ". Error occurred while processing: " << quotedPath(path);
    }
}

nlohmann::json PluginManager::readDefinition(const std::string& path) {
    // Read once and validate that document, so that what is registered is what
    // passed the schema even when the file changes meanwhile.
    nlohmann::json definition = readJsonFile(path, maxDefinitionSize);
    // Errors are collected so that the log can tell what is wrong with the file. With no schema
    // loaded validate() throws, and the definition is not registered.
    if (!definitionValidator_.validate(definition, true)) {
        throw std::runtime_error("The plugin definition file is not valid\n" + definitionValidator_.errorText());
    }
    // A schema looser than expected must not let through a definition the
    // manager cannot key or run.
    if (!definition.is_object()) {
        throw std::runtime_error("The plugin definition is not a JSON object");
    }
    stringMember(definition, "name");
    stringMember(definition, "pluginLocation");
    return definition;
}

// Returns whether the name belongs to this file. Changing the name inside a file creates a new
// instance, and the old name, no longer found, is removed at the end of the pass. pluginsMutex_ is
// held from the lookup to the insertion, so a name cannot be added twice.
bool PluginManager::registerDefinition(const nlohmann::json& definition, const std::string& path,
                                       const std::string& refusal) {
    const std::string& name = stringMember(definition, "name");
    std::lock_guard lock(pluginsMutex_);
    const auto it = plugins_.find(name);
    if (it == plugins_.end()) {
        const auto instance = std::make_shared<Instance>(name, stringMember(definition, "pluginLocation"),
                                                         definition, path, userMessageSchemaPath_);
        // Set before the instance enters the map, so nobody can find it and run it without its
        // refusal. A new instance starts with no refusal, so an empty one is no change and logs
        // nothing.
        if (instance->setDefinitionRefusal(refusal)) {
            logRefusal(name, path, refusal);
        }
        plugins_.emplace(name, instance);
        setChanged(true);
        return true;
    }
    const auto& instance = it->second;
    if (instance->definitionPath() == path) {
        // Unchanged files, the usual case at each poll, are left alone. A new description does not
        // raise the changed flag.
        if (instance->definition() != definition) {
            instance->setDescription(definition);
            log(SeverityLevels::Debug) << "Set new plugin description for plugin " << Json::dump(name);
        }
        // After the description: a run that sees the refusal gone sees the definition read with it.
        if (instance->setDefinitionRefusal(refusal)) {
            logRefusal(name, path, refusal);
        }
        return true;
    }
    // The first file to register keeps the name. If a.conf and b.conf both define "cpu" and
    // a.conf, the holder, is deleted, the next pass still refuses b.conf, then drops "cpu" as
    // stale; the pass after that registers it from b.conf.
    log(SeverityLevels::Warning) << "Plugin with name " << Json::dump(name)
                                 << " is already running with  definition file path " << instance->definitionPath()
                                 << ". Unable to have new plugin instance with same name but different definition "
                                    "file path "
                                 << path << ".";
    return false;
}

// Called only when the refusal changed, so a lasting one is logged once and not at every pass. An
// empty refusal means that an earlier one was lifted.
void PluginManager::logRefusal(const std::string& name, const std::string& path, const std::string& refusal) {
    if (refusal.empty()) {
        log(SeverityLevels::Info) << "Plugin " << Json::dump(name)
                                  << " may run again: only root or the agent's "
                                  << "user can change its definition file " << quotedPath(loggableText(path))
                                  << " now.";
        return;
    }
    log(SeverityLevels::Error) << "Plugin " << Json::dump(name)
                               << " does not run, since a user other than root or "
                               << "the agent's could change its definition file "
                               << quotedPath(loggableText(path)) << ": " << loggableText(refusal) << ".";
}

void PluginManager::removeStale(const std::set<std::string>& found) {
    std::lock_guard lock(pluginsMutex_);
    // The iterator advances by hand because erase() invalidates it and returns the next one. The
    // name is logged before the erase, which destroys the key.
    for (auto it = plugins_.begin(); it != plugins_.end();) {
        if (found.count(it->first) != 0) {
            ++it;
            continue;
        }
        log(SeverityLevels::Debug) << "Stopped supporting  plugin " << it->first;
        it = plugins_.erase(it);
        // Raised for each removed plugin, so the listener may be called several times in one pass.
        setChanged(true);
    }
}

}  // namespace Common::Plugin
