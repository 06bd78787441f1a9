#pragma once
// A counter of a performance object and its per-instance form with the last
// two raw samples, from which the interval and cumulative values are computed.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "pdh/PDHUtilities.hpp"

namespace System::PDH {

class CPerfObjectInst;
class CPerfCounterInst;

// One counter of an object, shared by all its instances.
// Always held by shared pointer (its instances share it).
class CPerfCounter : public std::enable_shared_from_this<CPerfCounter> {
public:
    CPerfCounter(std::wstring name, std::wstring localizedName, std::uint32_t type)
        : name(std::move(name)), localizedName(std::move(localizedName)), type(type) {}
    virtual ~CPerfCounter() = default;
    CPerfCounter(const CPerfCounter&) = delete;
    CPerfCounter& operator=(const CPerfCounter&) = delete;

    virtual void describe() const;
    virtual std::unique_ptr<CPerfCounterInst> createInstance(CPerfObjectInst& objectInstance);

    std::wstring name;           // English, as configured
    std::wstring localizedName;  // used in counter paths
    std::uint32_t type;
    bool collect = true;
};

// One counter of one object instance.
class alignas(64) CPerfCounterInst {
public:
    static constexpr std::int64_t notInitialized = Platform::Perf::NOT_INITIALIZED;
    static constexpr double noValue = -99999.0;
    static constexpr std::uint32_t PDH_FMT_DOUBLE = 0x00000200;

    CPerfCounterInst(CPerfObjectInst& objectInstance, std::shared_ptr<CPerfCounter> counter);
    virtual ~CPerfCounterInst();
    CPerfCounterInst(const CPerfCounterInst&) = delete;
    CPerfCounterInst& operator=(const CPerfCounterInst&) = delete;

    virtual void describe() const;
    virtual bool addToQuery(QueryHandle query);
    virtual bool calculateFormatted();
    virtual bool collectRaw();

    void reportStatus(Status status);
    double formattedValueOrZero() const { return formattedValue == noValue ? 0.0 : formattedValue; }
    // Amount during the last interval, by counter type.
    double intervalValue() const;
    // Amount since the instance started; throws Common::WideRuntimeError.
    double cumulativeValue() const;

    // Takes the counter out of its query (the handle is kept for re-adding).
    void removeFromQuery();
    // Adds the counter again by its stored path; false (old handle kept) on failure.
    Status addAgain(QueryHandle query);

    const CPerfCounter& counter() const { return *counter_; }
    const CPerfObjectInst& objectInstance() const { return objectInstance_; }
    const std::wstring& path() const { return path_; }
    CounterHandle handle() const { return handle_; }
    Status lastStatus() const { return lastStatus_; }
    double formatted() const { return formattedValue; }
    const RawCounter& current() const { return samples_[current_]; }
    const RawCounter& previous() const { return samples_[1 - current_]; }
    // Whether the current sample's status is valid or new data.
    bool hasValidStatus() const;

private:
    std::wstring objectName() const;
    std::wstring pairName() const;  // object:::counter
    bool timeBase(std::int64_t& base) const;
    void markCurrentNotInitialized();

    // What each collection reads and writes comes first, in two cache lines
    // (the class is aligned to them): a group's passes over thousands of
    // counters touch nothing else of them.
    Platform::Perf::PerformanceData* source_;  // sourceOwner_'s
    const CPerfCounter* counter_;              // counterOwner_'s
    CounterHandle handle_ = 0;
    std::array<RawCounter, 2> samples_{};
    int current_ = 0;  // index of `current`; `previous` is the other
    Status lastStatus_ = 0;
    double formattedValue = noValue;
    // Taken once: the hot paths read through it for every counter of every instance.
    std::shared_ptr<Platform::Perf::PerformanceData> sourceOwner_;
    std::shared_ptr<CPerfCounter> counterOwner_;
    CPerfObjectInst& objectInstance_;
    bool inQuery_ = false;
    std::uint32_t formatFlags_ = PDH_FMT_DOUBLE;
    std::wstring path_;
};

}  // namespace System::PDH
