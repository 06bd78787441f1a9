/*
 * Tests the WMI providers and their shared run() logic against scripted answers instead of a real
 * management source. A test fills the script of the Fixture's source, runs a provider over the
 * connection, then checks the provider's accessors and the recorded query text. The script is read
 * at each query, so one test can change it between runs on the same connection. Failures arrive as
 * WideRuntimeError, which errorOf turns into text; a stalled or missing enumeration is checked
 * through the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "LogCapture.hpp"
#include "wmi/Providers.hpp"

using namespace System::WMI;
using Platform::ManagementObject;
using Platform::ManagementResults;
using ::testing::HasSubstr;

namespace {

// A management source that answers every query with a scripted result.
class ScriptedSource : public Platform::ManagementSource {
public:
    // failure wins over noEnumerator, and both win over objects. An untouched script gives an
    // enumeration that ends at once.
    struct Script {
        std::vector<ManagementObject> objects;
        bool timeOutAfterObjects = false;
        bool noEnumerator = false;
        std::optional<std::wstring> failure;
    };
    Script script;
    std::vector<std::wstring> queries;

    std::unique_ptr<ManagementResults> execQuery(const std::wstring& query) override {
        // Recorded before any scripted failure, so failed queries are listed too.
        queries.push_back(query);
        if (script.failure) {
            throw Platform::ManagementError(*script.failure);
        }
        if (script.noEnumerator) {
            return nullptr;
        }
        // Results takes its own copy of the objects, so reading them leaves the script intact for
        // the next query.
        return std::make_unique<Results>(script);
    }

private:
    class Results : public ManagementResults {
    public:
        explicit Results(const Script& script)
            : objects_(script.objects.begin(), script.objects.end()), timeOut_(script.timeOutAfterObjects) {}
        // The timeout argument is ignored: a scripted stall is reported at once and the test does
        // not really wait.
        Next next(std::chrono::milliseconds, ManagementObject& object) override {
            if (objects_.empty()) {
                return timeOut_ ? Next::TimedOut : Next::Done;
            }
            object = objects_.front();
            objects_.pop_front();
            return Next::Object;
        }

    private:
        std::deque<ManagementObject> objects_;
        bool timeOut_;
    };
};

// The value types matter: numbers are stored as int32 and text as wide strings, and a provider
// rejects a field of the wrong type, as the failure test below shows.
ManagementObject processor(int cores, int logical, int speed) {
    return ManagementObject{{{L"Name", std::wstring(L"Xeon")},
                             {L"Description", std::wstring(L"Intel64 Family 6")},
                             {L"MaxClockSpeed", std::int32_t{speed}},
                             {L"NumberOfCores", std::int32_t{cores}},
                             {L"NumberOfLogicalProcessors", std::int32_t{logical}}}};
}

// Returns "" when run() succeeds. Exceptions of other types pass through and fail the test.
std::string errorOf(Executor& executor) {
    try {
        executor.run();
    } catch (const WideRuntimeError& error) {
        return error.what();
    }
    return "";
}

// source must be declared before connection, which is initialised from it. Both share the object,
// so tests can still alter the script afterwards.
struct Fixture {
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    WmiConnection connection{source};
};

}  // namespace

TEST(WmiProviders, ProcessorCountsAreSummedOverPackages) {
    Fixture f;
    // Two packages of 4 cores and 8 logical processors give 8 and 16 in total, and 16 / 8 = 2
    // threads per core. The expected speed, 3000, is both the later and the larger of the two.
    f.source->script.objects = {processor(4, 8, 2400), processor(4, 8, 3000)};
    Providers::Win32_Processor cpu(f.connection);
    cpu.run();
    EXPECT_EQ(f.source->queries, std::vector<std::wstring>{L"SELECT * FROM Win32_Processor"});
    EXPECT_EQ(cpu.chipCount(), 2u);
    EXPECT_EQ(cpu.coreCount(), 8u);
    EXPECT_EQ(cpu.logicalProcessorCount(), 16u);
    EXPECT_EQ(cpu.threadsPerCore(), 2u);
    EXPECT_EQ(cpu.speed(), "3000");
    EXPECT_EQ(cpu.name(), "Xeon");

    // Never run, so there are no cores to divide by; the answer has to be 0.
    Providers::Win32_Processor none(f.connection);
    EXPECT_EQ(none.threadsPerCore(), 0u);
}

TEST(WmiProviders, ServicesOfOneProcessAreJoinedInQueryOrder) {
    Fixture f;
    auto service = [](const wchar_t* name, int pid) {
        return ManagementObject{{{L"DisplayName", std::wstring(name)}, {L"ProcessId", std::int32_t{pid}}}};
    };
    // Process 7 appears twice, with names that are not in alphabetical order, so the joined text
    // shows that query order is kept. The lookup takes the PID as text although the row holds an
    // integer, and an unknown PID gives "".
    f.source->script.objects = {service(L"Print Spooler", 40), service(L"Remote Procedure Call", 7),
                                service(L"DCOM Launcher", 7)};
    Providers::Win32_Service services(f.connection);
    services.run();
    EXPECT_EQ(f.source->queries,
              std::vector<std::wstring>{L"SELECT DisplayName,ProcessId FROM Win32_Service where State='Running'"});
    EXPECT_EQ(services.serviceNames("7"), "Remote Procedure Call, DCOM Launcher");
    EXPECT_EQ(services.serviceNames("40"), "Print Spooler");
    EXPECT_EQ(services.serviceNames("41"), "");
}

TEST(WmiProviders, OperatingSystemDomainAndCommandLine) {
    Fixture f;
    f.source->script.objects = {ManagementObject{{{L"Caption", std::wstring(L"Debian GNU/Linux 12 (bookworm)")},
                                                  {L"Version", std::wstring(L"6.1.0-18-amd64")},
                                                  {L"OSArchitecture", std::wstring(L"64-bit")}}}};
    Providers::Win32_OperatingSystem os(f.connection);
    os.run();
    EXPECT_EQ(os.caption(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(os.version(), "6.1.0-18-amd64");
    EXPECT_EQ(os.architecture(), "64-bit");

    // Replaces the earlier row, so each provider sees only the fields it asks for.
    f.source->script.objects = {ManagementObject{{{L"Domain", std::wstring(L"corp.example")}}}};
    Providers::Win32_ComputerSystem system(f.connection);
    system.run();
    EXPECT_EQ(system.domain(), "corp.example");

    f.source->script.objects = {ManagementObject{{{L"CommandLine", std::wstring(L"/usr/sbin/sshd -D")}}}};
    Providers::Win32_FullCommandName command(f.connection, 812);
    command.run();
    // back() is needed because the source has by now recorded the queries of all three providers.
    // The PID 812 ends up as quoted text in the query.
    EXPECT_EQ(f.source->queries.back(), L"SELECT CommandLine FROM Win32_Process WHERE Handle='812'");
    EXPECT_EQ(command.commandLine(), L"/usr/sbin/sshd -D");
}

TEST(WmiExecutor, FailuresCarryTheQueryAndTheReason) {
    Fixture f;
    Providers::Win32_OperatingSystem os(f.connection);
    f.source->script.failure = L"Unsupported management query";
    EXPECT_EQ(errorOf(os), "ExecQuery failed for 'SELECT * FROM Win32_OperatingSystem': Unsupported management query");

    // Has to be cleared first, since a set failure hides the objects. The same provider is then
    // run again, so an earlier failure must not block a later run.
    f.source->script.failure.reset();
    // std::monostate is a property that is present but holds no value; for a text field this is an
    // error, not an empty string.
    f.source->script.objects = {ManagementObject{{{L"Caption", std::wstring(L"x")}, {L"Version", std::monostate{}},
                                                  {L"OSArchitecture", std::wstring(L"64-bit")}}}};
    EXPECT_EQ(errorOf(os), "Failed to retrieve string value for field 'Version'");
    f.source->script.objects = {processor(4, 8, 2400)};
    // The text "4" in place of the integer 4: the provider must refuse it, not convert it.
    f.source->script.objects[0].properties[L"NumberOfCores"] = std::wstring(L"4");
    Providers::Win32_Processor cpu(f.connection);
    EXPECT_EQ(errorOf(cpu), "Failed to retrieve integer value for field 'NumberOfCores'");

    // A connection without a source fails before any query is sent, with a message of its own that
    // still names the query.
    WmiConnection closed;
    Providers::Win32_OperatingSystem unavailable(closed);
    EXPECT_FALSE(closed.isAvailable());
    EXPECT_EQ(errorOf(unavailable), "WMI connection unavailable to execute query: SELECT * FROM Win32_OperatingSystem");
}

TEST(WmiExecutor, StalledEnumerationKeepsWhatArrivedAndWarns) {
    // Created before the providers run, so that their messages reach the captured file.
    Testing::LogCapture log;
    Fixture f;
    f.source->script.objects = {processor(2, 4, 2000)};
    // One object arrives and then the stall: run() must return normally and keep that one
    // processor.
    f.source->script.timeOutAfterObjects = true;
    Providers::Win32_Processor cpu(f.connection);
    EXPECT_EQ(errorOf(cpu), "");
    EXPECT_EQ(cpu.chipCount(), 1u);

    // The source now returns null before it looks at timeOutAfterObjects, so that flag can stay
    // set. A plain run() is enough, since an exception would fail the test.
    f.source->script.noEnumerator = true;
    Providers::Win32_Processor empty(f.connection);
    empty.run();
    // Read once, after both runs, because text() shuts the log down. The expected strings stop
    // before the elapsed times, which vary from run to run.
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("Warning: WMI query enumeration timed out after 10000 ms for query: SELECT * FROM "
                                "Win32_Processor. Results returned: 1. Elapsed time: "));
    EXPECT_THAT(text, HasSubstr("Debug: No items returned for query after "));
}
