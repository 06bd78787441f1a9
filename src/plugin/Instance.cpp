/*
 * Runs an external plugin program and turns its standard output into schema-checked JSON messages,
 * while keeping a state and reason that other threads can read. A collection goes through run,
 * which waits for its turn, then runInTurn, which checks the program and starts the child process,
 * then parseOutput, which splits and validates the lines. Three mutexes divide the shared data:
 * one for turns, one for name, location, definition and refusal, one for state and reason. Where
 * they nest, the turn mutex is taken before the description mutex and that one before the status
 * mutex, and new code has to keep this order.
 */
#include "plugin/Instance.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"
#include "platform/FileTrust.hpp"
#include "platform/System.hpp"
#include "plugin/JsonSchemaValidator.hpp"

namespace Common::Plugin {

namespace fs = std::filesystem;
using Logging::log;
using Logging::SeverityLevels;

namespace {

constexpr const char* disableStderrVariable = "ZEM_PLUGIN_DISABLE_STDERR";
// Output above this size makes the run hand its freed memory back.
constexpr std::size_t largeOutputBytes = 1024 * 1024;
// An unparsable line is quoted in the log only up to this size.
constexpr std::size_t quotedLineLimit = 64 * 1024;

// Standard error as the log shows it, with a note when there was more.
std::string errorText(const Platform::ChildProcessResult& result, std::size_t limit) {
    // The text was kept whole, so no note is added; limit matters only when the child reported
    // more than it kept.
    if (!result.errorOutputExceeded) {
        return result.errorOutput;
    }
    return Json::utf8Prefix(result.errorOutput, limit) + "\n[truncated after " + std::to_string(limit) +
           " bytes]";
}

// The heartbeat shows a reason of at most this size.
constexpr std::size_t maxReasonBytes = 1024;

// The size bound covers the whole text, prefix included, so a long reason loses its end and never
// the words that say what was refused.
std::string refusalText(const char* what, const std::string& reason) {
    return Json::utf8Prefix(std::string("refused: ") + what + " could be changed by another user: " + reason,
                            maxReasonBytes);
}

// Whole units only, rounded down: 1500 microseconds gives "1 milliseconds", while 999 microseconds
// count as 0 milliseconds and are shown as "999 microseconds".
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
        // Also covers a value outside the named states, so the result is never null.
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
    // Only the presence of the variable counts: set to "0", "false" or nothing at all, it still
    // turns capture off. It is read once here, so a later change of the environment has no effect
    // on this instance.
    if (const char* value = std::getenv(disableStderrVariable)) {
        log(SeverityLevels::Debug) << "Environment variable '" << disableStderrVariable << "' value: " << value;
        log(SeverityLevels::Debug) << "Plugin read of stderr output is disabled by environment variable";
        stderrCapture_ = false;
        return;
    }
    // Read through a pipe and kept up to a bound, so capture cannot fail.
    stderrCapture_ = true;
    log(SeverityLevels::Debug) << "Plugin stderr output capture state for plugin '" << name_
                               << "': " << (stderrCapture_ ? "true" : "false");
}

// State and reason are copied under one lock, so a caller cannot get the state of one run with the
// reason of another.
std::pair<State, std::string> Instance::status() const {
    std::lock_guard lock(statusMutex_);
    return {state_.load(), reason_};
}

// May be called with descriptionMutex_ held, as setDefinitionRefusal does, so it must not take
// that mutex itself.
void Instance::setState(State state, std::string reason) {
    std::lock_guard lock(statusMutex_);
    state_.store(state);
    reason_ = std::move(reason);
}

// Returns true only when the reason differs from the stored one, which lets a caller act once per
// change. An empty reason lifts the refusal. Runs are not stopped from here; runInTurn looks at
// the stored reason when the next one begins.
bool Instance::setDefinitionRefusal(const std::string& reason) {
    // The refusal and the state it gives change together.
    std::lock_guard lock(descriptionMutex_);
    // The same reason again leaves the state alone, so a repeated check does not overwrite what a
    // run has set since.
    if (definitionRefusal_ == reason) {
        return false;
    }
    definitionRefusal_ = reason;
    if (!reason.empty()) {
        setState(State::ERROR, refusalText("its definition file", reason));
    } else {
        // Not run since it was refused.
        setState(State::DEFINED);
    }
    return true;
}

std::string Instance::definitionRefusal() const {
    std::lock_guard lock(descriptionMutex_);
    return definitionRefusal_;
}

std::string Instance::name() const {
    std::lock_guard lock(descriptionMutex_);
    return name_;
}

std::string Instance::location() const {
    std::lock_guard lock(descriptionMutex_);
    return pluginLocation_;
}

// Returns a copy, since setDescription may replace the stored document as soon as the lock is
// released.
nlohmann::json Instance::definition() const {
    std::lock_guard lock(descriptionMutex_);
    return definition_;
}

// Name and location are replaced only by string members of the new definition; when one is absent
// or has another type, the old value stays. A run already under way keeps the values it copied at
// its start.
void Instance::setDescription(const nlohmann::json& definition) {
    std::lock_guard lock(descriptionMutex_);
    definition_ = definition;
    // A document that is not an object is stored all the same, but has no members to take a name
    // or location from.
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
    // The same child object serves every call of collect, so it is rearmed before each run rather
    // than after a cancelled one.
    ownChild_.rearm();
    lastRun_ = run(ownChild_);
    return lastRun_.collected;
}

void Instance::cancel() {
    // The kill request has to come before the wake-up: a waiting run checks killRequested when it
    // wakes, and would go back to sleep if the request were not there yet.
    ownChild_.kill();
    wakeWaitingRuns();
}

void Instance::wakeWaitingRuns() {
    // Taken so that a run between its check and its wait cannot miss the wake-up.
    { std::lock_guard lock(turnMutex_); }
    // Waiting runs may each have a different child, and only the run itself can tell whether its
    // own was cancelled, so all of them are woken.
    turnEnded_.notify_all();
}

std::size_t Instance::waitingRuns() const {
    std::lock_guard lock(turnMutex_);
    return waiting_;
}

// Lets one run at a time into runInTurn, whichever child the caller brings. A caller blocks here
// until the run in progress ends or its own child is asked to stop.
RunResult Instance::run(Platform::ChildProcess& child) {
    bool cancelled = false;
    {
        std::unique_lock lock(turnMutex_);
        if (busy_ && !child.killRequested()) {
            log(SeverityLevels::Debug) << "Plugin " << name() << " waits for its run in progress to end.";
        }
        ++waiting_;
        turnEnded_.wait(lock, [&] { return !busy_ || child.killRequested(); });
        --waiting_;
        // Cancellation wins even when the turn is free by now. Such a run must leave busy_ alone,
        // because the flag may belong to another run that is still going.
        cancelled = child.killRequested();
        if (!cancelled) {
            busy_ = true;
        }
    }
    if (cancelled) {
        // Never started, so the state the heartbeat shows stays the last run's.
        log(SeverityLevels::Error) << "Plugin " << name() << " (definition file: " << location()
                                   << ") execution failed. Error: The plugin run was cancelled.";
        return {};
    }
    // Gives the turn back on every way out of runInTurn, exceptions included; otherwise busy_
    // would stay set and later runs would wait until cancelled. The lock is released before the
    // notification, so woken runs do not block on it at once.
    struct TurnEnd {
        Instance& instance;
        ~TurnEnd() {
            {
                std::lock_guard lock(instance.turnMutex_);
                instance.busy_ = false;
            }
            instance.turnEnded_.notify_all();
        }
    } turnEnd{*this};
    return runInTurn(child);
}

// Call only while holding the turn: programRefusal_ and outputValidator_ have no lock of their own
// and rely on busy_ to keep a second run out.
RunResult Instance::runInTurn(Platform::ChildProcess& child) {
    RunResult run;
    std::string name;
    std::string location;
    std::string definitionRefusal;
    {
        // One lock for all three copies keeps them from the same moment, and the mutex is not held
        // while the plugin executes, so the getters stay quick during a long run.
        std::lock_guard lock(descriptionMutex_);
        name = name_;
        location = pluginLocation_;
        definitionRefusal = definitionRefusal_;
    }
    if (!definitionRefusal.empty()) {
        // The manager logged the refusal when it began. The state again, in
        // case a run that was under way when it came set another.
        log(SeverityLevels::Debug) << "Plugin " << name << " is not run: its definition file is refused.";
        setState(State::ERROR, refusalText("its definition file", definitionRefusal));
        return run;
    }

    std::error_code statusError;
    // Links are followed, so a link to a missing target counts as not found. Other status errors,
    // such as a folder that may not be searched, end the run here too.
    const auto status = fs::status(location, statusError);
    if (statusError || status.type() == fs::file_type::not_found) {
        log(SeverityLevels::Error) << "Data collection has failed for plugin with name " << name
                                   << " and definition file " << location << ". Error: not found.";
        setState(State::ERROR);
        return run;
    }
    // Checked at every run: the program or a folder above it may change in between.
    const Platform::WriteAccess access = Platform::checkOnlyTrustedCanWrite(location);
    if (!access.onlyTrusted) {
        // A refusal is logged as an error only when its reason changes. Reasons A, A, B on
        // successive runs give an error, a debug line and an error, so a lasting refusal does not
        // fill the log.
        if (access.reason != programRefusal_) {
            log(SeverityLevels::Error)
                << "Plugin " << name << " is not run, since a user other than root or the "
                << "agent's could change its program " << loggableText(location) << ": "
                << loggableText(access.reason) << ".";
            programRefusal_ = access.reason;
        } else {
            log(SeverityLevels::Debug) << "Plugin " << name << " is not run: its program is still refused.";
        }
        setState(State::ERROR, refusalText("its program", access.reason));
        return run;
    }
    // Non-empty here means that the last check refused the program, so its return is logged once
    // and the next refusal counts as new.
    if (!programRefusal_.empty()) {
        log(SeverityLevels::Info) << "Plugin " << name
                                  << " runs again: only root or the agent's user can change "
                                  << "its program " << loggableText(location) << " now.";
        programRefusal_.clear();
    }
    log(SeverityLevels::Debug) << "Data collection has started for plugin " << name
                               << " (definition file: " << location << ").";
    setState(State::RUNNING);
    bool failed = false;

    // Declared outside the try block so that the memory release below still sees the size when the
    // run ends in an exception.
    std::size_t outputBytes = 0;
    try {
        log(SeverityLevels::Debug) << "plugin execution string: " << location;
        const auto started = std::chrono::steady_clock::now();

        const Platform::ChildProcessResult result = child.run(
            location, stderrCapture_ ? Platform::StandardError::Capture : Platform::StandardError::Discard);
        outputBytes = result.output.size();
        // Only logged at this point. What did arrive is still parsed, which logs and counts its
        // bad lines, and the check after parsing then fails the run.
        if (result.readError != 0) {
            log(SeverityLevels::Error) << "Unable to get output of plugin " << name
                                       << " execution (definition file: " << location << ").";
        }
        if (Logging::getLog().level() <= SeverityLevels::Debug) {
            log(SeverityLevels::Debug) << "plugin execution complete for: " << name << ": "
                                       << elapsedText(std::chrono::steady_clock::now() - started);
        }
        // Cancelled or oversized output may be cut in the middle of a line, so both cases leave
        // through the catch block before anything is parsed.
        if (result.killed) {
            throw std::runtime_error("The plugin run was cancelled");
        }
        if (result.outputExceeded) {
            throw std::runtime_error("Plugin output exceeded " + std::to_string(child.outputLimit()) +
                                     " bytes");
        }

        if (!result.output.empty()) {
            // The level is checked first because the arguments of a log line are evaluated even
            // when it is not shown, and converting the whole output costs time and memory.
            if (Logging::getLog().level() <= SeverityLevels::Debug) {
                log(SeverityLevels::Debug) << "stdout result for " << name << " plugin execution is:\n"
                                           << loggableText(result.output, true);
            }
            parseOutput(result.output, name, run);
        } else {
            failed = true;
            log(SeverityLevels::Error) << "Empty output from plugin " << name << " execution (definition file: "
                                       << location << ").";
        }
        // Also true after empty output, which therefore logs two errors. A few bad lines do not
        // fail a run: of three lines with one invalid, two messages are delivered and
        // invalidMessageCount is 1.
        if (run.messages.empty()) {
            failed = true;
            log(SeverityLevels::Error) << "Plugin " << name << " execution produced no valid messages "
                                       << "(definition file: " << location << ").";
        }
        // Valid messages are dropped as well when the read broke off or the program did not
        // succeed, so a failed run hands out none. The count of invalid lines is kept.
        if (result.readError != 0 || !result.succeeded()) {
            failed = true;
            run.messages.clear();
            if (!result.succeeded()) {
                log(SeverityLevels::Error) << "Plugin " << name << " execution failed with " << result.statusText()
                                           << " (definition file: " << location << ").";
            }
        }
        if (!failed) {
            log(SeverityLevels::Debug) << "plugin " << name << " (definition file: " << location
                                       << ") is successfully running.";
        }
        // Text on standard error is a warning and does not fail the run by itself. A cancelled or
        // oversized run does not get here, so its error text is not logged.
        if (!result.errorOutput.empty()) {
            log(SeverityLevels::Warning) << "Error output from plugin " << name
                                         << " execution (definition file: " << location << "):\n"
                                         << loggableText(errorText(result, child.errorLimit()), true);
        }
    } catch (const std::exception& error) {
        log(SeverityLevels::Error) << "Plugin " << name << " (definition file: " << location
                                   << ") execution failed. Error: " << error.what() << ".";
        failed = true;
        // An exception can come in the middle of parsing, when some messages are already stored;
        // they are discarded so that a failed run has none.
        run.messages.clear();
    }
    // RUNNING is also the state after a successful run; it does not mean that a child process
    // exists right now.
    setState(failed ? State::ERROR : State::RUNNING);

    // Each collection runs on a thread of its own, and the allocator keeps
    // what such a thread freed: megabytes of output per run would pile up.
    if (outputBytes > largeOutputBytes) {
        Platform::releaseFreeMemory();
    }
    run.collected = !failed && !run.messages.empty();
    return run;
}

// Treats each line as a separate JSON document and adds to result, which the caller passes in
// fresh. A line that fails to parse or validate is logged, counted and skipped, and the lines
// after it are still read.
void Instance::parseOutput(const std::string& output, const std::string& name, RunResult& result) {
    std::size_t start = 0;
    // The comparison includes the size, and the step past the end stops the loop. For "a\nb" (size
    // 3) start goes 0, 2, 4. For "a\n" (size 2) it goes 0, 2, 3, and the empty piece at 2 is
    // skipped.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        // A view into output without a copy; a string is made of it only when a bad line has to be
        // quoted.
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
            ++result.invalidMessageCount;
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
            // A schema that cannot be loaded leaves valid false, so the line is rejected with the
            // load error as its reason rather than passed on unchecked.
            errorText = error.what();
        }
        if (!valid) {
            log(SeverityLevels::Error) << "JSON output from plugin " << name << " is not valid.\nError(s): "
                                       << errorText;
            ++result.invalidMessageCount;
            continue;
        }
        result.messages.push_back(std::move(document));
    }
}

}  // namespace Common::Plugin
