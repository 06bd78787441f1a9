/*
 * Runs one PDH query for a named group of objects. After setupQuery has opened the query and let
 * the objects add their counters, each collectData call refreshes the instances, collects the
 * query under a process-wide lock with retries, and has the objects read their counters. If a step
 * fails, the query is normally torn down and rebuilt once and the whole pass repeated. The query
 * handle is held here and copied into each object, so both must change together.
 */
#include "pdh/PerfCollector.hpp"

#include "logging/TextConversion.hpp"
#include "platform/System.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace System::PDH {

using Common::Logging::logWide;
using Common::Logging::SeverityLevels;
namespace Perf = Platform::Perf;

namespace {

// Compared exactly, case included, with the group name. For this group PDH_NO_DATA ends both the
// retries and the query reset.
const std::wstring pagingFile = L"Paging File";

}  // namespace

std::mutex& CPerfCollector::collectQueryLock() {
    static std::mutex lock;
    return lock;
}

// The source is fetched once and kept, so the query is closed through the same source that opened
// it even if the process-wide one is replaced. Zero attempts is raised to 1, since the loop in
// collectQuery would otherwise never run.
CPerfCollector::CPerfCollector(std::vector<std::shared_ptr<CPerfObject>> objects, std::wstring name,
                               CollectorTimings timings)
    : objects_(std::move(objects)),
      name_(std::move(name)),
      source_(performanceData()),
      maxAttempts_(timings.maxAttempts == 0 ? 1 : timings.maxAttempts),
      retryDelayMs_(timings.retryDelayMs) {}

CPerfCollector::~CPerfCollector() {
    // Counter instances leave the query before it closes.
    objects_.clear();
    // Zero stands for no open query, as before setupQuery or after a reset that could not open a
    // new one.
    if (query_ != 0) {
        // An exception leaving a destructor would end the process, so a failing close is
        // swallowed.
        try {
            source_->closeQuery(query_);
        } catch (...) {
        }
    }
}

std::wstring CPerfCollector::displayName() const {
    return quoted(name_.empty() ? L"<unknown>" : name_);
}

// Whole seconds since the epoch, taken before a pass starts, so a failed pass moves the time
// forward too.
void CPerfCollector::stampTime() {
    lastCollectionTime_ =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

void CPerfCollector::pause() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(retryDelayMs_));
}

bool CPerfCollector::setupQuery() {
    QueryHandle query = 0;
    const Status opened = source_->openQuery(query);
    if (opened != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Error) << L"Unable to open performance query for " << displayName();
        logStatus(SeverityLevels::Error, opened);
        return false;
    }
    query_ = query;
    logWide(SeverityLevels::Debug) << L"Opened PDH query for " << displayName() << L": 0x" << hex(query_);
    // Each object gets the handle before it sets up its counters. One that fails is dropped from
    // this collector's list for good; erase already yields the next element, so only the other
    // branch advances. If B of A, B and C fails, A and C remain and the result is true. With none
    // left the result is false, and the query stays open until the destructor closes it.
    for (auto it = objects_.begin(); it != objects_.end();) {
        (*it)->query = query_;
        if (!(*it)->setupCounters()) {
            it = objects_.erase(it);
        } else {
            ++it;
        }
    }
    return !objects_.empty();
}

Status CPerfCollector::serializedCollectQueryData() {
    // Held for the call itself but not for the pauses between attempts, so a group waiting to
    // retry does not block the others.
    std::lock_guard lock(collectQueryLock());
    const auto thread = std::this_thread::get_id();
    if (debugEnabled()) {
        logWide(SeverityLevels::Debug) << L"Entering serialized PdhCollectQueryData() for " << displayName()
                                       << L" on thread " << thread << L" using query 0x" << hex(query_);
    }
    // Remains the result when the call throws, so collectQuery handles an exception like any other
    // failed status.
    Status status = Perf::PDH_INVALID_DATA;
    try {
        status = source_->collectQueryData(query_);
    } catch (const std::exception& error) {
        // The host's collection must not take the task down; it counts as a failed attempt.
        logWide(SeverityLevels::Warning)
            << L"PdhCollectQueryData() for " << displayName() << L" raised an exception. Query: 0x"
            << hex(query_) << L" Exception: " << Common::fromUtf8(error.what());
    } catch (...) {
        logWide(SeverityLevels::Warning)
            << L"PdhCollectQueryData() for " << displayName() << L" raised an exception. Query: 0x"
            << hex(query_) << L" Exception: unknown";
    }
    if (debugEnabled()) {
        logWide(SeverityLevels::Debug)
            << L"Completed serialized PdhCollectQueryData() for " << displayName() << L" on thread " << thread
            << L" using query 0x" << hex(query_) << L" status 0x" << hex(status);
    }
    return status;
}

bool CPerfCollector::collectQuery() {
    Status status = 0;
    bool pagingSkip = false;
    // The pause comes before each repeat and not after the last attempt: with 3 attempts and 1000
    // ms, a failing query waits twice, 2 seconds in all. The status logged after a pause is that
    // of the previous attempt.
    for (std::uint32_t attempt = 1; attempt <= maxAttempts_; ++attempt) {
        if (attempt > 1) {
            pause();
            logWide(SeverityLevels::Debug)
                << L"PDH query failed for " << displayName() << L" with error code: 0x" << hex(status);
            logWide(SeverityLevels::Debug)
                << L"Reattempt of PdhCollectQueryData() for " << displayName() << L" " << attempt << L" of "
                << maxAttempts_ << L" using query 0x" << hex(query_);
        }
        if (debugEnabled()) {
            logWide(SeverityLevels::Debug)
                << L"Running PdhCollectQueryData() for " << displayName() << L" attempt " << attempt
                << L" of " << maxAttempts_ << L" using query 0x" << hex(query_);
        }
        status = serializedCollectQueryData();
        if (status == Perf::ERROR_SUCCESS) {
            // Clears what an earlier failure left, because collectData looks at this status to
            // decide whether to reset the query.
            lastStatus_ = 0;
            return true;
        }
        if (name_ == pagingFile && status == Perf::PDH_NO_DATA) {
            logWide(SeverityLevels::Warning)
                << L"Skipping in-process retry for " << displayName() << L" after PDH status 0x"
                << hex(status) << L" because this " << Platform::platformName()
                << L" performance provider path can fault during retry.";
            pagingSkip = true;
            break;
        }
    }
    lastStatus_ = status;
    const auto level = pagingSkip ? SeverityLevels::Warning : SeverityLevels::Error;
    logWide(level) << L"Unable to collect data for " << displayName() << L" counters registered with query 0x"
                   << hex(query_) << L". Last status: 0x" << hex(status);
    logStatus(level, status);
    return false;
}

// Goes on after a failure so that each failing object is logged; a single failure still fails the
// pass.
bool CPerfCollector::updateInstances() {
    bool result = true;
    for (const auto& object : objects_) {
        if (!object->refreshInstances()) {
            logWide(SeverityLevels::Error) << L"Failed to update object instances for PDH group "
                                           << displayName() << L", object " << quoted(object->name);
            result = false;
        }
    }
    return result;
}

bool CPerfCollector::collectObjects() {
    bool result = true;
    for (const auto& object : objects_) {
        // The call stands left of && so that it runs for each object even after one has failed;
        // swapped round, the first failure would skip the rest.
        result = object->collectCounters() && result;
    }
    return result;
}

bool CPerfCollector::collectData() {
    if (traceEnabled())
        logWide(SeverityLevels::Fine)
            << L"System::PDH::CPerfCollector::collectData (" << __FILE__ << L":" << __LINE__ << L")";
    stampTime();
    // The order matters: instance lists are brought up to date before the query is collected, and
    // counters are read only from a collection that succeeded. A failing step skips those after
    // it.
    if (updateInstances() && collectQuery() && collectObjects()) {
        return true;
    }
    if (name_ == pagingFile && lastStatus_ == Perf::PDH_NO_DATA) {
        logWide(SeverityLevels::Warning)
            << L"PDH collection for " << displayName()
            << L" will continue without query reset after status 0x" << hex(lastStatus_) << L".";
        return false;
    }
    logWide(SeverityLevels::Warning) << L"PDH collection failed for " << displayName()
                                     << L". Resetting the PDH query and retrying collection.";
    // There is one reset per call, never a loop. With the default timings, the first pass, the
    // object-list refresh and the second pass can each pause twice, so a call may spend about 6
    // seconds in pauses here and should not run on a thread that must respond quickly.
    if (!resetQuery()) {
        logWide(SeverityLevels::Error) << L"PDH query reset failed for " << displayName() << L".";
        return false;
    }
    // Stamped again so that the time belongs to the repeated pass, not to the one that failed.
    stampTime();
    if (updateInstances() && collectQuery() && collectObjects()) {
        logWide(SeverityLevels::Info)
            << L"PDH collection recovered after query reset for " << displayName() << L".";
        return true;
    }
    logWide(SeverityLevels::Error) << L"PDH collection failed after query reset for " << displayName()
                                   << L".";
    return false;
}

bool CPerfCollector::resetQuery() {
    logWide(SeverityLevels::Debug) << L"Removing counters from existing PDH query for " << displayName();
    // Counters are taken out while the old query is still open, as closing it ends the life of
    // their handles.
    for (const auto& object : objects_) {
        for (auto* instance : object->instanceList()) {
            for (auto& counter : instance->counters) {
                counter->removeFromQuery();
            }
        }
    }
    logWide(SeverityLevels::Debug) << L"Closing PDH query for " << displayName() << L": 0x" << hex(query_);
    if (query_ != 0) {
        source_->closeQuery(query_);
        // Zeroed before the new query is opened, so that if opening fails the destructor does not
        // close the old handle a second time, and a later reset skips the close and tries to open
        // again.
        query_ = 0;
    }
    QueryHandle query = 0;
    const Status opened = source_->openQuery(query);
    if (opened != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Error)
            << L"Unable to open replacement performance query for " << displayName();
        logStatus(SeverityLevels::Error, opened);
        return false;
    }
    query_ = query;
    logWide(SeverityLevels::Debug) << L"Created replacement PDH query for " << displayName() << L": 0x"
                                   << hex(query_);
    for (const auto& object : objects_) {
        object->query = query_;
        for (auto* instance : object->instanceList()) {
            for (auto& counter : instance->counters) {
                // A counter that cannot be added back is only logged and does not fail the reset,
                // so the group can carry on with the others.
                const Status added = counter->addAgain(query_);
                if (added != Perf::ERROR_SUCCESS) {
                    logWide(SeverityLevels::Warning)
                        << L"Unable to add counter " << quoted(counter->path()) << L" to query";
                    logStatus(SeverityLevels::Warning, added);
                }
            }
        }
    }
    return refreshObjectList();
}

bool CPerfCollector::refreshObjectList() {
    // PdhEnumObjects answers PDH_MORE_DATA when the buffer is too small for the list, which is no
    // failure when only a refresh is wanted.
    const auto succeeded = [](Status status) {
        return status == Perf::PDH_MORE_DATA || status == Perf::ERROR_SUCCESS;
    };
    Status status = source_->refreshObjects();
    if (succeeded(status)) {
        return true;
    }
    // The call above counts as the first attempt. With a limit of 3 there are two more, each after
    // a pause; with a limit of 1 the loop is skipped and the failure is reported at once.
    std::uint32_t attempts = 1;
    while (attempts < maxAttempts_) {
        pause();
        status = source_->refreshObjects();
        ++attempts;
        logWide(SeverityLevels::Debug)
            << L"PDH object refresh failed for " << displayName() << L" with error code: 0x" << hex(status);
        logWide(SeverityLevels::Debug) << L"Reattempt of PdhEnumObjects() for " << displayName() << L" "
                                       << attempts << L" of " << maxAttempts_;
        if (succeeded(status)) {
            return true;
        }
    }
    logWide(SeverityLevels::Error) << L"Unable to refresh PDH object list for " << displayName() << L" after "
                                   << attempts << L" attempts. Last status: 0x" << hex(status);
    logStatus(SeverityLevels::Error, status);
    return false;
}

}  // namespace System::PDH
