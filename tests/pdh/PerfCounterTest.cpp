// Interval and cumulative calculations by counter type, the failed-read
// sequence, type names and status texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "LogCapture.hpp"
#include "PdhTestSupport.hpp"
#include "logging/WideRuntimeError.hpp"
#include "pdh/PDHGroupCollector.hpp"

using namespace Platform::Perf;
using System::PDH::PDHGroupCollector;
using Testing::FakeHost;
using ::testing::HasSubstr;
using Testing::LogCapture;

namespace {

// The two raw values of a PDH sample. What they hold depends on the counter type: for a 100 ns
// timer the accumulated time and the time stamp, for a raw fraction the numerator and the
// denominator, for elapsed time the start and the current time.
struct Sample {
    std::int64_t first;
    std::int64_t second;
};

// One single-instance object "Calc" with the counter "C" of `type`.
void addCalc(FakeHost& host, std::uint32_t type) {
    host->addObject(L"Calc", false, {{L"C", type}});
}

// The interval value after two collections with these samples.
double intervalOf(std::uint32_t type, Sample previous, Sample current) {
    // Host and collector are new for each call, so no earlier row's sample can serve as the
    // previous one. The first collection supplies the previous sample and the second the current
    // one, so each sample must be set before its collect().
    FakeHost host;
    addCalc(host, type);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"Calc", {L"C"});
    host->setSample(L"Calc", L"", L"C", previous.first, previous.second);
    EXPECT_TRUE(pdh.collect());
    host->setSample(L"Calc", L"", L"C", current.first, current.second);
    EXPECT_TRUE(pdh.collect());
    // True asks for the value calculated from the raw samples, false for the formatted one.
    return pdh.value(L"C", true);
}

TEST(IntervalCalculation, GivesTheAmountOfTheIntervalByCounterType) {
    LogCapture capture(Common::Logging::SeverityLevels::Fine);
    struct Row {
        const char* what;
        std::uint32_t type;
        Sample previous;
        Sample current;
        double expected;
    };
    // Times are in 100 ns units, 10,000 to the millisecond. The first row gives (7,000,000 -
    // 1,000,000) / 10,000 = 600; the time stamps play no part. The inverse timer counts idle time,
    // so busy time is the 600,000,000 that passed minus 540,000,000, or 6000 ms. The average types
    // give the growth of the second value: 250 - 100 = 150 operations. Queue length is 1,200,000 /
    // 600,000,000 = 0.002, and elapsed time is 25,000,000 / 10,000 = 2500 ms, taken from the
    // current sample alone.
    const Row rows[] = {
        {"100 ns timer: milliseconds, not per cent",
         PERF_100NSEC_TIMER,
         {1'000'000, 0},
         {7'000'000, 600'000'000},
         600},
        {"precision timer like the 100 ns timer",
         PERF_PRECISION_100NS_TIMER,
         {0, 0},
         {6'000'000, 600'000'000},
         600},
        {"inverse timer: busy milliseconds",
         PERF_100NSEC_TIMER_INV,
         {0, 0},
         {540'000'000, 600'000'000},
         6000},
        {"counter: count whatever the interval", PERF_COUNTER_COUNTER, {100, 5}, {1300, 9'000'000'000}, 1200},
        {"bulk count", PERF_COUNTER_BULK_COUNT, {1 << 20, 0}, {3 << 20, 10}, 2 << 20},
        {"raw count: current value", PERF_COUNTER_RAWCOUNT, {5, 0}, {42, 0}, 42},
        {"large raw count", PERF_COUNTER_LARGE_RAWCOUNT, {5, 0}, {8'000'000'000, 0}, 8'000'000'000},
        {"raw fraction", PERF_RAW_FRACTION, {0, 0}, {25, 200}, 12.5},
        {"raw fraction with a zero denominator", PERF_RAW_FRACTION, {0, 0}, {25, 0}, 0},
        {"sample fraction: successes", PERF_SAMPLE_FRACTION, {10, 100}, {40, 200}, 30},
        {"average timer: operations, not the average", PERF_AVERAGE_TIMER, {0, 100}, {4'000'000, 250}, 150},
        {"average bulk: operations", PERF_AVERAGE_BULK, {0, 7}, {900, 10}, 3},
        {"queue length over the interval",
         PERF_COUNTER_100NS_QUEUELEN_TYPE,
         {0, 0},
         {1'200'000, 600'000'000},
         0.002},
        {"queue length with no time passed", PERF_COUNTER_100NS_QUEUELEN_TYPE, {0, 50}, {1'200'000, 50}, 0},
        {"elapsed time since the start",
         PERF_ELAPSED_TIME,
         {100, 200},
         {FILETIME_UNIX_EPOCH, FILETIME_UNIX_EPOCH + 25'000'000},
         2500},
        {"elapsed time with the start after now", PERF_ELAPSED_TIME, {0, 0}, {500, 400}, 0},
        {"an unhandled type", PERF_COUNTER_TIMER, {0, 0}, {10, 10}, 0},
    };
    for (const auto& row : rows) {
        EXPECT_NEAR(intervalOf(row.type, row.previous, row.current), row.expected, 1e-9) << row.what;
    }
    // Several rows expect 0 because no value can be worked out. The log is what tells those from a
    // real zero.
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("\"Calc:::C\": Raw calculation failed. Counter denominator is zero."));
    EXPECT_THAT(log,
                HasSubstr("\"Calc:::C\": Raw calculation failed. Counter time base is invalid: 10000000"));
    // 541132032 is PERF_COUNTER_TIMER, 0x20410500, printed in decimal.
    EXPECT_THAT(log, HasSubstr("\"Calc:::C: Unhandled type: 541132032"));
}

TEST(IntervalCalculation, NeedsTwoReadsAndRecoversTwoReadsAfterAFailedOne) {
    LogCapture capture(Common::Logging::SeverityLevels::Fine);
    FakeHost host;
    addCalc(host, PERF_100NSEC_TIMER);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"Calc", {L"C"});

    host->setSample(L"Calc", L"", L"C", 0, 0);
    ASSERT_TRUE(pdh.collect());
    EXPECT_EQ(pdh.value(L"C", true), 0.0) << "one read has no interval";
    // 10,000 units of 100 ns more than the first read make 1 ms.
    host->setSample(L"Calc", L"", L"C", 10'000, 600'000'000);
    ASSERT_TRUE(pdh.collect());
    EXPECT_EQ(pdh.value(L"C", true), 1.0);

    // The bad status belongs to this counter's read, not to the collection, so collect() still
    // returns true and the counter alone loses its value.
    host->setSample(L"Calc", L"", L"C", 20'000, 1'200'000'000, PDH_CSTATUS_INVALID_DATA);
    ASSERT_TRUE(pdh.collect());
    EXPECT_EQ(pdh.value(L"C", true), 0.0) << "the failed read";
    EXPECT_EQ(pdh.value(L"C", false), 0.0) << "no formatted value either";
    host->setSample(L"Calc", L"", L"C", 30'000, 1'800'000'000);
    ASSERT_TRUE(pdh.collect());
    EXPECT_EQ(pdh.value(L"C", true), 0.0) << "its previous sample is the failed one";
    // Both samples are good again: 50,000 - 30,000 = 20,000 units, or 2 ms. The formatted value
    // sets the same 20,000 against the 600,000,000 units that passed, about 0.0033 per cent.
    host->setSample(L"Calc", L"", L"C", 50'000, 2'400'000'000);
    ASSERT_TRUE(pdh.collect());
    EXPECT_EQ(pdh.value(L"C", true), 2.0);
    EXPECT_NEAR(pdh.value(L"C", false), 100.0 * 20'000 / 600'000'000, 1e-12) << "formatted per cent";

    const std::string log = capture.text();
    EXPECT_THAT(
        log,
        HasSubstr(
            "\"Calc:::C: Raw calculation failed. Counter's two last samples are not correctly initialized."));
    EXPECT_THAT(
        log,
        HasSubstr("\"Calc:::C: Raw calculation failed. Counter's last sample is not correctly initialized."));
    EXPECT_THAT(log, HasSubstr("Setting calculated counter value to NULL"));
    EXPECT_THAT(log, HasSubstr("Counter \"\\Calc\\C\""));
}

TEST(CumulativeCalculation, GivesTheTotalSinceTheStartOrThrows) {
    LogCapture capture;
    struct Row {
        std::uint32_t type;
        Sample current;
        double expected;
        const char* error;  // expected text of the failure, or null
    };
    // One collection is enough here, since the total comes from the current sample alone:
    // 6,000,000 / 10,000 = 600 ms for the timers and 600,000,000 / 10,000 = 60,000 ms for elapsed
    // time. Failures throw instead of giving 0: a start after the current time (10 against 5), a
    // type without a cumulative value, or a first value of NOT_INITIALIZED. PERF_AVERAGE_TIMER has
    // an interval value but no cumulative one.
    const Row rows[] = {
        {PERF_COUNTER_COUNTER, {1200, 5}, 1200, nullptr},
        {PERF_COUNTER_BULK_COUNT, {4096, 5}, 4096, nullptr},
        {PERF_COUNTER_RAWCOUNT, {7, 0}, 7, nullptr},
        {PERF_COUNTER_LARGE_RAWCOUNT, {1LL << 40, 0}, static_cast<double>(1LL << 40), nullptr},
        {PERF_100NSEC_TIMER, {6'000'000, 1}, 600, nullptr},
        {PERF_PRECISION_100NS_TIMER, {6'000'000, 1}, 600, nullptr},
        {PERF_ELAPSED_TIME, {FILETIME_UNIX_EPOCH, FILETIME_UNIX_EPOCH + 600'000'000}, 60'000, nullptr},
        {PERF_ELAPSED_TIME, {10, 5}, 0, "Unable to collect \"Calc:C\": invalid counter time base: 10000000"},
        {PERF_AVERAGE_TIMER, {10, 5}, 0, "Unable to collect \"Calc:C\": Unhandled type: 805438464"},
        {PERF_COUNTER_RAWCOUNT,
         {NOT_INITIALIZED, 0},
         0,
         "Unable to collect \"Calc:C\": raw counter value collection failure"},
    };
    for (const auto& row : rows) {
        FakeHost host;
        addCalc(host, row.type);
        PDHGroupCollector pdh(Testing::fastTimings);
        pdh.initialize(L"Calc", {L"C"});
        host->setSample(L"Calc", L"", L"C", row.current.first, row.current.second);
        ASSERT_TRUE(pdh.collect());
        // The cast is unchecked and holds because addCalc() registers a single-instance object.
        // front() is the one object that initialize() was given.
        const auto* counter = static_cast<System::PDH::CPerfSingletonObject&>(*pdh.objects().front())
                                  .instance->counterNamed(L"C");
        ASSERT_NE(counter, nullptr);
        if (row.error == nullptr) {
            EXPECT_DOUBLE_EQ(counter->cumulativeValue(), row.expected) << row.type;
        } else {
            try {
                // A throw skips the next line, so reaching that line means the expected error did
                // not come.
                counter->cumulativeValue();
                ADD_FAILURE() << "no failure for type " << row.type;
            } catch (const Common::WideRuntimeError& error) {
                EXPECT_EQ(std::string(error.what()), row.error);
            }
        }
    }
}

TEST(PdhTexts, TypeNamesAndStatusTexts) {
    LogCapture capture;
    EXPECT_EQ(System::PDH::counterTypeName(PERF_100NSEC_TIMER), L"PERF_100NSEC_TIMER");
    EXPECT_EQ(System::PDH::counterTypeName(PERF_COUNTER_COUNTER), L"PERF_COUNTER_COUNTER");
    EXPECT_EQ(System::PDH::counterTypeName(PERF_COUNTER_HISTOGRAM_TYPE), L"PERF_COUNTER_HISTOGRAM_TYPE");
    EXPECT_EQ(System::PDH::counterTypeName(PERF_COUNTER_RAWCOUNT_HEX), L"PERF_COUNTER_RAWCOUNT_HEX");
    EXPECT_EQ(System::PDH::counterTypeName(PERF_PRECISION_OBJECT_TIMER), L"PERF_PRECISION_OBJECT_TIMER");
    EXPECT_EQ(System::PDH::counterTypeName(0x12345678), L"Unknown Counter Type");

    FakeHost host;
    // A status without a known text is shown as hex alone, padded to at least four digits; one
    // with a text has the code in brackets after it.
    EXPECT_EQ(System::PDH::statusText(1), L"0x0001");
    EXPECT_EQ(System::PDH::statusText(PDH_NO_DATA), L"No data to return. (0x800007D5)");
}

}  // namespace
