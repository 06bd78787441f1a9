/*
 * Reads performance counters through a shared data source and turns the raw samples into
 * formatted, interval and cumulative values. A definition creates one counter for an object
 * instance; that counter has to enter a query through addToQuery before collectRaw can read it.
 * Reads alternate between two sample slots, and the value methods work on whichever slots are now
 * current and previous, so they reflect the last read and collect nothing themselves. A marker
 * value in a slot stands for a sample that can't be used, and the value methods test for it before
 * doing arithmetic.
 */
#include "pdh/PerfCounter.hpp"

#include <cmath>
#include <utility>

#include "logging/WideRuntimeError.hpp"
#include "pdh/PerfObject.hpp"

namespace System::PDH {

using Common::Logging::logWide;
using Common::Logging::SeverityLevels;
namespace Perf = Platform::Perf;

void CPerfCounter::describe() const {
    if (traceEnabled())
        logWide(SeverityLevels::Fine) << L"Counter: " << quoted(name);
    if (traceEnabled())
        logWide(SeverityLevels::Fine)
            << L"Type: " << quoted(counterTypeName(type)) << L" (0x" << hex(type) << L")";
}

// The definition must already be owned by a shared pointer, or shared_from_this throws
// std::bad_weak_ptr. The new counter shares that ownership, so the definition lives at least as
// long as the counters made from it.
std::unique_ptr<CPerfCounterInst> CPerfCounter::createInstance(CPerfObjectInst& objectInstance) {
    return std::make_unique<CPerfCounterInst>(objectInstance, shared_from_this());
}

// Members initialise in declaration order, not in the order listed here: counter_ precedes
// counterOwner_, so it takes the raw pointer before the parameter is moved from. sourceOwner_
// follows source_, which is why source_ starts as null and gets its pointer in the body.
CPerfCounterInst::CPerfCounterInst(CPerfObjectInst& objectInstance, std::shared_ptr<CPerfCounter> counter)
    : source_(nullptr),
      counter_(counter.get()),
      sourceOwner_(performanceData()),
      counterOwner_(std::move(counter)),
      objectInstance_(objectInstance) {
    source_ = sourceOwner_.get();
    // With both slots marked, the first collectRaw finds no usable previous sample and reports no
    // value, instead of measuring growth since zero.
    for (auto& sample : samples_) {
        sample.FirstValue = notInitialized;
    }
}

// Destroying a counter is enough to take it out of its query, and the code that replaces or erases
// counters relies on this. The owning pointer to the source is released only after this body, so
// source_ is still valid here.
CPerfCounterInst::~CPerfCounterInst() {
    removeFromQuery();
}

// Does nothing for a counter that was never added or is already out, so a second call changes
// nothing.
void CPerfCounterInst::removeFromQuery() {
    if (handle_ != 0 && inQuery_) {
        // Exceptions end here because the destructor calls this method, and one escaping from a
        // destructor would terminate the program. inQuery_ is cleared either way, so the removal
        // is tried once per add.
        try {
            source_->removeCounter(handle_);
        } catch (...) {
        }
        inQuery_ = false;
    }
}

std::wstring CPerfCounterInst::objectName() const {
    return objectInstance_.object.name;
}

std::wstring CPerfCounterInst::pairName() const {
    return objectName() + L":::" + counter_->name;
}

void CPerfCounterInst::describe() const {
    counter_->describe();
    if (traceEnabled())
        logWide(SeverityLevels::Fine) << L"Path Name: " << quoted(path_) << L"\n";
}

// Builds the path from the localized names, then adds the counter under it. If either step fails,
// the reason is logged and the result is false, with handle_ and inQuery_ as they were.
bool CPerfCounterInst::addToQuery(QueryHandle query) {
    const auto& object = objectInstance_.object;
    // A null pointer means that the path has no instance part, which is not the same as an
    // instance with an empty name.
    const std::wstring* instance = object.isSingleton() ? nullptr : &objectInstance_.name;
    std::wstring path;
    // The instance's name is the host's and counts against no limit: a mount
    // point may be thousands of characters long, and refusing it would fail
    // the collection of every other instance of its object.
    const std::size_t limit = Perf::MAX_COUNTER_PATH + (instance != nullptr ? instance->size() : 0);
    const Status made =
        Perf::makeCounterPath(object.localizedName, instance, counter_->localizedName, path, limit);
    if (made != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Error) << L"Unable to generate path name for: "
                                       << quoted(object.localizedName + L":::" + counter_->localizedName)
                                       << L" Instance: " << quoted(objectInstance_.name);
        logStatus(SeverityLevels::Error, made);
        return false;
    }
    // Stored before the add, so that the error message can quote it and addAgain can reuse it
    // without building it again.
    path_ = path;
    CounterHandle handle = 0;
    const Status added = source_->addCounter(query, path_, handle);
    if (added != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Error) << L"Unable to add counter " << quoted(path_) << L" to query.";
        logStatus(SeverityLevels::Error, added);
        return false;
    }
    handle_ = handle;
    inQuery_ = true;
    return true;
}

// Needs the path_ stored by an earlier addToQuery. Nothing is logged here; the source's status
// goes back for the caller to judge, and on failure handle_ and inQuery_ keep their old values.
Status CPerfCounterInst::addAgain(QueryHandle query) {
    CounterHandle handle = 0;
    const Status added = source_->addCounter(query, path_, handle);
    if (added == Perf::ERROR_SUCCESS) {
        handle_ = handle;
        inQuery_ = true;
    }
    return added;
}

// Overwrites the two values but leaves CStatus as the read set it, so hasValidStatus still answers
// by the status of the sample itself.
void CPerfCounterInst::markCurrentNotInitialized() {
    samples_[current_].FirstValue = notInitialized;
    samples_[current_].SecondValue = notInitialized;
}

bool CPerfCounterInst::hasValidStatus() const {
    const Status status = current().CStatus;
    return status == Perf::PDH_CSTATUS_VALID_DATA || status == Perf::PDH_CSTATUS_NEW_DATA;
}

// False means that the read or the formatting failed. A sample with a bad status, or one with no
// usable predecessor, still returns true, with formattedValue set to noValue.
bool CPerfCounterInst::collectRaw() {
    // The slots swap roles before the read: with current_ at 0, this sample goes into slot 1 and
    // slot 0 becomes the previous one. A failed read has therefore used up its slot and must be
    // marked, or the sample from two reads ago would pass for the current one.
    current_ = 1 - current_;
    RawCounter& now = samples_[current_];
    std::uint32_t type = 0;
    const Status status = source_->getRawCounterValue(handle_, type, now);
    if (status != Perf::ERROR_SUCCESS) {
        logWide(SeverityLevels::Error) << L"Unable to collect counter " << quoted(path_);
        logStatus(SeverityLevels::Error, status);
        markCurrentNotInitialized();
        return false;
    }
    if (now.CStatus != Perf::PDH_CSTATUS_VALID_DATA && now.CStatus != Perf::PDH_CSTATUS_NEW_DATA) {
        reportStatus(now.CStatus);
        // The mark also leaves the next read without a usable predecessor, so two good reads in a
        // row are needed before there is a formatted value again.
        markCurrentNotInitialized();
        return true;
    }
    const RawCounter& before = previous();
    if (traceEnabled()) {
        auto trace = logWide(SeverityLevels::Fine);
        trace << quoted(pairName()) << L": First(" << now.FirstValue << L") Second(" << now.SecondValue
              << L") Multi(" << now.MultiCount;
        if (before.FirstValue == notInitialized) {
            trace << L") TimeStamp(" << now.TimeStamp << L")";
        } else {
            // Time stamps count units of 100 ns, hence 1e7 to the second: a difference of
            // 5,000,000 shows as 0.5. A clock that stood still or went back shows as 0, not as a
            // negative interval.
            const double seconds = now.TimeStamp > before.TimeStamp
                                       ? static_cast<double>(now.TimeStamp - before.TimeStamp) / 1e7
                                       : 0.0;
            trace << L") Interval(" << seconds << L")";
        }
    }
    if (before.FirstValue == notInitialized) {
        formattedValue = noValue;
        return true;
    }
    return calculateFormatted();
}

bool CPerfCounterInst::calculateFormatted() {
    double value = 0.0;
    const Status status = source_->calculateCounterFromRawValue(handle_, current(), previous(), value);
    if (status == Perf::ERROR_SUCCESS) {
        formattedValue = value;
        return true;
    }
    // A negative result costs this interval its value but is not a failure. Returning false would
    // make collectRaw report one, and the instance would lose its collectable flag.
    if (status == Perf::PDH_CALC_NEGATIVE_DENOMINATOR || status == Perf::PDH_CALC_NEGATIVE_TIMEBASE ||
        status == Perf::PDH_CALC_NEGATIVE_VALUE) {
        reportStatus(status);
        return true;
    }
    logWide(SeverityLevels::Error) << L"Unable to format value for counter " << quoted(path_);
    logStatus(SeverityLevels::Error, status);
    return false;
}

// Logs a status only when it differs from the last one reported for this counter, so a lasting
// condition gives one message instead of one per collection. Good samples don't reset lastStatus_,
// so the same status coming back after them stays quiet too. The value is cleared on each call,
// logged or not.
void CPerfCounterInst::reportStatus(Status status) {
    if (status != lastStatus_) {
        auto& object = objectInstance_.object;
        if (status == Perf::PDH_CSTATUS_NO_OBJECT) {
            // Asked whatever the trace setting, because for a multi-instance object the question
            // itself uses up the report: a missing object is then logged once, not once for each
            // of its counters.
            if (object.mayReportNoObject()) {
                if (traceEnabled())
                    logWide(SeverityLevels::Fine) << L"Object " << quoted(object.name);
                logStatus(SeverityLevels::Fine, status);
            }
        } else {
            if (traceEnabled())
                logWide(SeverityLevels::Fine) << L"Counter " << quoted(path_);
            logStatus(SeverityLevels::Fine, status);
        }
        lastStatus_ = status;
    }
    if (traceEnabled())
        logWide(SeverityLevels::Fine) << L"Setting calculated counter value to NULL";
    formattedValue = noValue;
}

// Zeroing base first gives callers a defined number to test and print even when the source throws,
// which counts as an ordinary failure here.
bool CPerfCounterInst::timeBase(std::int64_t& base) const {
    base = 0;
    try {
        return source_->getCounterTimeBase(handle_, base) == Perf::ERROR_SUCCESS;
    } catch (...) {
        return false;
    }
}

// Gives 0.0 whenever the amount can't be computed. The checks are ordered by need: raw counts and
// raw fractions use the current sample alone, so they return before the previous one is tested.
double CPerfCounterInst::intervalValue() const {
    using namespace Platform::Perf;
    const RawCounter& c = current();
    const RawCounter& p = previous();
    const std::uint32_t type = counter_->type;
    // Built only for the messages that are written.
    const auto pair = [this] { return pairName(); };
    const auto notInitializedOnce = [&] {
        if (traceEnabled())
            logWide(SeverityLevels::Fine)
                << L"\"" << pair()
                << L": Raw calculation failed. Counter's last sample is not correctly initialized.";
        return 0.0;
    };
    const auto notInitializedTwice = [&] {
        if (traceEnabled())
            logWide(SeverityLevels::Fine)
                << L"\"" << pair()
                << L": Raw calculation failed. Counter's two last samples are not correctly initialized.";
        return 0.0;
    };

    if (c.FirstValue == notInitialized) {
        return notInitializedOnce();
    }
    // A raw count is a level, not a growing total, so no difference is taken. SecondValue plays no
    // part in it and is tested only afterwards.
    if (type == PERF_COUNTER_RAWCOUNT || type == PERF_COUNTER_LARGE_RAWCOUNT) {
        const double value = static_cast<double>(c.FirstValue);
        if (traceEnabled())
            logWide(SeverityLevels::Fine) << quoted(pair()) << L": raw count(" << value << L")";
        return value;
    }
    if (c.SecondValue == notInitialized) {
        return notInitializedOnce();
    }
    if (type == PERF_RAW_FRACTION) {
        // The current sample holds both parts of the fraction: 3 over 4 returns 75.
        if (c.SecondValue != 0) {
            const double value =
                100.0 * static_cast<double>(c.FirstValue) / static_cast<double>(c.SecondValue);
            if (traceEnabled())
                logWide(SeverityLevels::Fine)
                    << quoted(pair()) << L": numerator(" << c.FirstValue << L") denominator(" << c.SecondValue
                    << L") fraction(" << value << L")";
            return value;
        }
        logWide(SeverityLevels::Error)
            << quoted(pair()) << L": Raw calculation failed. Counter denominator is zero.";
        return 0.0;
    }
    if (p.FirstValue == notInitialized) {
        return notInitializedTwice();
    }
    // Converting before subtracting rules out integer overflow; values beyond 2^53 lose their
    // lowest digits in exchange.
    const double dN = static_cast<double>(c.FirstValue) - static_cast<double>(p.FirstValue);
    const double dD = static_cast<double>(c.SecondValue) - static_cast<double>(p.SecondValue);
    // A denominator that did not grow gives 0, which avoids dividing by zero.
    const double ratio = dD > 0 ? dN / dD : 0.0;

    // The results in this switch depend on dN alone, while dD and ratio only feed the trace. That
    // is why the previous SecondValue is tested after it and not before.
    switch (type) {
        case PERF_SAMPLE_FRACTION:
            if (traceEnabled())
                logWide(SeverityLevels::Fine) << quoted(pair()) << L": successes(" << dN << L") samples("
                                              << dD << L") fraction(" << 100.0 * ratio << L")";
            return dN;
        case PERF_COUNTER_COUNTER:
        case PERF_COUNTER_BULK_COUNT: {
            std::int64_t base = 0;
            // The time base is fetched for the trace only, and the result is the count, not the
            // rate. With dN 50, dD 200 and base 100, the trace shows a rate of 25 and the method
            // returns 50.
            if (traceEnabled() && timeBase(base))
                logWide(SeverityLevels::Fine) << quoted(pair()) << L": count in the interval(" << dN
                                              << L") ticks in the interval(" << dD << L") time base(" << base
                                              << L") rate(" << static_cast<double>(base) * ratio << L")";
            return dN;
        }
        case PERF_100NSEC_TIMER:
        case PERF_PRECISION_100NS_TIMER:
            if (traceEnabled())
                logWide(SeverityLevels::Fine)
                    << quoted(pair()) << L": 100ns units consumed(" << dN << L") 100ns units in the interval("
                    << dD << L") percent(" << 100.0 * ratio << L") seconds consumed(" << dN / 1e7
                    << L") seconds in the interval(" << dD / 1e7 << L") milliseconds(" << dN * 0.0001 << L")";
            // 10,000 units of 100 ns make a millisecond, so a dN of 2,500,000 returns 250.
            return dN * 0.0001;
        default:
            break;
    }

    if (p.SecondValue == notInitialized) {
        return notInitializedTwice();
    }
    switch (type) {
        // Computed from the current sample alone: SecondValue is the time now and FirstValue the
        // start, both in ticks of base. Start 1,000, now 6,000 and base 1,000 give 5,000 ms. The
        // checks above still apply, so the first sample of an instance yields 0.0.
        case PERF_ELAPSED_TIME: {
            std::int64_t base = 0;
            const bool haveBase = timeBase(base);
            const double value =
                haveBase && base > 0
                    ? (static_cast<double>(c.SecondValue) - static_cast<double>(c.FirstValue)) /
                          static_cast<double>(base) * 1000.0
                    : 0.0;
            if (!haveBase || base <= 0 || c.SecondValue < c.FirstValue || !std::isfinite(value)) {
                logWide(SeverityLevels::Error)
                    << quoted(pair()) << L": Raw calculation failed. Counter time base is invalid: " << base;
                return 0.0;
            }
            if (traceEnabled())
                logWide(SeverityLevels::Fine)
                    << quoted(pair()) << L": current time(" << c.SecondValue << L") start time("
                    << c.FirstValue << L") time base(" << base << L") elapsed milliseconds(" << value << L")";
            return value;
        }
        case PERF_COUNTER_100NS_QUEUELEN_TYPE:
            if (traceEnabled())
                logWide(SeverityLevels::Fine)
                    << quoted(pair()) << L": queue time(" << dN << L") 100ns units in the interval(" << dD
                    << L") average queue length(" << ratio << L")";
            // Queue time of 30,000,000 over an interval of 10,000,000 units is an average length
            // of 3.
            return ratio;
        case PERF_AVERAGE_TIMER: {
            std::int64_t base = 0;
            if (traceEnabled() && timeBase(base))
                logWide(SeverityLevels::Fine)
                    << quoted(pair()) << L": time in the interval(" << dN << L") time base(" << base
                    << L") operations(" << dD << L") average("
                    << (base > 0 && dD != 0 ? dN / static_cast<double>(base) / dD : 0.0) << L")";
            // For the two average types the result is the number of operations in the interval;
            // the average itself appears only in the trace.
            return dD;
        }
        case PERF_AVERAGE_BULK:
            if (traceEnabled())
                logWide(SeverityLevels::Fine) << quoted(pair()) << L": amount in the interval(" << dN
                                              << L") operations(" << dD << L") average(" << ratio << L")";
            return dD;
        case PERF_100NSEC_TIMER_INV:
            if (traceEnabled())
                logWide(SeverityLevels::Fine) << quoted(pair()) << L": percent(" << 100.0 * (1.0 - ratio)
                                              << L") seconds not used(" << dN / 1e7 << L") total seconds("
                                              << dD / 1e7 << L") milliseconds(" << (dD - dN) * 0.0001 << L")";
            // This type counts the time not used, so the result is the rest of the interval: dD
            // 10,000,000 and dN 7,500,000 return 250 ms.
            return (dD - dN) * 0.0001;
        default:
            logWide(SeverityLevels::Error) << L"\"" << pair() << L": Unhandled type: " << type;
            return 0.0;
    }
}

// Needs no previous sample, so it works from the first good read on. It throws where intervalValue
// returns 0.0, which keeps a missing sample from passing for a total of zero. Both values must be
// set, even for types that read FirstValue alone, and types without a running total here, such as
// fractions and averages, end in the default case.
double CPerfCounterInst::cumulativeValue() const {
    using namespace Platform::Perf;
    const RawCounter& c = current();
    const auto pair = [this] { return quoted(objectName() + L":" + counter_->name); };
    if (c.FirstValue == notInitialized || c.SecondValue == notInitialized) {
        throw Common::WideRuntimeError(L"Unable to collect " + pair() +
                                       L": raw counter value collection failure");
    }
    const double first = static_cast<double>(c.FirstValue);
    switch (counter_->type) {
        case PERF_COUNTER_COUNTER:
        case PERF_COUNTER_BULK_COUNT:
        case PERF_COUNTER_RAWCOUNT:
        case PERF_COUNTER_LARGE_RAWCOUNT:
            if (traceEnabled())
                logWide(SeverityLevels::Fine) << pair() << L": FirstValueRaw(" << c.FirstValue
                                              << L") FirstValueDouble(" << first << L")";
            return first;
        case PERF_100NSEC_TIMER:
        case PERF_PRECISION_100NS_TIMER: {
            const double value = first * 0.0001;
            if (traceEnabled())
                logWide(SeverityLevels::Fine)
                    << pair() << L": FirstValueRaw(" << c.FirstValue << L") FirstValueDouble(" << value
                    << L") Raw calculation(" << value << L")";
            return value;
        }
        case PERF_ELAPSED_TIME: {
            std::int64_t base = 0;
            const bool haveBase = timeBase(base);
            const double value = haveBase && base > 0 ? (static_cast<double>(c.SecondValue) - first) /
                                                            static_cast<double>(base) * 1000.0
                                                      : 0.0;
            if (!haveBase || base <= 0 || c.SecondValue < c.FirstValue || !std::isfinite(value)) {
                throw Common::WideRuntimeError(L"Unable to collect " + pair() +
                                               L": invalid counter time base: " + std::to_wstring(base));
            }
            if (traceEnabled())
                logWide(SeverityLevels::Fine) << pair() << L": FirstValueRaw(" << c.FirstValue
                                              << L") FirstValueDouble(" << value << L")";
            return value;
        }
        default:
            throw Common::WideRuntimeError(L"Unable to collect " + pair() + L": Unhandled type: " +
                                           std::to_wstring(counter_->type));
    }
}

}  // namespace System::PDH
