/*
 * Drives periodic collection with one scheduler thread that reaps finished collections, polls the
 * groups and then sleeps, while a due group is collected and published on a worker thread. Control
 * hangs on a group's last collection time: poll sets it at dispatch, dispatch puts the old one
 * back when no thread can start, and runCollection moves it to the grid point. Workers share the
 * cancel flag and generation counter with the scheduler, so one left over from a past run can tell
 * and stop. Where locks nest, groupsLock_ comes before tasksLock_, and tasksLock_ before
 * errorsLock_.
 */
#include "metrics/MetricScheduler.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include "logging/LogStream.hpp"
#include "platform/Threads.hpp"

namespace Common::Metrics {

namespace {

using Logging::SeverityLevels;

constexpr std::int64_t microsecondsPerHour = 3'600'000'000;
constexpr std::int64_t nanosecondsPerMillisecond = 1'000'000;

// Task ages are measured on this clock, because a step of the UTC clock could make a fresh
// collection look hung or hide a hung one.
std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The division cuts off: a time of day of 12,300,000,000 microseconds (03:25) gives hour 3.
int utcHour(std::int64_t t) {
    return static_cast<int>(timeOfDay(t) / microsecondsPerHour);
}

// "00:01:00", "00:00:00.500000", "25:00:00".
std::string durationText(std::int64_t microseconds) {
    return boost::posix_time::to_simple_string(boost::posix_time::microseconds(microseconds));
}

// Compared in whole milliseconds first, so that no limit overflows nanoseconds.
bool olderThan(std::int64_t elapsedNs, std::int64_t limitMs) {
    const std::int64_t elapsedMs = elapsedNs / nanosecondsPerMillisecond;
    // The remainder decides a tie: with a limit of 120000 ms, an age of 120000 ms and 1 ns is
    // older, exactly 120000 ms is not.
    return elapsedMs > limitMs || (elapsedMs == limitMs && elapsedNs % nanosecondsPerMillisecond > 0);
}

// A thread object destroyed while joinable would end the process.
void abandon(std::thread& worker) noexcept {
    if (worker.joinable()) {
        try {
            worker.detach();
        } catch (...) {
        }
    }
}

}  // namespace

// Starts no thread. The cancel flag and the wake event exist from here on, so stop, and with it
// the destructor, also works on a scheduler that was never started.
MetricScheduler::MetricScheduler(std::shared_ptr<MetricPublisher> publisher,
                                 const std::atomic<bool>* externalStop, SchedulerSettings settings)
    : publisher_(std::move(publisher)),
      externalStop_(externalStop),
      cancelFlag_(std::make_shared<std::atomic<bool>>(false)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      taskTimeoutMs_(settings.taskTimeoutMs),
      stopTimeoutMs_(settings.stopTimeoutMs),
      longestSleep_(settings.longestSleep),
      onRunEnded_(std::move(settings.onRunEnded)),
      wake_(std::make_shared<Platform::WakeEvent>(true)),
      utcNow_(settings.utcNow ? std::move(settings.utcNow)
                              : std::function<std::int64_t()>(&utcNowMicroseconds)) {}

MetricScheduler::~MetricScheduler() {
    // Joining a thread can throw, and an exception that leaves a destructor would end the process.
    try {
        stop();
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Error) << error.what();
    }
}

void MetricScheduler::addGroup(std::shared_ptr<MetricGroup> group) {
    {
        std::lock_guard<std::mutex> lock(groupsLock_);
        groups_.push_back(std::move(group));
    }
    // Notified after the lock is released, so that the woken thread does not run straight into it.
    // Without the wake a new group could go unnoticed for up to longestSleep_.
    wake_->notify();
}

void MetricScheduler::clearGroups() {
    {
        std::lock_guard<std::mutex> lock(groupsLock_);
        // Tasks hold their own reference to their group, so a collection in flight runs on after
        // this.
        groups_.clear();
    }
    wake_->notify();
}

void MetricScheduler::replaceGroups(std::vector<std::shared_ptr<MetricGroup>> groups) {
    {
        std::lock_guard<std::mutex> lock(groupsLock_);
        groups_.swap(groups);
    }
    wake_->notify();
    // The groups that left are released here, outside the lock: a group may
    // take a moment to end (a process data group joins its cache thread).
}

std::vector<std::shared_ptr<MetricGroup>> MetricScheduler::groups() const {
    std::lock_guard<std::mutex> lock(groupsLock_);
    return groups_;
}

void MetricScheduler::wake() noexcept { wake_->notify(); }

void MetricScheduler::start() {
    if (running_.load() && thread_.joinable()) {
        throw std::runtime_error("Attempt to start scheduler thread when it was already running");
    }
    // A run that ended on a hang has drained its tasks already; only its
    // thread is left to collect.
    if (thread_.joinable()) {
        thread_.join();
    }
    // A new flag instead of a reset one: workers left from an earlier run hold the old flag, which
    // stays true, so they remain cancelled.
    cancelFlag_ = std::make_shared<std::atomic<bool>>(false);
    // Set before the thread exists, because dispatch stamps tasks with this number. After a second
    // start it is 2, and a worker stamped 1 finds itself stale.
    generation_->store(++startCount_);
    // Must precede the thread: run tests this flag first and would return at once if it were still
    // false.
    running_.store(true);
    try {
        thread_ = std::thread(&MetricScheduler::run, this);
    } catch (...) {
        running_.store(false);
        throw;
    }
}

void MetricScheduler::stop() {
    // Cancelling comes first, so that workers can wind down while the scheduler thread is being
    // joined.
    cancelFlag_->store(true);
    running_.store(false);
    wake_->notify();
    if (thread_.joinable()) {
        // A stop called from onRunEnded_ would run on the very thread it joins here, and the join
        // would fail with std::system_error.
        thread_.join();
    }
    // The run has already called this before its thread ended, so normally no task is left here.
    stopWorkers();
}

bool MetricScheduler::isHealthy() const {
    return running_.load() && thread_.get_id() != std::thread::id();
}

std::vector<std::string> MetricScheduler::errors() const {
    std::lock_guard<std::mutex> lock(errorsLock_);
    return errors_;
}

SchedulerHealth MetricScheduler::health(std::uint64_t restartCount) const {
    SchedulerHealth result;
    {
        std::lock_guard<std::mutex> lock(tasksLock_);
        // Counts tasks not yet reaped, so a collection that has just ended may still be included.
        result.activeTasks = tasks_.size();
    }
    {
        std::lock_guard<std::mutex> lock(errorsLock_);
        result.lastError = lastError_;
    }
    result.stuckTasks = stuckTasks_.load();
    result.restartCount = restartCount;
    return result;
}

void MetricScheduler::run() {
    Platform::nameThisThread("scheduler");
    // Setting the external flag wakes nobody: it is seen when the current sleep ends, or at once
    // if wake is called too.
    while (running_.load() && !(externalStop_ != nullptr && externalStop_->load())) {
        try {
            // Reaped first, so that a collection that just ended does not count as an overrun.
            reapTasks();
            // reapTasks clears the flag when it finds a hang, and no new collection may start
            // after that.
            if (running_.load()) {
                std::lock_guard<std::mutex> lock(groupsLock_);
                for (const auto& group : groups_) {
                    poll(group);
                }
            }
        } catch (const std::exception& error) {
            // Nothing may leave this thread; the next poll tries again.
            if (pollFailures_.allow(utcHour(utcNow_()))) {
                Logging::log(SeverityLevels::Error)
                    << "Metric scheduler poll failed. Error: " << error.what();
            }
        }
        try {
            wake_->waitFor(sleepAfterPass());
        } catch (const std::exception& error) {
            if (pollFailures_.allow(utcHour(utcNow_()))) {
                Logging::log(SeverityLevels::Error)
                    << "Metric scheduler poll failed. Error: " << error.what();
            }
            // Without a working wait the loop would spin, so it falls back to a plain sleep, which
            // a notify cannot cut short.
            std::this_thread::sleep_for(longestSleep_);
        }
    }
    // Needed when the external flag ended the loop, since then neither stop nor a hang has
    // cancelled the workers yet.
    cancelFlag_->store(true);
    stopWorkers();
    if (onRunEnded_) {
        try {
            onRunEnded_();
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error) << error.what();
        }
    }
}

std::chrono::nanoseconds MetricScheduler::sleepAfterPass() {
    // A due group that was not dispatched (its thread could not be created)
    // is tried again after this, as often as the fixed poll used to.
    constexpr std::chrono::milliseconds retryDelay{10};
    constexpr std::chrono::seconds recheckBefore{1};
    std::chrono::nanoseconds sleep = longestSleep_;
    if (!running_.load()) {
        return std::chrono::nanoseconds::zero();
    }
    {
        std::lock_guard<std::mutex> groupLock(groupsLock_);
        std::lock_guard<std::mutex> taskLock(tasksLock_);
        const std::int64_t now = utcNow_();
        for (const auto& group : groups_) {
            // Capped while still in microseconds, so that a far-off due time cannot overflow when
            // it is turned into nanoseconds.
            const std::int64_t untilDue = std::min<std::int64_t>(
                group->timeUntilDue(now),
                std::chrono::duration_cast<std::chrono::microseconds>(longestSleep_).count());
            std::chrono::nanoseconds wait = std::chrono::microseconds(untilDue);
            // The sleep runs on the steady clock, the grid on UTC, which time
            // synchronisation may slew by up to half a millisecond a second: a
            // long sleep ends a second early and the rest is measured again.
            if (wait > 2 * recheckBefore) {
                // A wait of 60 s becomes 59 s and one of 2.5 s becomes 1.5 s, while 2 s or less is
                // kept as it is.
                wait -= recheckBefore;
            }
            if (wait == std::chrono::nanoseconds::zero()) {
                // Overdue behind its own collection: that collection's end wakes the scheduler.
                if (tasks_.count(group.get()) != 0) {
                    continue;
                }
                wait = retryDelay;
            }
            sleep = std::min(sleep, wait);
        }
    }
    // A collection in flight may reach its hang limit first.
    std::lock_guard<std::mutex> taskLock(tasksLock_);
    const std::int64_t now = steadyNanoseconds();
    constexpr std::int64_t largestLimitMs = std::numeric_limits<std::int64_t>::max() / nanosecondsPerMillisecond - 1;
    for (const auto& [key, task] : tasks_) {
        // The interval is in microseconds: 60,000,000 gives 60,000 ms and, times three, a limit of
        // 180,000 ms, above the default 120,000. A 10 s interval gives 30,000 ms, so the default
        // applies. reapTasks must use the same formula, or the thread would wake at the wrong
        // moment.
        const std::int64_t limitMs = std::max(taskTimeoutMs_, 3 * (task.group->interval() / 1000));
        // Such a limit does not fit in nanoseconds and is too far off to shorten a sleep.
        if (limitMs > largestLimitMs) {
            continue;
        }
        // Hung once strictly older than the limit.
        const std::int64_t left = limitMs * nanosecondsPerMillisecond + 1 - (now - task.startedAt);
        // A task already past its limit gives a negative rest, which becomes 0 so that the next
        // pass follows at once.
        sleep = std::min(sleep, std::chrono::nanoseconds(std::max<std::int64_t>(left, 0)));
    }
    return sleep;
}

void MetricScheduler::poll(const std::shared_ptr<MetricGroup>& group) {
    // Read before it is overwritten below, so that dispatch can restore it. The caller holds
    // groupsLock_.
    const std::optional<std::int64_t> before = group->lastCollection();
    if (!group->isDue(utcNow_())) {
        return;
    }
    bool inFlight = false;
    {
        std::lock_guard<std::mutex> lock(tasksLock_);
        // The key is the group's address. It cannot be reused by another group while the entry
        // exists, because the task owns the group.
        inFlight = tasks_.count(group.get()) != 0;
    }
    if (inFlight) {
        group->warnOverrun(utcNow_());
        return;
    }
    const std::int64_t now = utcNow_();
    // Claims this turn before the worker runs, so that later passes do not take the group as due
    // again for the same turn.
    group->setLastCollection(now);
    Logging::log(SeverityLevels::Debug)
        << "Time to send group " << group->name() << " (Interval: " << durationText(group->interval()) << ")";
    dispatch(group, now, before);
}

void MetricScheduler::dispatch(const std::shared_ptr<MetricGroup>& group, std::int64_t now,
                               std::optional<std::int64_t> lastCollectionBefore) {
    const std::uint64_t generation = generation_->load();
    // Captures copies and not this, because a detached worker may outlive the scheduler. What the
    // collection throws is stored in the future and comes out in finish.
    std::packaged_task<void()> work(
        [publisher = publisher_, group, now, cancelFlag = cancelFlag_, shared = generation_, generation] {
            runCollection(publisher, group, now, cancelFlag, shared, generation);
        });
    ScheduledTask task{group, work.get_future(), {}, steadyNanoseconds(), generation};
    try {
        // Woken once the result is in, so that the task is reaped and its
        // group can be dispatched again without waiting for a sleep to end.
        task.worker = std::thread([work = std::move(work), wake = wake_, name = group->name()]() mutable {
            Platform::nameThisThread(name);
            work();
            wake->notify();
        });
    } catch (const std::system_error& error) {
        // Out of threads: keep the process and the group; it is due again, so
        // a later poll retries.
        group->setLastCollection(lastCollectionBefore);
        if (threadFailures_.allow(utcHour(now))) {
            Logging::log(SeverityLevels::Error) << "Unable to start a collection thread for metric group "
                                                << group->name() << ". Error: " << error.what();
        }
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(tasksLock_);
        // poll has just found no entry for this group and only the scheduler thread adds tasks, so
        // the insertion cannot meet a duplicate.
        tasks_.emplace(group.get(), std::move(task));
    } catch (...) {
        abandon(task.worker);
        throw;
    }
}

void MetricScheduler::runCollection(std::shared_ptr<MetricPublisher> publisher,
                                    std::shared_ptr<MetricGroup> group, std::int64_t dispatchTime,
                                    std::shared_ptr<std::atomic<bool>> cancelFlag,
                                    std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                    std::uint64_t taskGeneration) {
    // A task of a cancelled or earlier run must leave the group to the next one.
    const auto stale = [&] { return cancelFlag->load() || generation->load() != taskGeneration; };
    try {
        const std::int64_t interval = group->interval();
        if (interval <= 0) {
            throw std::invalid_argument("Metric group collection interval must be greater than zero.");
        }
        // From the dispatch time, not the end of the collection, so that a
        // slow or late collection stays on the grid.
        const std::int64_t t = gridPoint(dispatchTime, interval);
        // Checked again after each step that may take long. An early return completes the future
        // normally, so finish counts it as completed.
        if (stale()) {
            return;
        }
        group->collect();
        if (stale()) {
            return;
        }
        if (group->hasData()) {
            if (stale()) {
                return;
            }
            if (publisher) {
                group->prepare();
                if (stale()) {
                    return;
                }
                // Stamped with the start of the interval: a grid point of 12:01:00 with a 60 s
                // interval is published as 12:00:00.
                publisher->publish(group->topic(), *group, t - interval);
            }
        }
        if (stale()) {
            return;
        }
        // Replaces the dispatch time set by poll. After an exception this is not reached, and the
        // dispatch time stays.
        group->setLastCollection(t);
        if (stale()) {
            return;
        }
        group->setNewData(group->refreshNewData(t));
    } catch (const std::exception& error) {
        throw std::runtime_error("Exception occurred processing metric group " + group->name() +
                                 " . Error: " + error.what());
    } catch (...) {
        throw std::runtime_error("Exception occurred processing metric group " + group->name() +
                                 " . Error: unknown exception");
    }
}

void MetricScheduler::finish(ScheduledTask& task, bool stopping) {
    // The future is ready by now, so the worker has only its notify left and the join is short.
    task.worker.join();
    try {
        task.future.get();
    } catch (const std::future_error&) {
        // Caught ahead of std::exception, its base, so that a broken future reaches the caller
        // instead of being logged as a failed collection.
        throw;
    } catch (const std::exception& error) {
        Logging::log(SeverityLevels::Error) << error.what();
        // During a run a failed collection is only logged; it leaves the error list and the
        // scheduler's health untouched.
        if (stopping) {
            recordError(error.what());
        }
        return;
    }
    ++completedTasks_;
}

void MetricScheduler::reapTasks() {
    std::lock_guard<std::mutex> lock(tasksLock_);
    TaskMap kept;
    for (auto& [key, task] : tasks_) {
        try {
            if (task.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                finish(task, false);
                continue;
            }
            const std::int64_t limit = std::max(taskTimeoutMs_, 3 * (task.group->interval() / 1000));
            if (olderThan(steadyNanoseconds() - task.startedAt, limit)) {
                const std::string text =
                    "Metric Group " + task.group->name() + " did not complete within " +
                    std::to_string(limit) +
                    " ms. Marking metric scheduler unhealthy so collection can be rebuilt.";
                Logging::log(SeverityLevels::Error) << text;
                recordError(text);
                ++stuckTasks_;
                task.group->cancel();
                cancelFlag_->store(true);
                running_.store(false);
            }
            // A hung task is kept too: the loop goes on to the other tasks, and stopWorkers deals
            // with it when the run ends.
            kept.emplace(key, std::move(task));
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error) << error.what();
            abandon(task.worker);
        }
    }
    tasks_.swap(kept);
}

void MetricScheduler::stopWorkers() {
    std::lock_guard<std::mutex> lock(tasksLock_);
    // One deadline for the whole loop: if the first task uses 4000 of 5000 ms, the others share
    // the remaining 1000. A negative timeout counts as 0, which still reaps tasks that are ready.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max<std::int64_t>(stopTimeoutMs_, 0));
    for (auto& [key, task] : tasks_) {
        if (!task.worker.joinable()) {
            continue;
        }
        try {
            if (task.future.wait_until(deadline) == std::future_status::ready) {
                finish(task, true);
                continue;
            }
            const std::string text = "Metric Group " + task.group->name() + " did not stop within " +
                                     std::to_string(stopTimeoutMs_) +
                                     " ms. Detaching worker after cooperative cancellation request.";
            Logging::log(SeverityLevels::Error) << text;
            recordError(text);
            task.group->cancel();
            // The worker owns what it uses through shared pointers, so it can finish after its
            // task is gone.
            task.worker.detach();
        } catch (const std::exception& error) {
            Logging::log(SeverityLevels::Error) << error.what();
            abandon(task.worker);
        }
    }
    // By now the workers have been joined or detached, which must come before their thread objects
    // are destroyed.
    tasks_.clear();
}

void MetricScheduler::recordError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorsLock_);
    // Both are kept across start, so health can still report an error from an earlier run.
    errors_.push_back(text);
    lastError_ = text;
}

}  // namespace Common::Metrics
