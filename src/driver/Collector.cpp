/*
 * Runs the collector from its parsed options to an orderly stop. runCollector() prepares the local
 * settings and hands them to a CollectorRun, which wires Kafka, ZooKeeper, the scheduler and the
 * plugin monitor together and supervises them from one loop. A pass checks the parts in turn,
 * tries to repair what has failed, sends a heartbeat when one is due and then sleeps on a shared
 * wake event that callbacks and signals notify. Termination travels through process-wide atomics
 * to the driver's shutdown flag, which the loop checks. A ZooKeeper reconnect gets a thread of its
 * own, so it does not hold up the loop.
 */
#include <algorithm>
#include <csignal>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "config/ConfigurationDirectory.hpp"
#include "config/PropertyFiles.hpp"
#include "driver/CollectorOptions.hpp"
#include "driver/DriverTools.hpp"
#include "driver/PluginCatalogAdapter.hpp"
#include "driver/Supervision.hpp"
#include "driver/Version.hpp"
#include "heartbeat/HeartBeat.hpp"
#include "kafka/KafkaClient.hpp"
#include "logging/HourlyThrottle.hpp"
#include "logging/LogStream.hpp"
#include "metrics/MetricScheduler.hpp"
#include "platform/Threads.hpp"
#include "platform/WakeEvent.hpp"
#include "plugin/PluginManager.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace Common {

using Logging::SeverityLevels;
using Clock = std::chrono::steady_clock;

std::string usageText(const boost::program_options::options_description& visible) {
    std::ostringstream text;
    text << "\nProgram Usage:\n" << visible << "\n";
    return text.str();
}

namespace {

// The termination request cell and the driver it reaches; both are lock-free,
// so a signal handler may use them.
std::atomic<int> terminationRequest{0};
// A signal handler gets no pointer to the run, so it reaches the run through these cells. The flag
// belongs to the run's driver, so its pointer is set at the start of run() and cleared in
// shutDown(). The wake event is never destroyed, so its pointer can stay.
std::atomic<std::atomic<bool>*> registeredShutdownFlag{nullptr};
std::atomic<Platform::WakeEvent*> registeredWake{nullptr};
// An atomic that used a lock could deadlock in a handler that interrupted the thread holding it,
// so the build stops on such a platform.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::atomic<bool>*>::is_always_lock_free &&
              std::atomic<Platform::WakeEvent*>::is_always_lock_free);

// What wakes the supervision loop. Never destroyed: a signal handler, or a
// library thread of a client being torn down, may still notify it.
Platform::WakeEvent& supervisionWake() {
    static Platform::WakeEvent* const wake = new Platform::WakeEvent();
    return *wake;
}

void onTerminationSignal(int signalNumber) { requestTermination(signalNumber); }

int startupFailure(const std::string& text) {
    Logging::log(SeverityLevels::Fatal) << text;
    std::cout << text << "\n";
    return -1;
}

// "00:05:00"
std::string clockText(std::int64_t microseconds) {
    // The fraction of a second is dropped. 3,661,000,000 microseconds are 3661 s: 3661 / 3600 = 1,
    // 3661 / 60 % 60 = 1 and 3661 % 60 = 1, which gives "01:01:01". Hours do not wrap at a day:
    // 90,000 s read "25:00:00".
    const std::int64_t seconds = microseconds / 1000000;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return buffer;
}

// Consumes a pending termination request: logs it and sets the shutdown flag.
void checkTermination() {
    // exchange takes the number and clears the cell in one step, so a request is logged once and a
    // later one waits for the next call. The cell is cleared even when no flag is registered, so
    // calls belong after the registration in run().
    const int signalNumber = terminationRequest.exchange(0);
    std::atomic<bool>* flag = registeredShutdownFlag.load();
    if (signalNumber != 0 && flag != nullptr) {
        Logging::log(SeverityLevels::Info) << "Termination has been requested with signal " << signalNumber;
        flag->exchange(true);
    }
}

// The constructor wires the parts; run() starts, supervises and stops them. Members are destroyed
// in reverse order of declaration, so the scheduler goes before driver_, whose shutdown flag it
// was given. Copying is ruled out because other parts hold the address of that flag.
class CollectorRun {
public:
    CollectorRun(const LocalSettings& local, const CollectorSettings& settings)
        : settings_(settings),
          kafka_(std::make_shared<Kafka::KafkaClient>(local.kafkaSettings, settings.kafka)),
          driver_(kafka_),
          configurationDirectory_(configurationDirectory()),
          pluginCatalog_(configurationDirectory_),
          wake_(supervisionWake()) {
        registeredWake.store(&wake_);
        // The listeners capture the wake event and not this, so a late call from a library thread
        // does not touch a destroyed run.
        kafka_->setConnectionListener([&wake = wake_] { wake.notify(); });
        driver_.setZooKeeper(std::make_unique<ZooKeeper::Client>(local.zooKeeperConnectionString, local.guid,
                                                                 local.znodePath, &driver_.shutdownFlag(),
                                                                 settings.zooKeeper));
        // The callback shares ownership of the activity time, so it stays valid for late calls
        // too. The time is stored before the notify, so the pass it wakes sees the new value.
        driver_.zooKeeper()->setActivityListener([&wake = wake_, activity = zkActivityAt_] {
            activity->store(Clock::now().time_since_epoch().count());
            wake.notify();
        });
        driver_.setZooKeeperRetryWait(settings.zooKeeperRetryWait);
        scheduler_ = makeScheduler();
        pluginManager_ = makePluginManager();
        pluginCatalog_.setManager(pluginManager_.get());
        driver_.setPluginCatalog(&pluginCatalog_);
        kafka_->setGuid(local.guid);
        heartbeat_.detectSystem();
        heartbeat_.setVersion(programVersion);
        if (settings_.prepareDriver) {
            settings_.prepareDriver(driver_);
        }
    }

    // A run left by an exception still has to end its reconnect thread; the
    // flag makes the connect in it give up.
    ~CollectorRun() {
        // After a normal run shutDown() has already joined the thread. Otherwise the join is
        // needed because destroying a joinable std::thread calls std::terminate.
        if (zkReconnectThread_.joinable()) {
            driver_.shutdownFlag().store(true);
            zkReconnectThread_.join();
        }
    }
    CollectorRun(const CollectorRun&) = delete;
    CollectorRun& operator=(const CollectorRun&) = delete;

    int run(std::uint32_t runForSeconds) {
        registeredShutdownFlag.store(&driver_.shutdownFlag());
        // A request that came before the flag was registered waits in the cell; start-up only
        // watches the flag, so pass it on now.
        if (terminationRequest.load() != 0) {
            driver_.shutdownFlag().store(true);
        }
        startUp();
        driver_.setSupervising(true);
        // The run time counts from here, so a slow first configuration does not shorten it.
        const auto started = Clock::now();
        loop(started, runForSeconds);
        shutDown();
        registeredShutdownFlag.store(nullptr);
        return 0;
    }

private:
    std::unique_ptr<Metrics::MetricScheduler> makeScheduler() {
        Metrics::SchedulerSettings scheduling = settings_.scheduler;
        scheduling.onRunEnded = [&wake = wake_] { wake.notify(); };
        return std::make_unique<Metrics::MetricScheduler>(kafka_, &driver_.shutdownFlag(), std::move(scheduling));
    }

    std::unique_ptr<Plugin::PluginManager> makePluginManager() {
        auto manager =
            std::make_unique<Plugin::PluginManager>(configurationDirectory_, settings_.pluginPollPeriodMs);
        manager->setChangeListener([&wake = wake_] { wake.notify(); });
        return manager;
    }

    // A failure is logged and goes no further, so the collector carries on without the monitor.
    // supervisePlugins() tries again on a later pass if the manager is enabled but not running.
    void startPluginManager() {
        try {
            pluginManager_->start();
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error) << "Unable to start the plugin monitor: " << error.what();
        }
    }

    bool stopping() { return driver_.shutdownFlag().load(); }

    // Builds the groups of the last good configuration into the scheduler. A
    // group built from the same settings as a running one leaves that one in
    // place, with its counters, its grid and any collection in flight: a new
    // counter group publishes nothing at its first collection, so replacing it
    // would lose a period at every reconfiguration, even one that changed nothing.
    void scheduleGroups() {
        std::vector<std::shared_ptr<Metrics::MetricGroup>> running = scheduler_->groups();
        std::vector<std::shared_ptr<Metrics::MetricGroup>> next;
        for (auto& built : driver_.buildGroups(lastGoodGroups_)) {
            // The null test matters because a matched entry is moved out below and leaves an empty
            // pointer. With two equal groups built and one running, the first takes over the
            // running one and the second finds only null and is added as new.
            const auto same = std::find_if(running.begin(), running.end(), [&built](const auto& group) {
                return group && group->sameSetupAs(*built);
            });
            if (same != running.end()) {
                Logging::log(SeverityLevels::Debug) << "Kept group " << (*same)->name() << " at a rate of "
                                                    << clockText((*same)->interval()) << " in the metric scheduler.";
                next.push_back(std::move(*same));
                continue;
            }
            Logging::log(SeverityLevels::Debug)
                << "Added group " << built->name() << " to metric scheduler. Data being sent on topic "
                << built->topic() << " at a rate of " << clockText(built->interval());
            next.push_back(std::move(built));
        }
        scheduler_->replaceGroups(std::move(next));
        heartbeat_.setState(HeartbeatState::Normal);
    }

    void refreshHeartbeatSettings() {
        heartbeat_.setConfigurationName(driver_.zooKeeper()->getConfigurationName());
        // Whole seconds, rounded down: 300,000,000,000 ns give 300, and 1,500,000,000 ns give 1.
        heartbeat_.setHeartbeatIntervalSeconds(
            static_cast<std::uint64_t>(driver_.heartbeatIntervalNs() / 1000000000));
    }

    void startUp() {
        const ConfigurationResult result = driver_.reconfigure();
        checkTermination();
        // A failed first configuration does not end start-up: the text is kept for the heartbeats
        // and the loop takes over. While stopping it is not reported, because the stop itself may
        // have cut the update short.
        if (!result.success && !stopping()) {
            configurationError_ = "Initial collector configuration update failed: " + result.error;
            Logging::log(SeverityLevels::Error) << configurationError_;
        }
        lastGoodGroups_ = result.groups;
        scheduleGroups();
        refreshHeartbeatSettings();
        Logging::log(SeverityLevels::Debug) << "Starting the metric scheduler.";
        scheduler_->start();
        Logging::log(SeverityLevels::Debug) << "Starting the plugin monitor.";
        startPluginManager();
    }

    std::chrono::nanoseconds heartbeatInterval() const {
        return std::chrono::nanoseconds(driver_.heartbeatIntervalNs());
    }

    // Until a configuration sets the heartbeat interval it is 0, which must not repeat lines
    // and recoveries on every pass.
    std::chrono::nanoseconds spacing() const {
        return repeatSpacing(driver_.heartbeatIntervalNs(), settings_.unconfiguredRepeatSpacing);
    }

    void loop(Clock::time_point started, std::uint32_t runForSeconds) {
        for (;;) {
            const auto passStart = Clock::now();
            // 0 means no limit. With 60, the first pass that begins 60 s or more after started
            // ends the loop.
            if (runForSeconds != 0 && passStart - started >= std::chrono::seconds(runForSeconds)) {
                break;
            }
            checkTermination();
            if (stopping()) {
                break;
            }
            // The order matters. A finished reconnect is collected first, which makes room for a
            // new attempt in the same pass. The heartbeat goes last, so that a heartbeatDue_
            // raised by an earlier step is served in this pass and not after a sleep.
            collectReconnect();
            superviseScheduler();
            supervisePlugins();
            reconfigureIfChanged();
            superviseZooKeeper(passStart);
            superviseKafka(passStart);
            sendHeartbeatIfDue(passStart);
            sleepUntilNextPass(started, runForSeconds);
        }
    }

    // Until the earliest moment a pass has something to do by the clock; any
    // change the loop watches (a signal, ZooKeeper, Kafka, the plugins, the
    // scheduler's run or a reconnect ending) wakes it sooner.
    void sleepUntilNextPass(Clock::time_point started, std::uint32_t runForSeconds) {
        const auto now = Clock::now();
        Clock::time_point deadline = now + settings_.longestSleep;
        const auto earlier = [&deadline](std::optional<Clock::time_point> t) {
            if (t && *t < deadline) {
                deadline = *t;
            }
        };
        if (runForSeconds != 0) {
            earlier(started + std::chrono::seconds(runForSeconds));
        }
        // This holds here only when sendHeartbeatIfDue() returned early because of a stop; the
        // next pass then comes at once and ends the loop.
        if (heartbeatDue_ || !lastHeartbeatAt_) {
            earlier(now);
        } else if (heartbeatInterval() > std::chrono::nanoseconds::zero()) {
            // sendHeartbeatIfDue() asks for strictly more than the interval, so a pass at exactly
            // the interval would send nothing. The extra nanosecond puts the deadline past it.
            earlier(*lastHeartbeatAt_ + heartbeatInterval() + std::chrono::nanoseconds(1));
        }
        if (!driver_.zooKeeper()->isConnected()) {
            earlier(zkLostLine_.nextAllowed(spacing()));
        }
        // The library tells of a lost or regained session just before its own
        // state says so; passes follow for a while so that the change is seen.
        const Clock::time_point activity{Clock::duration(zkActivityAt_->load())};
        // After a callback this gives a pass about every 50 ms for 1 s, so up to some 20 passes.
        if (now - activity < zkFollowUpPeriod) {
            earlier(now + zkFollowUpSpacing);
        }
        earlier(kafkaRecovery_.nextCheck(spacing()));
        try {
            wake_.waitFor(deadline - now);
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error) << "The supervision loop cannot sleep: " << error.what();
            // Without this pause a wait that keeps failing would turn the loop into a busy one.
            std::this_thread::sleep_for(settings_.longestSleep);
        }
    }

    void collectReconnect() {
        // valid() doubles as the mark that a reconnect is under way: startReconnect() sets the
        // future and get() below empties it. Waiting for 0 s only polls, so a slow connect does
        // not hold up the pass.
        if (!zkReconnectTask_.valid() ||
            zkReconnectTask_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return;
        }
        // The outcome is set before the thread's last notify, so this join waits only for that
        // call to finish. It has to come before the next attempt, since assigning to a joinable
        // std::thread calls std::terminate.
        zkReconnectThread_.join();
        try {
            zkReconnectTask_.get();
            zkLastReconnectError_.clear();
        } catch (const std::exception& error) {
            ++zkReconnectFailures_;
            zkLastReconnectError_ = error.what();
            Logging::log(SeverityLevels::Error) << "ZooKeeper reconnect failed: " << zkLastReconnectError_;
        } catch (...) {
            ++zkReconnectFailures_;
            zkLastReconnectError_ = "unknown ZooKeeper reconnect error";
            Logging::log(SeverityLevels::Error) << "ZooKeeper reconnect failed: " << zkLastReconnectError_;
        }
        heartbeatDue_ = true;
    }

    void superviseScheduler() {
        if (!scheduler_->isHealthy() && !stopping()) {
            const std::string restarting = "The metric scheduler is not running. Attempting to restart.";
            // Read from the old scheduler before it is replaced, and kept for the heartbeats until
            // the new one has completed a task. An empty list gets a text of its own, so that the
            // heartbeat still reports the restart.
            driverErrors_ = scheduler_->errors();
            if (driverErrors_.empty()) {
                driverErrors_.push_back(restarting);
            }
            for (const auto& text : driverErrors_) {
                Logging::log(SeverityLevels::Error) << text;
            }
            Logging::log(SeverityLevels::Error) << restarting;
            auto replacement = makeScheduler();
            scheduler_ = std::move(replacement);
            scheduler_->start();
            ++schedulerRestartCount_;
            // The replacement has to be in scheduler_ by now, because scheduleGroups() takes the
            // running groups from there and hands the new list to it.
            scheduleGroups();
            heartbeatDue_ = true;
        } else if (!driverErrors_.empty() && scheduler_->completedTasks() > 0) {
            driverErrors_.clear();
        }
    }

    void supervisePlugins() {
        if (stopping() || !pluginManager_->isEnabled() || pluginManager_->isRunning()) {
            return;
        }
        Logging::log(SeverityLevels::Error) << "The plugin monitor is not running. Attempting to restart.";
        // Built before the old one goes, so the catalog never points at a destroyed manager.
        auto replacement = makePluginManager();
        pluginCatalog_.setManager(replacement.get());
        pluginManager_ = std::move(replacement);
        startPluginManager();
    }

    void reconfigureIfChanged() {
        ZooKeeper::Client& zooKeeper = *driver_.zooKeeper();
        // Without a session the change flags wait: a reconnection sets them again anyway.
        if (stopping() || !zooKeeper.isConnected() ||
            !(zooKeeper.hasConfigurationChanged() || zooKeeper.hasKafkaConnectionChanged() ||
              pluginManager_->hasChanged())) {
            return;
        }
        Logging::log(SeverityLevels::Info)
            << "The zookeeper or plugin configuration has changed. Reconfiguring collector.";
        const ConfigurationResult result = driver_.reconfigure();
        // lastGoodGroups_ and the schedule change only on success. The restart count goes up here
        // as well, so the figure in the heartbeat covers applied reconfigurations and not just
        // restarts after a failure.
        if (result.success) {
            lastGoodGroups_ = result.groups;
            scheduleGroups();
            ++schedulerRestartCount_;
            pluginManager_->setChanged(false);
            refreshHeartbeatSettings();
            configurationError_.clear();
        } else if (!stopping()) {
            // Reported in every heartbeat until a configuration is applied.
            configurationError_ =
                "Collector configuration update failed. Keeping the last good metric schedule. Error: " +
                result.error;
            Logging::log(SeverityLevels::Error) << configurationError_;
            refreshHeartbeatSettings();
        }
        heartbeatDue_ = true;
    }

    void superviseZooKeeper(Clock::time_point now) {
        ZooKeeper::Client& zooKeeper = *driver_.zooKeeper();
        if (stopping() || zooKeeper.isConnected()) {
            return;
        }
        if (zkLostLine_.allow(now, spacing())) {
            Logging::log(SeverityLevels::Error) << "Connection to zookeeper has been lost.";
        }
        // One attempt at a time: the future stays valid until collectReconnect() has taken the
        // result. A lost connection is not enough by itself; the client also has to ask for a
        // reconnect.
        if (zooKeeper.needsReconnect() && !zkReconnectTask_.valid()) {
            ++zkReconnectAttempts_;
            startReconnect(zooKeeper);
        }
    }

    // Runs connect() on its own thread, so heartbeats and the other checks go on during a slow
    // connect. The thread holds a reference to the client and has to be joined before the client
    // is destroyed. The packaged_task stores a thrown exception in the future; one that left the
    // thread function would end the process.
    void startReconnect(ZooKeeper::Client& zooKeeper) {
        std::packaged_task<void()> task([&zooKeeper] { zooKeeper.connect(); });
        std::future<void> result = task.get_future();
        try {
            // The loop is woken once the outcome is in, not before.
            zkReconnectThread_ = std::thread([task = std::move(task), &wake = wake_]() mutable {
                Platform::nameThisThread("zk-reconnect");
                task();
                wake.notify();
            });
        } catch (const std::system_error& error) {
            // No thread exists here and zkReconnectTask_ is still invalid, so a later pass may try
            // again.
            ++zkReconnectFailures_;
            zkLastReconnectError_ = error.what();
            Logging::log(SeverityLevels::Error) << "ZooKeeper reconnect failed: " << zkLastReconnectError_;
            return;
        }
        zkReconnectTask_ = std::move(result);
    }

    void superviseKafka(Clock::time_point now) {
        if (stopping()) {
            return;
        }
        if (kafkaRecovery_.due(now, kafka_->isKafkaConnected(), driver_.zooKeeper()->isConnected(), spacing())) {
            ++kafkaRecoveryAttempts_;
            // Success asks for a heartbeat at once; a failure only updates the count and the text,
            // which go out with the next heartbeat that is due.
            if (driver_.recoverKafka()) {
                kafkaRecovery_.recovered();
                kafkaLastRecoveryError_.clear();
                heartbeatDue_ = true;
            } else {
                ++kafkaRecoveryFailures_;
                kafkaLastRecoveryError_ = driver_.kafkaRecoveryError();
            }
        }
    }

    void sendHeartbeatIfDue(Clock::time_point now) {
        // An interval of 0, as before the first configuration, makes a heartbeat due on each pass.
        // With 300 s, the next one goes out on the first pass that starts more than 300 s after
        // the last, unless heartbeatDue_ asks for it sooner.
        if (stopping() || !(heartbeatDue_ || !lastHeartbeatAt_ || now - *lastHeartbeatAt_ > heartbeatInterval())) {
            return;
        }
        const Kafka::KafkaStatus kafkaStatus = kafka_->kafkaStatus();
        const Kafka::BufferStatus buffer = kafka_->bufferStatus();
        heartbeat_.setDataBuffer({buffer.records, buffer.bytes, buffer.files, buffer.dropped, buffer.quarantined});
        heartbeat_.setKafka({kafkaStatus.connected, kafkaStatus.brokerMessageCount, kafkaRecoveryAttempts_,
                             kafkaRecoveryFailures_, static_cast<std::uint64_t>(kafkaStatus.stateChangedAt),
                             kafkaLastRecoveryError_});
        heartbeat_.setZooKeeper({driver_.zooKeeper()->isConnected(), zkReconnectAttempts_, zkReconnectFailures_,
                                 zkLastReconnectError_});
        heartbeat_.setConfigurationName(driver_.zooKeeper()->getConfigurationName());
        heartbeat_.setScheduler(scheduler_->health(schedulerRestartCount_));
        std::vector<HeartbeatPlugin> plugins;
        for (auto& status : pluginManager_->pluginStatuses()) {
            plugins.push_back({std::move(status.name), std::move(status.state), std::move(status.reason)});
        }
        heartbeat_.setPlugins(std::move(plugins));
        const std::set<std::string> logged = Logging::getLog().takeMessages();
        std::vector<std::string> errors = driverErrors_;
        // The error was also logged when it arose. If that line is among the messages just taken,
        // adding it would list it twice; in later heartbeats it has to be added here.
        if (!configurationError_.empty() && logged.count(configurationError_) == 0) {
            errors.push_back(configurationError_);
        }
        heartbeat_.takeErrors(logged, errors);
        try {
            kafka_->publishDirect(driver_.heartbeatTopic(), heartbeat_);
            Logging::log(SeverityLevels::Debug) << "Sent Heartbeat";
        } catch (const std::exception& error) {
            // Until a configuration names a heartbeat topic this fails on every pass; one line
            // per reason and hour keeps the log readable.
            const std::string text = error.what();
            const int hour = Logging::currentUtcHour();
            if (text != lastHeartbeatFailure_ || hour != lastHeartbeatFailureHour_) {
                Logging::log(SeverityLevels::Error) << "Unable to send heartbeat to Kafka: " << text;
                lastHeartbeatFailure_ = text;
                lastHeartbeatFailureHour_ = hour;
            }
        }
        heartbeat_.clearErrors();
        // Set after a failed send as well, so the next try waits for the interval or for a new
        // heartbeatDue_. The value is the start of the pass, not the moment of sending.
        lastHeartbeatAt_ = now;
        heartbeatDue_ = false;
    }

    void shutDown() {
        // The flag goes first because it makes a connect in progress give up; otherwise the join
        // below could last as long as that connect.
        driver_.shutdownFlag().exchange(true);
        if (zkReconnectTask_.valid()) {
            zkReconnectThread_.join();
            try {
                zkReconnectTask_.get();
            } catch (const std::exception& error) {
                Logging::log(SeverityLevels::Error) << "ZooKeeper reconnect failed during shutdown: " << error.what();
            } catch (...) {
                Logging::log(SeverityLevels::Error)
                    << "ZooKeeper reconnect failed during shutdown: unknown ZooKeeper reconnect error";
            }
        }
        registeredShutdownFlag.store(nullptr);
        Logging::log(SeverityLevels::Debug) << "Stopping the Driver Tools.";
        // Users stop before what they use: the plugin monitor and the scheduler first, then the
        // ZooKeeper session, and last the Kafka client that the scheduler was built with.
        pluginManager_->stop();
        scheduler_->stop();
        driver_.zooKeeper()->close();
        kafka_->shutdown();
    }

    CollectorSettings settings_;
    std::shared_ptr<Kafka::KafkaClient> kafka_;
    DriverTools driver_;
    std::unique_ptr<Metrics::MetricScheduler> scheduler_;
    std::string configurationDirectory_;
    PluginCatalogAdapter pluginCatalog_;
    std::unique_ptr<Plugin::PluginManager> pluginManager_;
    System::HeartBeat heartbeat_;
    Platform::WakeEvent& wake_;
    // When the ZooKeeper library last called back; shared with its thread.
    std::shared_ptr<std::atomic<Clock::rep>> zkActivityAt_ = std::make_shared<std::atomic<Clock::rep>>(0);
    static constexpr std::chrono::seconds zkFollowUpPeriod{1};
    static constexpr std::chrono::milliseconds zkFollowUpSpacing{50};

    std::vector<GroupConfiguration> lastGoodGroups_;
    std::vector<std::string> driverErrors_;
    std::string configurationError_;
    std::uint64_t schedulerRestartCount_ = 0;
    bool heartbeatDue_ = false;
    std::optional<Clock::time_point> lastHeartbeatAt_;
    KafkaRecoveryTimer kafkaRecovery_{settings_.kafkaRecoveryThreshold};
    std::uint64_t kafkaRecoveryAttempts_ = 0;
    std::uint64_t kafkaRecoveryFailures_ = 0;
    std::string kafkaLastRecoveryError_;
    std::future<void> zkReconnectTask_;
    std::thread zkReconnectThread_;
    std::uint64_t zkReconnectAttempts_ = 0;
    std::uint64_t zkReconnectFailures_ = 0;
    std::string zkLastReconnectError_;
    RepeatThrottle zkLostLine_;
    std::string lastHeartbeatFailure_;
    // 25 is no hour of the day, so the first failed heartbeat differs from it and is logged.
    int lastHeartbeatFailureHour_ = 25;
};

}  // namespace

// Runs inside the signal handler, so it keeps to lock-free atomics and the notify. The number is
// stored first and the notify comes last, so the woken loop finds the request in place and
// checkTermination() can log it.
void requestTermination(int signalNumber) {
    terminationRequest.store(signalNumber);
    // Start-up waits watch only the shutdown flag, so set it at once as well.
    if (std::atomic<bool>* flag = registeredShutdownFlag.load()) {
        flag->store(true);
    }
    if (Platform::WakeEvent* wake = registeredWake.load()) {
        wake->notify();
    }
}

void installTerminationHandlers() {
    struct sigaction action {};
    // SA_RESTART is not set, so a blocking call that a signal interrupts may fail with EINTR;
    // readSettingsFile() repeats its read in that case.
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Returns -1 when the directory or the property files cannot be used, otherwise the result of the
// run. Only a directory error prints the usage text.
int runCollector(const CollectorOptions& options, const CollectorSettings& settings) {
    std::string configDirectory;
    try {
        configDirectory = validateConfigurationDirectory(options.values["config"].as<std::string>());
        // CollectorRun asks configurationDirectory() for the path in its initialiser list, so this
        // comes before the run is built.
        setConfigurationDirectory(configDirectory);
    } catch (const std::exception& error) {
        std::cout << usageText(options.visible);
        return startupFailure(std::string("Configuration directory error: ") + error.what());
    }

    LocalSettings local;
    try {
        local = loadPropertyFiles(configDirectory, options.values["logdir"].as<std::string>());
    } catch (const MigrationError& error) {
        // This handler has to stand before the one for std::exception, a base of MigrationError
        // that would catch it first.
        return startupFailure(std::string("Conversion error: ") + error.what());
    } catch (const std::exception& error) {
        return startupFailure(std::string("Configuration file error: ") + error.what());
    }

    CollectorRun run(local, settings);
    return run.run(options.values["runfor"].as<std::uint32_t>());
}

}  // namespace Common
