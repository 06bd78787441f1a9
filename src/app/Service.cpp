/*
 * Installs the collector as a systemd service and runs it as one. Installation checks the
 * executable path, writes it into the unit template, creates the unit file and, where a service
 * manager is at hand, makes the account, reloads and enables the unit. The service run puts
 * StopControl in place first, then builds its own arguments, reports readiness and enters the
 * collector. A stop signal takes two paths: the termination cell, which reaches the driver, and a
 * pipe to a helper thread that logs, tells systemd and releases the final wait.
 */
#include "app/Service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/exception/diagnostic_information.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/CommandLine.hpp"
#include "app/ServiceUnitText.hpp"
#include "driver/CollectorOptions.hpp"
#include "logging/LogStream.hpp"
#include "platform/ServiceControl.hpp"
#include "platform/System.hpp"

namespace Common::Service {

using Logging::SeverityLevels;

namespace {

const std::string unitFileName = std::string(serviceName) + ".service";

void installFailure(const std::string& reason) {
    Logging::log(SeverityLevels::Error) << "Unable to install \"" << serviceName << "\": " << reason;
}

// Runs "systemctl ARGS..."; false (logged) when it did not succeed.
bool systemctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string commandText = "systemctl";
    for (const auto& argument : arguments) {
        commandText += " " + argument;
    }
    int error = 0;
    const int status = Platform::runAndWait(argv, error);
    if (status == 0) {
        return true;
    }
    // Three outcomes are told apart: a positive status is the exit status, a negative one with an
    // error code is a system error, and one without is a death by signal.
    Logging::log(SeverityLevels::Error) << "\"" << commandText << "\" failed: "
                                        << (status > 0   ? "exit status " + std::to_string(status)
                                            : error != 0 ? Platform::systemErrorText(error)
                                                         : std::string("killed by a signal"));
    return false;
}

// The stop control: SIGTERM and SIGINT reach the driver through the
// termination cell at once (the cell keeps a request made before the driver
// registered); the rest of the handling (state report, log, waking the
// service) runs on a thread of its own, since a signal handler may do neither.
std::atomic<int> stopPipeWriteEnd{-1};
// A signal handler may touch only lock-free atomics; with a lock inside, it could deadlock against
// the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

// The termination request comes first, so the driver is told even if the write fails. The byte is
// the signal number, 15 for SIGTERM or 2 for SIGINT, and so never the 0 that ends the thread.
// errno is restored because the interrupted code may be about to read its own.
void onStopSignal(int signalNumber) {
    const int savedErrno = errno;
    requestTermination(signalNumber);
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(stopPipeWriteEnd.load(), &byte, 1);
    errno = savedErrno;
}

enum class DriverState { NotStarted, Registered, Returned };

// Moves stop handling out of the signal handler: the handler writes a byte to the pipe, serve()
// reads it on the helper thread, and onStop() sets the flag that waitForStop() sleeps on. mutex_
// guards the flag and the driver state. The handlers share one global descriptor, so only one
// instance may exist at a time.
class StopControl {
public:
    StopControl() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) {
            throw std::runtime_error("Unable to create the stop channel: " +
                                     Platform::systemErrorText(errno));
        }
        // The descriptor and the reader come before sigaction(), so the first signal delivered
        // finds both ready.
        stopPipeWriteEnd.store(pipe_[1]);
        thread_ = std::thread([this] { serve(); });
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Interrupted reads of the start-up (settings files) carry on instead of failing.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    // The handlers stay: a signal from now on until the process ends must not kill it
    // (systemd would count that as a failure). The pipe stays open for the same reason:
    // a handler that already read its descriptor may still write to it.
    ~StopControl() {
        // Withdrawn before the quit byte, so later signals write to -1, which merely fails. Stop
        // bytes already in the pipe are read before the quit byte.
        stopPipeWriteEnd.store(-1);
        const char quit = 0;
        while (::write(pipe_[1], &quit, 1) < 0 && errno == EINTR) {
        }
        // Joined here because the members, mutex_ among them, are destroyed after this body, and
        // destroying a joinable thread ends the process.
        thread_.join();
    }

    StopControl(const StopControl&) = delete;
    StopControl& operator=(const StopControl&) = delete;

    void setDriverState(DriverState state) {
        std::lock_guard<std::mutex> lock(mutex_);
        driverState_ = state;
    }

    void waitForStop() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate lets a stop that came earlier end the wait at once, and it absorbs
        // spurious wake-ups.
        stopped_.wait(lock, [this] { return stopRequested_; });
    }

private:
    void serve() {
        for (;;) {
            char byte = 0;
            const ssize_t count = ::read(pipe_[0], &byte, 1);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // End of file, a read error other than EINTR, or the quit byte ends the thread.
            if (count <= 0 || byte == 0) {
                return;
            }
            onStop();
        }
    }

    void onStop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (driverState_ == DriverState::NotStarted) {
            Logging::log(SeverityLevels::Warning)
                << "Service stop requested before driver tools were registered.";
        }
        if (!stopRequested_) {
            Platform::notifyServiceManager("STOPPING=1\nSTATUS=Stopping");
        }
        stopRequested_ = true;
        stopped_.notify_all();
    }

    int pipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopRequested_ = false;
    DriverState driverState_ = DriverState::NotStarted;
};

// The driver's arguments: whatever the service manager's command line held,
// the service reads the default configuration directory.
std::vector<std::string> serviceArguments() {
    const auto folder = Platform::programDataFolder();
    if (!folder) {
        throw std::runtime_error(std::string(Platform::platformName()) +
                                 " ProgramData location could not be determined");
    }
    return {serviceName, "--runAsService", "-c", *folder + "/orbel/collector"};
}

// The service runs as an account of its own, which the package makes; an
// installation from source makes it here.
bool ensureServiceAccount() {
    if (Platform::accountExists(serviceAccount)) {
        return true;
    }
    // Used only when the data folder is unknown; --no-create-home means useradd records the path
    // without making the directory.
    std::string home = "/var/lib/orbel/collector";
    if (const auto folder = Platform::programDataFolder()) {
        home = *folder + "/orbel/collector";
    }
    int error = 0;
    const int status = Platform::runAndWait({"useradd", "--system", "--user-group", "--home-dir", home,
                                             "--no-create-home", "--shell", "/usr/sbin/nologin", "--comment",
                                             "Orbel Collector", serviceAccount},
                                            error);
    if (status != 0) {
        installFailure(std::string("the system account \"") + serviceAccount + "\" could not be created: useradd " +
                       (status > 0   ? "exit status " + std::to_string(status)
                        : error != 0 ? Platform::systemErrorText(error)
                                     : std::string("killed by a signal")));
        return false;
    }
    Logging::log(SeverityLevels::Info) << "Created the system account \"" << serviceAccount
                                       << "\" that the service runs as.";
    return true;
}

}  // namespace

std::string unitFileText(const std::string& executablePath) {
    if (executablePath.empty() || executablePath.front() != '/') {
        throw std::invalid_argument("the path is not absolute");
    }
    // systemd expands specifiers (%) even inside quotes, and refuses an executable whose
    // name holds quotes or backslashes; '$' is refused too, as systemd versions differ on it.
    std::string quoted = "\"";
    for (const char c : executablePath) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be -61 and be
        // taken for a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            throw std::invalid_argument("the path holds a control character");
        }
        if (c == '"' || c == '\'' || c == '\\' || c == '$') {
            throw std::invalid_argument(std::string("the path holds the character ") + c);
        }
        if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += "\"";
    // Measured with the quotes, the doubled % and the argument: /opt/a%b grows from 8 to 9
    // characters, 11 with quotes and 26 with the 15 of the argument. Only the quoted path is
    // written into the text.
    const std::string commandLine = quoted + " --runAsService";
    if (commandLine.size() > maxCommandLineLength) {
        throw std::invalid_argument("the command line would be longer than " +
                                    std::to_string(maxCommandLineLength) + " characters");
    }
    std::string text = unitTemplate;
    // The search includes the quotes around the placeholder, since the replacement brings its own.
    const std::string placeholder = std::string("\"") + unitExecutablePlaceholder + "\"";
    const auto at = text.find(placeholder);
    if (at == std::string::npos) {
        throw std::logic_error("the unit template has no executable placeholder");
    }
    text.replace(at, placeholder.size(), quoted);
    return text;
}

void installService(const std::string& executablePath, const std::string& unitFolder,
                    bool loadIntoServiceManager) {
    std::string text;
    try {
        text = unitFileText(executablePath);
    } catch (const std::invalid_argument& error) {
        installFailure("the executable path \"" + executablePath +
                       "\" cannot be used in a unit file: " + error.what());
        return;
    }
    const std::string path = unitFolder + "/" + unitFileName;
    int error = 0;
    if (!Platform::createFileOnce(path, text, 0644, error)) {
        Logging::log(SeverityLevels::Error)
            << "CreateService failed: " << Platform::systemErrorText(error) << " (" << path << ")";
        return;
    }
    Logging::log(SeverityLevels::Info) << "Service \"" << serviceName << "\" installed successfully.";
    if (!loadIntoServiceManager) {
        Logging::log(SeverityLevels::Info)
            << "The unit " << path
            << " was not handed to a service manager (none runs, or the unit folder is "
            << "not the system's); the service runs as the system account \"" << serviceAccount
            << "\" (make it with \"useradd --system --user-group --no-create-home " << serviceAccount
            << "\" if missing), then load and start it with \"systemctl daemon-reload\" and \"systemctl enable "
            << "--now " << serviceName << "\".";
        return;
    }
    // Order matters: the unit runs as the account, and systemd must reload before it can enable a
    // new unit. The first step that fails logs its reason and stops the chain; the unit file stays
    // where it is.
    if (ensureServiceAccount() && systemctl({"daemon-reload"}) && systemctl({"enable", unitFileName})) {
        Logging::log(SeverityLevels::Info)
            << "Service \"" << serviceName << "\" enabled; start it with \"systemctl start " << serviceName
            << "\".";
    }
}

void installService() {
    int error = 0;
    const auto executable = Platform::executablePath(error);
    if (!executable) {
        installFailure(Platform::systemErrorText(error));
        return;
    }
    // Handed over only if the folder is the system's own and a service manager runs; otherwise the
    // unit is written and the log says what to do by hand.
    installService(*executable, Platform::serviceDefinitionFolder(),
                   Platform::isSystemServiceDefinitionFolder() && Platform::serviceManagerRunning());
}

// Returns 0 on each path, failures included; what went wrong is found in the log.
int runService() {
    std::optional<StopControl> control;
    try {
        // Built before anything else, so a stop during start-up is caught. The optional lets
        // construction fail inside the try block while the object outlives it.
        control.emplace();
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Fatal) << error.what();
        return 0;
    }
    StopControl& stopControl = *control;
    // Asks systemd for 3 seconds (3000000 microseconds) from now to finish starting; newlines
    // separate the assignments.
    Platform::notifyServiceManager("STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
    try {
        const std::vector<std::string> arguments = serviceArguments();
        std::vector<const char*> argv;
        for (const auto& argument : arguments) {
            // These pointers refer into `arguments`, which must stay unchanged while argv is in
            // use.
            argv.push_back(argument.c_str());
        }
        const OptionDescriptions descriptions = makeOptionDescriptions();
        const auto values = parseCommandLine(static_cast<int>(argv.size()), argv.data(), descriptions);
        // Sent before runCollector, which does not return until the collector ends.
        Platform::notifyServiceManager("READY=1\nSTATUS=Running");
        CollectorSettings settings;
        // Called once the driver exists; from then on a stop reaches it through the termination cell.
        settings.prepareDriver = [&stopControl](DriverTools&) {
            stopControl.setDriverState(DriverState::Registered);
        };
        runCollector(CollectorOptions{values, descriptions.all, descriptions.visible}, settings);
        stopControl.setDriverState(DriverState::Returned);
    } catch (...) {
        Logging::log(SeverityLevels::Fatal)
            << "Unhandled exception occurred. Data: " << boost::current_exception_diagnostic_information();
        Platform::notifyServiceManager("STATUS=Stopped after an unhandled exception");
        return 0;
    }
    Logging::log(SeverityLevels::Info) << "Orbel Collector shutting down.";
    Platform::notifyServiceManager("STATUS=Collector stopped; waiting for the stop request");
    // Returns at once when a stop has already been handled; if the collector ended by itself, the
    // process stays until it is asked to stop.
    stopControl.waitForStop();
    return 0;
}

}  // namespace Common::Service
