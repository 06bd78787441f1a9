#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/Management.hpp"
#include "platform/linux/ManagementReaders.hpp"

using namespace Platform;
using namespace Platform::LinuxManagement;

namespace {

const std::string kHosts = std::string(ORBEL_FIXTURES) + "/hosts";

std::vector<ManagementObject> all(ManagementSource& source, const std::wstring& query) {
    auto results = source.execQuery(query);
    std::vector<ManagementObject> objects;
    if (!results) {
        return objects;
    }
    ManagementObject object;
    while (results->next(std::chrono::milliseconds(10000), object) == ManagementResults::Next::Object) {
        objects.push_back(object);
        object = {};
    }
    return objects;
}

std::wstring text(const ManagementObject& object, const std::wstring& name) {
    auto it = object.properties.find(name);
    if (it == object.properties.end() || !std::holds_alternative<std::wstring>(it->second)) {
        ADD_FAILURE() << "no string property " << utf8FromWide(name);
        return {};
    }
    return std::get<std::wstring>(it->second);
}

std::int32_t number(const ManagementObject& object, const std::wstring& name) {
    auto it = object.properties.find(name);
    if (it == object.properties.end() || !std::holds_alternative<std::int32_t>(it->second)) {
        ADD_FAILURE() << "no integer property " << utf8FromWide(name);
        return -1;
    }
    return std::get<std::int32_t>(it->second);
}

std::vector<std::wstring> names(const ManagementObject& object) {
    std::vector<std::wstring> result;
    for (const auto& [name, value] : object.properties) {
        result.push_back(name);
    }
    return result;
}

struct utsname hostUname() {
    struct utsname names {};
    EXPECT_EQ(::uname(&names), 0);
    return names;
}

}  // namespace

// ---- WQL ----

TEST(Wql, AcceptedShapes) {
    struct Case {
        std::wstring query;
        std::wstring className;
        std::vector<std::wstring> properties;
        std::optional<std::pair<std::wstring, std::wstring>> where;
    };
    const std::vector<Case> cases{
        {L"SELECT * FROM Win32_OperatingSystem", L"Win32_OperatingSystem", {}, {}},
        {L"select * from Win32_Processor", L"Win32_Processor", {}, {}},
        {L"  SeLeCt   *   FrOm   Win32_ComputerSystem  ", L"Win32_ComputerSystem", {}, {}},
        {L"SELECT*FROM Win32_Processor", L"Win32_Processor", {}, {}},
        {L"SELECT CommandLine FROM Win32_Process WHERE Handle='4242'",
         L"Win32_Process",
         {L"CommandLine"},
         std::pair{L"Handle", L"4242"}},
        {L"SELECT DisplayName,ProcessId FROM Win32_Service where State='Running'",
         L"Win32_Service",
         {L"DisplayName", L"ProcessId"},
         std::pair{L"State", L"Running"}},
        {L"SELECT DisplayName , ProcessId FROM Win32_Service WHERE State = 'Running'",
         L"Win32_Service",
         {L"DisplayName", L"ProcessId"},
         std::pair{L"State", L"Running"}},
        {L"SELECT a,b ,c FROM X", L"X", {L"a", L"b", L"c"}, {}},
        {L"SELECT Name FROM X WHERE Name='with space and \x00e9'",
         L"X",
         {L"Name"},
         std::pair{L"Name", L"with space and \x00e9"}},
        {L"SELECT Name FROM X WHERE Name=''", L"X", {L"Name"}, std::pair{L"Name", L""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8FromWide(c.query));
        auto parsed = parseWql(c.query);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->className, c.className);
        EXPECT_EQ(parsed->properties, c.properties);
        ASSERT_EQ(parsed->where.has_value(), c.where.has_value());
        if (c.where) {
            EXPECT_EQ(parsed->where->property, c.where->first);
            EXPECT_EQ(parsed->where->value, c.where->second);
        }
    }
}

TEST(Wql, RejectedTexts) {
    const std::vector<std::wstring> rejected{
        L"",
        L"SELECT",
        L"SELECT * FROM",
        L"SELECT FROM Win32_Processor",
        L"SELECT * Win32_Processor",
        L"SELECT *, Name FROM Win32_Processor",
        L"SELECT Name, FROM Win32_Processor",
        L"SELECT Name,,Caption FROM X",
        L"DELETE * FROM Win32_Processor",
        L"SELECT * FROM Win32_Processor WHERE",
        L"SELECT * FROM Win32_Processor WHERE Name",
        L"SELECT * FROM Win32_Processor WHERE Name=",
        L"SELECT * FROM Win32_Processor WHERE Name='open",
        L"SELECT * FROM Win32_Processor WHERE Name=unquoted",
        L"SELECT * FROM Win32_Processor WHERE Name=\"double\"",
        L"SELECT * FROM Win32_Processor WHERE Name>'1'",
        L"SELECT * FROM Win32_Processor WHERE Name='a' AND Caption='b'",
        L"SELECT * FROM Win32_Processor trailing",
        L"SELECT * FROM Win32_Processor;",
        L"SELECT * FROM 1Class",
        L"SELECT * FROM where",
        L"ASSOCIATORS OF {Win32_Process.Handle='1'}",
    };
    for (const auto& query : rejected) {
        EXPECT_FALSE(parseWql(query).has_value()) << utf8FromWide(query);
    }
}

TEST(Wql, UnsupportedQueriesThrowWithTheText) {
    auto source = hostManagementSource(kHosts + "/dual");
    const std::vector<std::wstring> unsupported{
        L"SELECT * FROM",                                                // not a query
        L"SELECT * FROM Win32_BIOS",                                     // unknown class
        L"SELECT Caption, Bogus FROM Win32_OperatingSystem",             // unknown property
        L"SELECT * FROM Win32_OperatingSystem WHERE Bogus='1'",          // unknown condition
        L"SELECT CommandLine FROM Win32_Process",                        // every process
        L"SELECT CommandLine FROM Win32_Process WHERE CommandLine='x'",  // not by handle
    };
    for (const auto& query : unsupported) {
        try {
            source->execQuery(query);
            ADD_FAILURE() << "accepted " << utf8FromWide(query);
        } catch (const ManagementError& error) {
            EXPECT_EQ(error.text(), L"Unsupported management query: " + query);
            EXPECT_EQ(std::string(error.what()), "Unsupported management query: " + utf8FromWide(query));
        }
    }
}

TEST(Wql, ErrorTextIsUtf8InWhat) {
    ManagementError error(L"caf\x00e9 \x20ac \x1F600");
    EXPECT_EQ(std::string(error.what()), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(error.text(), L"caf\x00e9 \x20ac \x1F600");
}

TEST(Wql, TextConversions) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    const std::vector<Case> roundTrips{{"", L""},
                                       {"plain", L"plain"},
                                       {"\xC3\xA9t\xC3\xA9", L"\x00e9t\x00e9"},
                                       {"\xF0\x9F\x98\x80", L"\x1F600"}};
    for (const auto& c : roundTrips) {
        EXPECT_EQ(wideFromUtf8(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(utf8FromWide(c.wide), c.utf8) << c.utf8;
    }
    const std::vector<Case> malformed{
        {"a\xFF"
         "b",
         L"a\xFFFD"
         "b"},                        // invalid lead byte
        {"a\xC3", L"a\xFFFD"},        // cut short
        {"\xC0\xAF", L"\xFFFD"},      // overlong
        {"\xED\xA0\x80", L"\xFFFD"},  // surrogate
    };
    for (const auto& c : malformed) {
        EXPECT_EQ(wideFromUtf8(c.utf8), c.wide);
    }
}

// ---- Pure readers ----

TEST(ManagementReaders, OsReleaseCaption) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\n", "Fedora"},
        {"NAME='Alpine Linux'\nPRETTY_NAME=\n", "Alpine Linux"},
        {"# PRETTY_NAME=\"commented\"\nNAME=\"Quoted \\\"name\\\" \\\\ here\"\n", "Quoted \"name\" \\ here"},
        {"  PRETTY_NAME = \"Spaced\"  \r\n", "Spaced"},
        {"ID=debian\n", "Linux"},
        {"", "Linux"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(osReleaseCaption(input), expected) << input;
    }
}

TEST(ManagementReaders, ArchitectureFromMachine) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x86_64", "64-bit"},  {"aarch64", "64-bit"}, {"ppc64le", "64-bit"}, {"s390x", "64-bit"},
        {"riscv64", "64-bit"}, {"i686", "32-bit"},    {"armv7l", "32-bit"},  {"", "32-bit"},
    };
    for (const auto& [machine, expected] : cases) {
        EXPECT_EQ(architectureOf(machine), expected) << machine;
    }
}

TEST(ManagementReaders, DomainFromHostnameAndResolver) {
    struct Case {
        std::string hostname;
        std::string resolv;
        std::string domain;
    };
    const std::vector<Case> cases{
        {"web01.prod.example.org\n", "search other.example\n", "prod.example.org"},
        {"web01\n", "nameserver 192.0.2.1\nsearch a.example b.example\n", "a.example"},
        {"web01\n", "domain first.example\nsearch second.example\n", "second.example"},
        {"web01\n", "search first.example\ndomain\tsecond.example\n", "second.example"},
        {"", "# search commented.example\n; domain also.example\nnameserver 192.0.2.1\n", ""},
        {"# comment\nweb01.lab.example\n", "", "lab.example"},
        {"web01\n", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domainOf(c.hostname, c.resolv), c.domain) << c.hostname << "|" << c.resolv;
    }
}

TEST(ManagementReaders, CommandLineFromCmdline) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/bin/prog\0-a\0b c\0"s, "/bin/prog -a b c"},
        {"/bin/prog\0"s, "/bin/prog"},
        {"title rewritten\0\0\0\0"s, "title rewritten"},
        {"no terminator"s, "no terminator"},
        {"a\0\0b\0"s, "a  b"},
        {""s, std::nullopt},
        {"\0"s, std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        EXPECT_EQ(commandLineOf(content), expected);
    }
}

TEST(ManagementReaders, CpuinfoTopology) {
    struct Case {
        const char* what;
        std::string cpuinfo;
        std::vector<std::int32_t> cores;
        std::vector<std::size_t> logical;
    };
    const std::vector<Case> cases{
        {"core ids counted per package",
         "processor: 0\nphysical id: 0\ncore id: 0\ncpu cores: 9\n\n"
         "processor: 1\nphysical id: 0\ncore id: 0\n\n"
         "processor: 2\nphysical id: 1\ncore id: 0\n\n"
         "processor: 3\nphysical id: 1\ncore id: 1\n",
         {1, 2},
         {2, 2}},
        {"cpu cores without core ids",
         "processor: 0\nphysical id: 3\ncpu cores: 2\n\nprocessor: 1\nphysical id: 3\n",
         {2},
         {2}},
        {"no topology at all", "processor: 0\n\nprocessor: 1\n\nprocessor: 2\n", {3}, {3}},
        {"shared lines outside the blocks",
         "Processor: AArch64 rev 4\n\nprocessor: 0\nBogoMIPS: 50\n\nprocessor: 1\nBogoMIPS: 50\n\nHardware: "
         "board\n",
         {2},
         {2}},
        {"empty", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto packages = parseCpuinfo(c.cpuinfo);
        std::vector<std::int32_t> cores;
        std::vector<std::size_t> logical;
        for (const auto& package : packages) {
            cores.push_back(package.cores);
            logical.push_back(package.processors.size());
        }
        EXPECT_EQ(cores, c.cores);
        EXPECT_EQ(logical, c.logical);
    }
}

TEST(ManagementReaders, CpuinfoNamesAndSpeed) {
    const auto packages = parseCpuinfo(
        "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 1\nmodel name\t: AMD EPYC "
        "7713\n"
        "stepping\t: 1\ncpu MHz\t\t: 1999.5\n");
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].name, "AMD EPYC 7713");
    EXPECT_EQ(packages[0].description, "AuthenticAMD Family 25 Model 1 Stepping 1");
    EXPECT_EQ(packages[0].cpuinfoMhz, 2000);

    const auto partial = parseCpuinfo("processor: 0\ncpu family: 6\ncpu MHz: garbage\n");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].name, "");
    EXPECT_EQ(partial[0].description, "Family 6");
    EXPECT_EQ(partial[0].cpuinfoMhz, 0);
}

TEST(ManagementReaders, SystemctlShowBlocks) {
    const std::string show =
        "MainPID=500\nId=first.service\nDescription=First Service\n"
        "\n"
        "Id=second.service\nDescription=Second = with equals\nMainPID=500\n"
        "\n"
        "Id=oneshot.service\nMainPID=0\nDescription=Exited but running\n"
        "\n"
        "Id=nameless.service\nMainPID=77\nDescription=\n"
        "\n"
        "Id=garbage.service\nMainPID=abc\nDescription=Garbage\n"
        "\n\n";
    const auto services = parseSystemctlShow(show);
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0].id, "first.service");
    EXPECT_EQ(services[0].displayName, "First Service");
    EXPECT_EQ(services[0].mainPid, 500);
    EXPECT_EQ(services[1].id, "second.service");
    EXPECT_EQ(services[1].displayName, "Second = with equals");
    EXPECT_EQ(services[1].mainPid, 500);
    EXPECT_EQ(services[2].displayName, "nameless.service");
    EXPECT_EQ(services[2].mainPid, 77);
    EXPECT_TRUE(parseSystemctlShow("").empty());
}

TEST(ManagementReaders, ListedServiceUnits) {
    const std::string listed =
        "cron.service      loaded active running Regular background program processing daemon\n"
        "\xE2\x97\x8F odd.service loaded active running Marked unit\n"
        "dbus.service      loaded active running D-Bus System Message Bus\n"
        "\n"
        "garbage line\n";
    EXPECT_EQ(parseServiceUnits(listed),
              (std::vector<std::string>{"cron.service", "odd.service", "dbus.service"}));
}

// ---- Fixture hosts ----

struct ProcessorExpectation {
    std::wstring name;
    std::wstring description;
    std::int32_t maxClockSpeed;
    std::int32_t cores;
    std::int32_t logical;
};

struct HostExpectation {
    std::string host;
    std::wstring caption;
    std::wstring version;  // empty: the running kernel's release
    std::wstring architecture;
    std::vector<ProcessorExpectation> processors;
    std::wstring domain;
};

TEST(ManagementParsers, RatedSpeedFromModelName) {
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
        {"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", 2100},
        {"Intel(R) Core(TM)2 CPU 6600 @ 2.40GHz", 2400},
        {"Intel(R) Celeron(R) CPU @ 1.995GHz", 1995},
        {"Intel(R) Pentium(R) M processor @ 800MHz", 800},
        {"Weird @ 3.00GHz  \n", 3000},
        {"AMD EPYC 7B13", std::nullopt},
        {"CPU @ ", std::nullopt},
        {"CPU @ 2.40", std::nullopt},
        {"CPU @ 2.40THz", std::nullopt},
        {"CPU @ GHz", std::nullopt},
        {"CPU @ -2.40GHz", std::nullopt},
        {"CPU @ 0GHz", std::nullopt},
        {"CPU @ 1e300GHz", std::nullopt},
        {"CPU @ nanGHz", std::nullopt},
        {"CPU @ 2.40GHz extra", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, mhz] : cases) {
        EXPECT_EQ(ratedSpeedMhz(name), mhz) << name;
    }
}

TEST(ManagementHosts, EveryProviderPropertyFromFixtureTrees) {
    const auto uts = hostUname();
    const std::vector<HostExpectation> hosts{
        {"dual",
         L"Debian GNU/Linux 12 (bookworm)",
         L"6.1.0-18-amd64",
         L"64-bit",
         {{L"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", L"GenuineIntel Family 6 Model 85 Stepping 7", 3500, 4,
           8},
          // cpu4 lacks cpufreq; the speed comes from another cpu of its package.
          {L"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", L"GenuineIntel Family 6 Model 85 Stepping 7", 3400, 4,
           8}},
         L"corp.example.com"},
        // No os-release, kernel files or topology: fall back to "Linux", uname and the cpuinfo speed.
        {"minimal",
         L"Linux",
         L"",
         wideFromUtf8(architectureOf(uts.machine)),
         {{L"AMD EPYC Processor", L"AuthenticAMD", 2400, 2, 2}},
         L""},
        // Garbled os-release; no cpufreq, so the rated speed of the model name beats the
        // current "cpu MHz"; the FQDN in /etc/hostname beats resolv.conf.
        {"rated",
         L"Linux",
         L"5.15.0-91-generic",
         L"64-bit",
         {{L"Intel(R) Core(TM) i5-6500 CPU @ 3.20GHz", L"GenuineIntel", 3200, 2, 2}},
         L"lab.example.net"},
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.host);
        auto source = hostManagementSource(kHosts + "/" + host.host);
        ASSERT_TRUE(source);

        auto os = all(*source, L"SELECT * FROM Win32_OperatingSystem");
        ASSERT_EQ(os.size(), 1u);
        EXPECT_EQ(text(os[0], L"Caption"), host.caption);
        EXPECT_EQ(text(os[0], L"Version"), host.version.empty() ? wideFromUtf8(uts.release) : host.version);
        EXPECT_EQ(text(os[0], L"OSArchitecture"), host.architecture);

        auto processors = all(*source, L"SELECT * FROM Win32_Processor");
        ASSERT_EQ(processors.size(), host.processors.size());
        for (std::size_t i = 0; i < processors.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(text(processors[i], L"Name"), host.processors[i].name);
            EXPECT_EQ(text(processors[i], L"Description"), host.processors[i].description);
            EXPECT_EQ(number(processors[i], L"MaxClockSpeed"), host.processors[i].maxClockSpeed);
            EXPECT_EQ(number(processors[i], L"NumberOfCores"), host.processors[i].cores);
            EXPECT_EQ(number(processors[i], L"NumberOfLogicalProcessors"), host.processors[i].logical);
        }

        auto system = all(*source, L"SELECT * FROM Win32_ComputerSystem");
        ASSERT_EQ(system.size(), 1u);
        EXPECT_EQ(text(system[0], L"Domain"), host.domain);

        // A fixture tree has no service manager.
        EXPECT_TRUE(
            all(*source, L"SELECT DisplayName,ProcessId FROM Win32_Service where State='Running'").empty());
    }
}

TEST(ManagementHosts, ProcessCommandLines) {
    auto source = hostManagementSource(kHosts + "/dual");
    struct Case {
        std::wstring handle;
        bool exists;
        std::optional<std::wstring> commandLine;
    };
    const std::vector<Case> cases{
        {L"4242", true, L"/usr/sbin/sshd -D -o Port 22"},
        {L"2", true, std::nullopt},   // kernel thread: empty cmdline
        {L"77", true, std::nullopt},  // running, cmdline unreadable
        {L"999", false, {}},
        {L"0", false, {}},
        {L"-1", false, {}},
        {L"04242", false, {}},
        {L"abc", false, {}},
        {L"../4242", false, {}},
        {L"", false, {}},
        {L"99999999999999999999", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8FromWide(c.handle));
        auto objects =
            all(*source, L"SELECT CommandLine FROM Win32_Process WHERE Handle='" + c.handle + L"'");
        ASSERT_EQ(objects.size(), c.exists ? 1u : 0u);
        if (!c.exists) {
            continue;
        }
        EXPECT_EQ(names(objects[0]), std::vector<std::wstring>{L"CommandLine"});
        const auto& value = objects[0].properties.at(L"CommandLine");
        if (c.commandLine) {
            ASSERT_TRUE(std::holds_alternative<std::wstring>(value));
            EXPECT_EQ(std::get<std::wstring>(value), *c.commandLine);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
        }
    }
}

TEST(ManagementHosts, SelectedPropertiesOnlyWithTheirOwnNames) {
    auto source = hostManagementSource(kHosts + "/dual");
    auto os = all(*source, L"select caption, VERSION from win32_operatingsystem");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(names(os[0]), (std::vector<std::wstring>{L"Caption", L"Version"}));

    auto everything = all(*source, L"SELECT * FROM Win32_OperatingSystem");
    ASSERT_EQ(everything.size(), 1u);
    EXPECT_EQ(names(everything[0]), (std::vector<std::wstring>{L"Caption", L"OSArchitecture", L"Version"}));
}

TEST(ManagementHosts, ConditionsFilterObjects) {
    auto source = hostManagementSource(kHosts + "/dual");
    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Processor WHERE MaxClockSpeed='3400'").size(), 1u);
    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Processor WHERE NumberOfCores='4'").size(), 2u);
    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Processor WHERE NumberOfCores='5'").size(), 0u);
    EXPECT_EQ(all(*source, L"SELECT * FROM Win32_ComputerSystem WHERE Domain='CORP.example.com'").size(), 1u);
}

TEST(ManagementHosts, ResultsStayDoneAfterTheLastObject) {
    auto source = hostManagementSource(kHosts + "/dual");
    auto results = source->execQuery(L"SELECT * FROM Win32_ComputerSystem");
    ASSERT_TRUE(results);
    ManagementObject object;
    EXPECT_EQ(results->next(std::chrono::milliseconds(0), object), ManagementResults::Next::Object);
    EXPECT_EQ(results->next(std::chrono::milliseconds(0), object), ManagementResults::Next::Done);
    EXPECT_EQ(results->next(std::chrono::milliseconds(0), object), ManagementResults::Next::Done);
}

// ---- Services ----

namespace {

struct FakeSystemctl {
    std::optional<std::string> listed;
    std::optional<std::string> shown;
    std::vector<std::vector<std::string>> calls;

    CommandRunner runner() {
        return [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
            calls.push_back(argv);
            const bool isShow = std::find(argv.begin(), argv.end(), "show") != argv.end();
            return isShow ? shown : listed;
        };
    }
};

const std::wstring kServiceQuery = L"SELECT DisplayName,ProcessId FROM Win32_Service where State='Running'";

}  // namespace

TEST(ManagementServices, RunningServicesWithTheirMainProcess) {
    FakeSystemctl systemctl;
    systemctl.listed =
        "first.service loaded active running First\n"
        "second.service loaded active running Second\n"
        "oneshot.service loaded active running Exited\n";
    systemctl.shown =
        "Id=first.service\nMainPID=500\nDescription=First Service\n\n"
        "Id=second.service\nMainPID=500\nDescription=Second Service\n\n"
        "Id=oneshot.service\nMainPID=0\nDescription=No Process\n";
    auto source = makeManagementSource(kHosts + "/dual", systemctl.runner());
    auto services = all(*source, kServiceQuery);

    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(text(services[0], L"DisplayName"), L"First Service");
    EXPECT_EQ(number(services[0], L"ProcessId"), 500);
    EXPECT_EQ(text(services[1], L"DisplayName"), L"Second Service");
    EXPECT_EQ(number(services[1], L"ProcessId"), 500);
    EXPECT_EQ(names(services[0]), (std::vector<std::wstring>{L"DisplayName", L"ProcessId"}));

    ASSERT_EQ(systemctl.calls.size(), 2u);
    const std::vector<std::string> list{"systemctl",       "--no-pager",  "list-units", "--type=service",
                                        "--state=running", "--no-legend", "--plain"};
    EXPECT_EQ(systemctl.calls[0], list);
    const std::vector<std::string> show{"systemctl",
                                        "--no-pager",
                                        "show",
                                        "-p",
                                        "Id",
                                        "-p",
                                        "MainPID",
                                        "-p",
                                        "Description",
                                        "--",
                                        "first.service",
                                        "second.service",
                                        "oneshot.service"};
    EXPECT_EQ(systemctl.calls[1], show);

    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Service WHERE State='running'").size(), 2u);
    EXPECT_TRUE(all(*source, L"SELECT Name FROM Win32_Service WHERE State='Stopped'").empty());
}

TEST(ManagementServices, NoServiceManagerMeansNoObjects) {
    struct Case {
        const char* what;
        std::optional<std::string> listed;
        std::optional<std::string> shown;
        std::size_t calls;
    };
    const std::vector<Case> cases{
        {"systemctl fails", std::nullopt, std::string("Id=a.service\nMainPID=1\n"), 1},
        {"nothing running", std::string(""), std::string("Id=a.service\nMainPID=1\n"), 1},
        {"show fails", std::string("a.service loaded active running A\n"), std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystemctl systemctl{c.listed, c.shown, {}};
        auto source = makeManagementSource(kHosts + "/dual", systemctl.runner());
        EXPECT_TRUE(all(*source, kServiceQuery).empty());
        EXPECT_EQ(systemctl.calls.size(), c.calls);
    }
}

TEST(ManagementServices, RunCommandWithoutShell) {
    using namespace std::chrono_literals;
    EXPECT_EQ(runCommand({"printf", "%s|%s", "a b", "$HOME;x"}, 10s),
              std::optional<std::string>("a b|$HOME;x"));
    EXPECT_EQ(runCommand({"false"}, 10s), std::nullopt);
    EXPECT_EQ(runCommand({"/nonexistent/program"}, 10s), std::nullopt);
    EXPECT_EQ(runCommand({}, 10s), std::nullopt);
    // A program that outlives its time is killed and yields nothing.
    EXPECT_EQ(runCommand({"sleep", "60"}, 100ms), std::nullopt);
}

// ---- Disks ----

TEST(Wql, AssociatorsShapes) {
    struct Case {
        std::wstring query;
        WqlAssociators expected;
    };
    const std::vector<Case> accepted{
        {L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sda'} WHERE ResultClass=Win32_PnPEntity",
         {L"Win32_DiskDrive", L"DeviceID", L"/dev/sda", L"Win32_PnPEntity"}},
        {L"associators of {Win32_PnPEntity.DeviceID='pci0000:00/0000:00:1f.2/ata1'} where resultclass=X",
         {L"Win32_PnPEntity", L"DeviceID", L"pci0000:00/0000:00:1f.2/ata1", L"X"}},
        {L"  Associators  Of{ A . B = 'SCSI\\\\DISK&VEN_1.0' }Where ResultClass = C  ",
         {L"A", L"B", L"SCSI\\\\DISK&VEN_1.0", L"C"}},
        {L"ASSOCIATORS OF {A.B=''} WHERE ResultClass=C", {L"A", L"B", L"", L"C"}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(utf8FromWide(c.query));
        auto parsed = parseWqlAssociators(c.query);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->sourceClass, c.expected.sourceClass);
        EXPECT_EQ(parsed->sourceProperty, c.expected.sourceProperty);
        EXPECT_EQ(parsed->sourceValue, c.expected.sourceValue);
        EXPECT_EQ(parsed->resultClass, c.expected.resultClass);
        EXPECT_FALSE(parseWql(c.query).has_value());
    }
    const std::vector<std::wstring> rejected{
        L"",
        L"ASSOCIATORS",
        L"ASSOCIATORS OF",
        L"ASSOCIATORS {A.B='v'} WHERE ResultClass=C",
        L"ASSOCIATORS OF A.B='v' WHERE ResultClass=C",
        L"ASSOCIATORS OF {A.B='v'}",
        L"ASSOCIATORS OF {A.B='v'} WHERE ResultClass",
        L"ASSOCIATORS OF {A.B='v'} WHERE ResultClass=",
        L"ASSOCIATORS OF {A.B='v'} WHERE ResultClass='C'",
        L"ASSOCIATORS OF {A.B='v'} WHERE AssocClass=C",
        L"ASSOCIATORS OF {A.B='v'} WHERE ResultClass=C trailing",
        L"ASSOCIATORS OF {A.B='v'} WHERE ResultClass=C.D",
        L"ASSOCIATORS OF {A.B='v' WHERE ResultClass=C",
        L"ASSOCIATORS OF {A='v'} WHERE ResultClass=C",
        L"ASSOCIATORS OF {A.B=v} WHERE ResultClass=C",
        L"ASSOCIATORS OF {A.B='open} WHERE ResultClass=C",
        L"ASSOCIATORS OF {.B='v'} WHERE ResultClass=C",
        L"ASSOCIATORS OF {A.B.C='v'} WHERE ResultClass=C",
        L"REFERENCES OF {A.B='v'} WHERE ResultClass=C",
        L"SELECT * FROM Win32_DiskDrive",
    };
    for (const auto& query : rejected) {
        EXPECT_FALSE(parseWqlAssociators(query).has_value()) << utf8FromWide(query);
    }
    // The new punctuation does not widen the SELECT shape.
    for (const auto* query : {L"SELECT * FROM A.B", L"SELECT a.b FROM A", L"SELECT * FROM {A}"}) {
        EXPECT_FALSE(parseWql(query).has_value()) << utf8FromWide(query);
    }
}

TEST(Wql, UndoubledBackslashes) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases{
        {L"", L""},
        {L"pci0000:00/ata1", L"pci0000:00/ata1"},
        {L"A\\\\B", L"A\\B"},
        {L"A\\\\\\\\B", L"A\\\\B"},
        {L"\\\\A\\\\", L"\\A\\"},
        {L"A\\B", L"A\\B"},  // a lone one stays
        {L"\\\\\\", L"\\\\"},
    };
    for (const auto& [doubled, single] : cases) {
        EXPECT_EQ(undoubleBackslashes(doubled), single) << utf8FromWide(doubled);
    }
}

TEST(DiskReaders, NaturalOrder) {
    const std::vector<std::pair<std::string, std::string>> ordered{
        {"nvme0n1", "sda"},      {"sda", "sdb"},          {"sdb", "vda"},  {"nvme0n2", "nvme0n10"},
        {"nvme1n1", "nvme10n1"}, {"sd", "sda"},           {"sda1", "sdb"}, {"nvme0n01", "nvme0n2"},
        {"nvme0n1", "nvme0n01"}, {"nvme9n1", "nvme10n1"}, {"a9", "a10"},   {"", "a"},
    };
    for (const auto& [before, after] : ordered) {
        EXPECT_TRUE(naturalLess(before, after)) << before << " < " << after;
        EXPECT_FALSE(naturalLess(after, before)) << after << " < " << before;
    }
    for (const auto* same : {"", "sda", "nvme0n1"}) {
        EXPECT_FALSE(naturalLess(same, same)) << same;
    }
}

TEST(DiskReaders, ModelText) {
    struct Case {
        std::optional<std::string> vendor;
        std::optional<std::string> model;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"ATA     \n", "Samsung SSD 860 EVO 500GB  \n", "Samsung SSD 860 EVO 500GB"},
        {std::nullopt, "Samsung SSD 970 EVO Plus 1TB            \n", "Samsung SSD 970 EVO Plus 1TB"},
        {"", "WDC WD10EZEX", "WDC WD10EZEX"},
        {"  \n", "ST1000", "ST1000"},
        {"SEAGATE \n", "ST4000NM0023    \n", "SEAGATE ST4000NM0023"},
        {"Msft    ", "Virtual Disk    ", "Msft Virtual Disk"},
        {"ata", "X", "ata X"},  // the SATA marker is upper-case only
        {"ATA", std::nullopt, std::nullopt},
        {"ATA", "   \n", std::nullopt},
        {"0x1af4\n", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor.value_or("<none>") + " / " + c.model.value_or("<none>"));
        EXPECT_EQ(diskModel(c.vendor, c.model), c.expected);
    }
}

TEST(DiskReaders, PciFunctionAndAtaPort) {
    struct Case {
        std::string path;
        std::optional<std::string> function;
        bool ata;
    };
    const std::vector<Case> cases{
        {"pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "pci0000:00/0000:00:1f.2", true},
        {"pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "pci0000:00/0000:00:1d.0/0000:3d:00.0", false},
        {"pci0000:00/0000:00:04.0/virtio1", "pci0000:00/0000:00:04.0", false},
        {"pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "pci0000:00/0000:00:14.0",
         false},
        {"pci0000:00/0000:00:17.0/ata12/host11/target11:0:0/11:0:0:0", "pci0000:00/0000:00:17.0", true},
        {"pci10000:e0/10000:e0:06.0/10000:e1:00.0/nvme/nvme0", "pci10000:e0/10000:e0:06.0/10000:e1:00.0",
         false},
        {"platform/host0/target0:0:0/0:0:0:0", std::nullopt, false},
        {"virtual/nvme-subsystem/nvme-subsys0", std::nullopt, false},
        {"pci0000:00/0000:00:1f.8/x", std::nullopt, false},  // function digits run to 7
        {"pci0000:00/0000:00:1F.2/x", std::nullopt, false},  // sysfs writes lower case
        {"pci0000:00/000:00:1f.2/x", std::nullopt, false},   // a domain has four digits or more
        {"pci0000:00/0000:00:1f.2/atax/host0", "pci0000:00/0000:00:1f.2", false},
        {"pci0000:00/0000:00:1f.2/ata/host0", "pci0000:00/0000:00:1f.2", false},
        {"pci0000:00/0000:00:1f.2/pata1/host0", "pci0000:00/0000:00:1f.2", false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pciFunctionOf(c.path), c.function);
        EXPECT_EQ(isAtaAttached(c.path), c.ata);
    }
}

namespace {

const std::wstring kDiskQuery = L"SELECT * from Win32_DiskDrive";

std::wstring entityQuery(const std::wstring& drive) {
    return L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='" + drive + L"'} WHERE ResultClass=Win32_PnPEntity";
}

std::wstring controllerQuery(const std::wstring& id, const std::wstring& className) {
    std::wstring doubled;
    for (wchar_t c : id) {
        doubled += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
    }
    return L"ASSOCIATORS OF {Win32_PnPEntity.DeviceID='" + doubled + L"'} WHERE ResultClass=" + className;
}

const std::wstring kSataPath0 = L"pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
const std::wstring kSataPath1 = L"pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0";
const std::wstring kNvmePath = L"pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const std::wstring kVirtioPath = L"pci0000:00/0000:00:04.0/virtio1";

}  // namespace

TEST(DiskHosts, EveryDiskDriveProperty) {
    struct Expected {
        std::int32_t index;
        std::wstring name;
        std::wstring model;
    };
    // loop0 and dm-0 have no device behind them; the rest follow natural order.
    const std::vector<Expected> expected{
        {0, L"/dev/nvme0n1", L"Samsung SSD 970 EVO Plus 1TB"},
        {1, L"/dev/sda", L"Samsung SSD 860 EVO 500GB"},
        {2, L"/dev/sdb", L"WDC WD10EZEX-08WN4A0"},
        // No model file: the bus names the device.
        {3, L"/dev/vda", L"Virtio Block Device"},
        {4, L"/dev/xvda", L"Xen Virtual Block Device"},
    };
    auto source = hostManagementSource(kHosts + "/disks");
    auto disks = all(*source, kDiskQuery);
    ASSERT_EQ(disks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(utf8FromWide(expected[i].name));
        EXPECT_EQ(number(disks[i], L"Index"), expected[i].index);
        EXPECT_EQ(text(disks[i], L"Name"), expected[i].name);
        EXPECT_EQ(text(disks[i], L"DeviceID"), expected[i].name);
        EXPECT_EQ(text(disks[i], L"Model"), expected[i].model);
        EXPECT_EQ(names(disks[i]), (std::vector<std::wstring>{L"DeviceID", L"Index", L"Model", L"Name"}));
    }

    auto selected = all(*source, L"SELECT Index, Model FROM Win32_DiskDrive WHERE Name='/dev/sdb'");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(names(selected[0]), (std::vector<std::wstring>{L"Index", L"Model"}));
    EXPECT_EQ(number(selected[0], L"Index"), 2);
}

TEST(DiskHosts, PnpEntityOfEachDrive) {
    const std::vector<std::pair<std::wstring, std::optional<std::wstring>>> cases{
        {L"/dev/sda", kSataPath0},   {L"/dev/sdb", kSataPath1},     {L"/dev/nvme0n1", kNvmePath},
        {L"/dev/vda", kVirtioPath},  {L"/dev/loop0", std::nullopt}, {L"/dev/dm-0", std::nullopt},
        {L"/dev/sdz", std::nullopt}, {L"sda", std::nullopt},        {L"/dev/../dev/sda", std::nullopt},
        {L"Unknown", std::nullopt},
    };
    auto source = hostManagementSource(kHosts + "/disks");
    for (const auto& [drive, path] : cases) {
        SCOPED_TRACE(utf8FromWide(drive));
        auto entities = all(*source, entityQuery(drive));
        if (!path) {
            EXPECT_TRUE(entities.empty());
            continue;
        }
        ASSERT_EQ(entities.size(), 1u);
        EXPECT_EQ(names(entities[0]), std::vector<std::wstring>{L"DeviceID"});
        EXPECT_EQ(text(entities[0], L"DeviceID"), *path);
    }
}

TEST(DiskHosts, ControllersOfEachEntity) {
    struct Case {
        std::wstring id;
        std::wstring className;
        std::optional<std::wstring> name;  // nullopt: "Not found"
    };
    const std::wstring ide = L"Win32_IDEController";
    const std::wstring scsi = L"Win32_SCSIController";
    const std::wstring driver = L"Win32_SystemDriver";
    const std::vector<Case> cases{
        {kSataPath0, ide, L"ahci"},
        {kSataPath0, scsi, std::nullopt},
        {kSataPath0, driver, L"sd"},
        {kSataPath1, ide, L"ahci"},
        {kSataPath1, scsi, std::nullopt},
        {kSataPath1, driver, L"sd"},
        // The nearest PCI function names the controller, not the root port above it.
        {kNvmePath, ide, std::nullopt},
        {kNvmePath, scsi, L"nvme"},
        {kNvmePath, driver, std::nullopt},  // an NVMe controller device has no driver link
        {kVirtioPath, ide, std::nullopt},
        {kVirtioPath, scsi, L"virtio-pci"},
        {kVirtioPath, driver, L"virtio_blk"},
        {kSataPath0, L"win32_idecontroller", L"ahci"},
        {kNvmePath, L"WIN32_SCSICONTROLLER", L"nvme"},
        // Only the device of a disk is an entity, even when the path exists.
        {L"pci0000:00/0000:00:1f.2", ide, std::nullopt},
        {L"pci0000:00/0000:00:1f.2", scsi, std::nullopt},
        {L"pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/", ide, std::nullopt},
        {L"pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/../0:0:0:0", ide, std::nullopt},
        {L"virtual/block/loop0", driver, std::nullopt},
        {L"", scsi, std::nullopt},
        {L"SCSI\\DISK&VEN_ATA\\4&1", ide, std::nullopt},
    };
    auto source = hostManagementSource(kHosts + "/disks");
    for (const auto& c : cases) {
        const auto query = controllerQuery(c.id, c.className);
        SCOPED_TRACE(utf8FromWide(query));
        if (c.name) {
            auto controllers = all(*source, query);
            ASSERT_EQ(controllers.size(), 1u);
            EXPECT_EQ(names(controllers[0]), std::vector<std::wstring>{L"Name"});
            EXPECT_EQ(text(controllers[0], L"Name"), *c.name);
            continue;
        }
        try {
            source->execQuery(query);
            ADD_FAILURE() << "no error";
        } catch (const ManagementError& error) {
            EXPECT_NE(error.text().find(L"Not found"), std::wstring::npos);
            // The id is reported as the caller meant it, backslashes undoubled.
            EXPECT_NE(error.text().find(L" for " + c.id), std::wstring::npos) << error.what();
        }
    }
}

TEST(DiskHosts, OtherAssociationsAreUnsupported) {
    auto source = hostManagementSource(kHosts + "/disks");
    const std::vector<std::wstring> unsupported{
        L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sda'} WHERE ResultClass=Win32_IDEController",
        L"ASSOCIATORS OF {Win32_DiskDrive.Name='/dev/sda'} WHERE ResultClass=Win32_PnPEntity",
        L"ASSOCIATORS OF {Win32_PnPEntity.DeviceID='x'} WHERE ResultClass=Win32_DiskDrive",
        L"ASSOCIATORS OF {Win32_PnPEntity.Name='x'} WHERE ResultClass=Win32_SCSIController",
        L"ASSOCIATORS OF {Win32_Process.DeviceID='1'} WHERE ResultClass=Win32_PnPEntity",
        L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='/dev/sda'}",
        L"SELECT Bogus FROM Win32_DiskDrive",
    };
    for (const auto& query : unsupported) {
        try {
            source->execQuery(query);
            ADD_FAILURE() << "accepted " << utf8FromWide(query);
        } catch (const ManagementError& error) {
            EXPECT_EQ(error.text(), L"Unsupported management query: " + query);
        }
    }
}

TEST(DiskHosts, NoBlockDirectoryMeansNoDisks) {
    Testing::TempDir notADirectory;
    std::filesystem::create_directories(notADirectory.file("sys"));
    Testing::writeFile(notADirectory.file("sys/block"), "not a directory\n");
    Testing::TempDir closed;
    std::filesystem::create_directories(closed.file("sys/block"));
    std::filesystem::permissions(closed.file("sys/block"), std::filesystem::perms::none);

    for (const auto& root : {kHosts + "/minimal", notADirectory.path(), closed.path()}) {
        SCOPED_TRACE(root);
        auto source = hostManagementSource(root);
        EXPECT_TRUE(all(*source, kDiskQuery).empty());
        EXPECT_TRUE(all(*source, entityQuery(L"/dev/sda")).empty());
        EXPECT_THROW(source->execQuery(controllerQuery(kSataPath0, L"Win32_IDEController")), ManagementError);
    }
    std::filesystem::permissions(closed.file("sys/block"), std::filesystem::perms::owner_all);
}

// ---- The real host ----

TEST(ManagementSmoke, RealHostAnswersSanely) {
    auto source = hostManagementSource();
    ASSERT_TRUE(source);

    auto os = all(*source, L"SELECT * FROM Win32_OperatingSystem");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_FALSE(text(os[0], L"Caption").empty());
    EXPECT_FALSE(text(os[0], L"Version").empty());

    auto processors = all(*source, L"SELECT * FROM Win32_Processor");
    ASSERT_GE(processors.size(), 1u);
    std::int32_t logical = 0;
    for (const auto& processor : processors) {
        EXPECT_GE(number(processor, L"NumberOfLogicalProcessors"), 1);
        EXPECT_GE(number(processor, L"NumberOfCores"), 1);
        logical += number(processor, L"NumberOfLogicalProcessors");
    }
    EXPECT_GE(logical, 1);

    EXPECT_EQ(all(*source, L"SELECT * FROM Win32_ComputerSystem").size(), 1u);

    auto self = all(*source, L"SELECT CommandLine FROM Win32_Process WHERE Handle='" +
                                 std::to_wstring(::getpid()) + L"'");
    ASSERT_EQ(self.size(), 1u);
    EXPECT_NE(text(self[0], L"CommandLine").find(L"platform_tests"), std::wstring::npos);

    // Without a service manager (as in containers) this is simply empty.
    for (const auto& service : all(*source, kServiceQuery)) {
        EXPECT_FALSE(text(service, L"DisplayName").empty());
        EXPECT_GT(number(service, L"ProcessId"), 0);
    }
}

TEST(ManagementSmoke, RealHostDisksHaveAnIndex) {
    auto source = hostManagementSource();
    ASSERT_TRUE(source);
    std::int32_t expected = 0;
    for (const auto& disk : all(*source, kDiskQuery)) {
        EXPECT_EQ(number(disk, L"Index"), expected++);
        EXPECT_EQ(text(disk, L"Name").rfind(L"/dev/", 0), 0u);
        // Every disk's association answers, with at most one entity.
        EXPECT_LE(all(*source, entityQuery(text(disk, L"Name"))).size(), 1u);
    }
}
