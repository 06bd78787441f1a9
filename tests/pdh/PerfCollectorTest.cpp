// Collection attempts, the query reset and the "Paging File" case, against a
// scripted host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.hpp"
#include "PdhTestSupport.hpp"
#include "pdh/PDHGroupCollector.hpp"

using namespace Platform::Perf;
using System::PDH::PDHGroupCollector;
using Testing::FakeHost;
using ::testing::HasSubstr;
using Testing::LogCapture;
using ::testing::Not;

namespace {

// The search resumes one character past the start of each match, so overlapping matches count too:
// "aa" in "aaa" gives 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// "Memory" with one raw count, collected through a group collector.
class MemoryCollector : public ::testing::Test {
protected:
    // The object and its sample go into the fake before initialize() names them, and that one
    // sample serves each later collection.
    void SetUp() override {
        host->addObject(L"Memory", false, {{L"Available Bytes", PERF_COUNTER_LARGE_RAWCOUNT}});
        host->setSample(L"Memory", L"", L"Available Bytes", 4096, 0);
        pdh.initialize(L"Memory", {L"Available Bytes"});
    }

    // Declaration order matters: members are destroyed in reverse, so the collector goes while the
    // fake host is still installed, and the log capture, built first, outlasts both.
    LogCapture capture;
    FakeHost host;
    PDHGroupCollector pdh{Testing::fastTimings};
};

TEST_F(MemoryCollector, RetriesAFailedCollectionAfterAPause) {
    // One scripted status makes one call fail; once the list is used up, collection succeeds
    // again. Hence one failure means two calls.
    host->collectStatuses = {PDH_NO_DATA};

    EXPECT_TRUE(pdh.collect());
    EXPECT_EQ(host->collectCalls, 2);
    EXPECT_EQ(pdh.value(L"Available Bytes", true), 4096.0);
    const std::string log = capture.text();
    // The first attempt counts as 1, so the first retry is 2 of 3. Counting instead of searching
    // shows that the message is logged once for the one retry.
    EXPECT_EQ(count(log, "Reattempt of PdhCollectQueryData() for \"Memory\" 2 of 3 using query 0x"), 1u);
    EXPECT_THAT(log, HasSubstr("PDH query failed for \"Memory\" with error code: 0x800007D5"));
    EXPECT_THAT(log, Not(HasSubstr("Resetting the PDH query")));
}

TEST_F(MemoryCollector, ResetsTheQueryAfterThreeFailuresAndRecovers) {
    const int opensBefore = host->openCalls;
    // Three failures use up the attempts on the first query. The fourth call, made on the
    // replacement query, finds no scripted status left and succeeds.
    host->collectStatuses = {PDH_NO_DATA, PDH_INVALID_DATA, PDH_NO_DATA};

    EXPECT_TRUE(pdh.collect());
    EXPECT_EQ(host->collectCalls, 4);
    EXPECT_EQ(host->openCalls, opensBefore + 1) << "a replacement query";
    EXPECT_EQ(host->refreshCalls, 1);
    // Two here would mean that the old query's counter was left behind; none, that it was not
    // added to the new query.
    EXPECT_EQ(host->liveCounters(), 1u) << "the counter moved to the new query";
    EXPECT_EQ(pdh.value(L"Available Bytes", true), 4096.0);

    const std::string log = capture.text();
    EXPECT_THAT(log,
                HasSubstr("Error: Unable to collect data for \"Memory\" counters registered with query 0x"));
    EXPECT_THAT(log, HasSubstr(". Last status: 0x800007D5"));
    EXPECT_THAT(log, HasSubstr("No data to return. (0x800007D5)"));
    EXPECT_THAT(
        log,
        HasSubstr("PDH collection failed for \"Memory\". Resetting the PDH query and retrying collection."));
    EXPECT_THAT(log, HasSubstr("Created replacement PDH query for \"Memory\": 0x"));
    EXPECT_THAT(log, HasSubstr("Info: PDH collection recovered after query reset for \"Memory\"."));
}

TEST_F(MemoryCollector, GivesUpAfterSixAttempts) {
    // Three attempts on the original query plus three on its replacement. A seventh call would
    // succeed and hide the failure.
    host->collectStatuses.assign(6, PDH_NO_DATA);

    EXPECT_FALSE(pdh.collect());
    EXPECT_EQ(host->collectCalls, 6);
    EXPECT_THAT(capture.text(), HasSubstr("Error: PDH collection failed after query reset for \"Memory\"."));

    // The next collection starts over with the rebuilt query.
    EXPECT_TRUE(pdh.collect());
}

TEST_F(MemoryCollector, AResetThatCannotRefreshTheObjectListFails) {
    host->collectStatuses.assign(3, PDH_NO_DATA);
    // A reset needs a refreshed object list before it collects again, and the refresh has three
    // attempts of its own. When these fail, no fourth collection is tried, so collectCalls stays
    // at 3.
    host->refreshStatuses.assign(3, PDH_INVALID_DATA);

    EXPECT_FALSE(pdh.collect());
    EXPECT_EQ(host->collectCalls, 3);
    EXPECT_EQ(host->refreshCalls, 3);
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Reattempt of PdhEnumObjects() for \"Memory\" 3 of 3"));
    EXPECT_THAT(
        log,
        HasSubstr(
            "Unable to refresh PDH object list for \"Memory\" after 3 attempts. Last status: 0xC0000BC6"));
    EXPECT_THAT(log, HasSubstr("PDH query reset failed for \"Memory\"."));
}

TEST_F(MemoryCollector, AReplacementQueryThatCannotBeOpenedFails) {
    host->collectStatuses.assign(3, PDH_NO_DATA);
    // Set after SetUp has initialized the collector, so this status meets the opening of the
    // replacement query.
    host->openStatuses = {PDH_MEMORY_ALLOCATION_FAILURE};

    EXPECT_FALSE(pdh.collect());
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("Unable to open replacement performance query for \"Memory\""));
    EXPECT_THAT(log, HasSubstr("PDH query reset failed for \"Memory\"."));
}

TEST(PerfCollector, PagingFileNoDataIsNeitherRetriedNorReset) {
    LogCapture capture;
    FakeHost host;
    host->addObject(L"Paging File", true, {{L"% Usage", PERF_RAW_FRACTION}}, {L"_Total"});
    host->setSample(L"Paging File", L"_Total", L"% Usage", 1, 2);
    PDHGroupCollector pdh(Testing::fastTimings);
    pdh.initialize(L"Paging File", {L"% Usage"});
    const int opensBefore = host->openCalls;
    // A second attempt would succeed, as just one failure is scripted. The false result and the
    // single call together show that the no-data status ended the collection at once.
    host->collectStatuses = {PDH_NO_DATA};

    EXPECT_FALSE(pdh.collect());
    EXPECT_EQ(host->collectCalls, 1);
    EXPECT_EQ(host->openCalls, opensBefore);
    const std::string log = capture.text();
    EXPECT_THAT(
        log, HasSubstr("Warning: Skipping in-process retry for \"Paging File\" after PDH status 0x800007D5 "
                       "because this Linux performance provider path can fault during retry."));
    // The same event is logged as an error for "Memory", but as a warning here.
    EXPECT_THAT(
        log, HasSubstr("Warning: Unable to collect data for \"Paging File\" counters registered with query"));
    EXPECT_THAT(
        log, HasSubstr("Warning: PDH collection for \"Paging File\" will continue without query reset after "
                       "status 0x800007D5."));
    EXPECT_THAT(log, Not(HasSubstr("Resetting the PDH query")));
}

}  // namespace
