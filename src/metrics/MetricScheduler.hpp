#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/HourlyThrottle.hpp"
#include "metrics/MetricGroup.hpp"
#include "metrics/MetricPublisher.hpp"
#include "platform/WakeEvent.hpp"

namespace Common::Metrics {

// What the heartbeat reports about the scheduler.
struct SchedulerHealth {
    std::uint64_t activeTasks = 0;
    std::uint64_t stuckTasks = 0;
    std::uint64_t restartCount = 0;
    std::string lastError;
};

struct SchedulerSettings {
    // The smallest age at which a collection counts as hung.
    std::int64_t taskTimeoutMs = 120000;
    // How long stop waits for the collections in flight, all together.
    std::int64_t stopTimeoutMs = 5000;
    // The scheduler sleeps until the next group is due, a collection ends or
    // hangs, the UTC clock is stepped, or the scheduler is told something;
    // this bounds each sleep as a safety net.
    std::chrono::milliseconds longestSleep{60000};
    // Called on the scheduler thread when its run ends, for a stop or a hang.
    std::function<void()> onRunEnded;
    // Microseconds since the epoch, UTC; the real clock when empty. Lets tests
    // place the grid.
    std::function<std::int64_t()> utcNow;
};

// Runs every group on its grid of intervals counted from midnight UTC: one
// scheduler thread sleeps until the next group is due, and each due group is
// collected and published on a thread of its own. A hung collection makes the scheduler unhealthy so
// that its owner can replace it.
class MetricScheduler {
public:
    // `publisher` may be null (groups are then collected but not published);
    // `externalStop` may be null, otherwise it must outlive the scheduler.
    MetricScheduler(std::shared_ptr<MetricPublisher> publisher, const std::atomic<bool>* externalStop,
                    SchedulerSettings settings = {});
    // As stop().
    ~MetricScheduler();
    MetricScheduler(const MetricScheduler&) = delete;
    MetricScheduler& operator=(const MetricScheduler&) = delete;

    void addGroup(std::shared_ptr<MetricGroup> group);
    void clearGroups();
    // Puts `groups` in place of the current ones without a stop: collections
    // in flight finish and publish, whether or not their group stays.
    void replaceGroups(std::vector<std::shared_ptr<MetricGroup>> groups);
    std::vector<std::shared_ptr<MetricGroup>> groups() const;
    // Makes the scheduler thread look at its groups and its stop flag now.
    void wake() noexcept;

    // Starts a new run (generation) on a new scheduler thread. Throws
    // std::runtime_error when it is already running, std::system_error when
    // the thread cannot be created.
    void start();
    // Cancels the collections in flight, joins the scheduler thread, waits for
    // the collections up to stopTimeoutMs in total and detaches the rest.
    void stop();

    bool isHealthy() const;
    // Every hang, stop timeout and stop-time collection error, oldest first.
    std::vector<std::string> errors() const;
    SchedulerHealth health(std::uint64_t restartCount) const;
    // Collections that finished without an error.
    std::uint64_t completedTasks() const { return completedTasks_.load(); }

private:
    struct ScheduledTask {
        std::shared_ptr<MetricGroup> group;
        std::future<void> future;
        std::thread worker;
        std::int64_t startedAt = 0;  // steady clock, nanoseconds
        std::uint64_t generation = 0;
    };
    using TaskMap = std::map<const MetricGroup*, ScheduledTask>;

    // Arguments by value: a task keeps what it uses alive after the scheduler
    // has dropped it.
    static void runCollection(std::shared_ptr<MetricPublisher> publisher, std::shared_ptr<MetricGroup> group,
                              std::int64_t dispatchTime, std::shared_ptr<std::atomic<bool>> cancelFlag,
                              std::shared_ptr<std::atomic<std::uint64_t>> generation,
                              std::uint64_t taskGeneration);

    void run();
    // How long the scheduler thread may sleep after a pass.
    std::chrono::nanoseconds sleepAfterPass();
    void poll(const std::shared_ptr<MetricGroup>& group);
    void dispatch(const std::shared_ptr<MetricGroup>& group, std::int64_t now,
                  std::optional<std::int64_t> lastCollectionBefore);
    void reapTasks();
    void stopWorkers();
    // Joins a finished task and counts or reports its result.
    void finish(ScheduledTask& task, bool stopping);
    void recordError(const std::string& text);

    std::thread thread_;
    mutable std::mutex groupsLock_;
    mutable std::mutex tasksLock_;
    mutable std::mutex errorsLock_;
    std::vector<std::shared_ptr<MetricGroup>> groups_;
    std::atomic<bool> running_{false};
    std::shared_ptr<MetricPublisher> publisher_;
    TaskMap tasks_;
    const std::atomic<bool>* externalStop_;
    // Replaced only by start, while no scheduler thread runs.
    std::shared_ptr<std::atomic<bool>> cancelFlag_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::atomic<std::uint64_t> startCount_{0};
    std::atomic<std::uint64_t> completedTasks_{0};
    std::atomic<std::uint64_t> stuckTasks_{0};
    std::vector<std::string> errors_;
    std::string lastError_;
    std::int64_t taskTimeoutMs_;
    std::int64_t stopTimeoutMs_;
    std::chrono::milliseconds longestSleep_;
    std::function<void()> onRunEnded_;
    // Shared with the collection threads, which may outlive the scheduler.
    std::shared_ptr<Platform::WakeEvent> wake_;
    std::function<std::int64_t()> utcNow_;
    Logging::HourlyThrottle threadFailures_;
    Logging::HourlyThrottle pollFailures_;
};

}  // namespace Common::Metrics
