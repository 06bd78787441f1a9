/*
 * Tests the Linux side of management queries from the bottom up: the query parser and text
 * conversions first, then the functions that turn the text of system files into values, then whole
 * queries. The pure functions are fed literal strings from tables of cases, so they touch no
 * files. The query tests build a source with hostManagementSource over a directory that plays the
 * root of a host, run a query through the helper all, and read the properties with text and
 * number. The last test gives no root and so depends on the machine it runs on, which is why it
 * checks ranges and shapes and not exact values.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ManagementTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/Management.hpp"
#include "platform/linux/ManagementReaders.hpp"

using namespace Platform;
using namespace Platform::LinuxManagement;
using namespace ManagementTesting;

namespace {

// Gives the running kernel's own figures, for the fixture host that has no kernel files and so
// falls back to uname. A failed call is reported but does not stop the test; the caller then gets
// the zeroed struct, whose fields read as empty strings.
struct utsname hostUname() {
    struct utsname names {};
    EXPECT_EQ(::uname(&names), 0);
    return names;
}

}  // namespace

// ---- WQL ----

TEST(Wql, AcceptedShapes) {
    // An empty properties list stands for "*", and an empty where for a query without a condition.
    struct Case {
        std::wstring query;
        std::wstring className;
        std::vector<std::wstring> properties;
        std::optional<std::pair<std::wstring, std::wstring>> where;
    };
    // Keywords match in any case, and blanks are optional around "*", commas and "=". Class and
    // property names come back spelled as in the query. The last row keeps an empty value apart
    // from no condition at all: Name='' must still yield a condition.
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
    // The trace names the query in a failure, since the comparisons below print just the parts. A
    // query that fails to parse ends the whole test, because the lines after it dereference the
    // result.
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8FromWide(c.query));
        auto parsed = parseWql(c.query);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->className, c.className);
        EXPECT_EQ(parsed->properties, c.properties);
        // Presence is compared before the contents, so the dereference of parsed->where below is
        // reached only when both sides have a condition.
        ASSERT_EQ(parsed->where.has_value(), c.where.has_value());
        if (c.where) {
            EXPECT_EQ(parsed->where->property, c.where->first);
            EXPECT_EQ(parsed->where->value, c.where->second);
        }
    }
}

TEST(Wql, RejectedTexts) {
    // The grammar ends after one condition of the form name='value': other operators, other
    // quotes, AND, a semicolon or a trailing word are refused, not ignored. Names may not begin
    // with a digit, and a keyword such as "where" cannot serve as the class name.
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
    // Text that does not parse and a well-formed query that the provider cannot answer must end in
    // the same exception type, so callers have one case to handle. Win32_Process is the strict
    // one: it needs a condition, and that condition must be on Handle.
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
            // The result is dropped on purpose: the exception has to come from execQuery itself
            // and not from a later call to next. An exception of another type would leave the try
            // block and fail the test too.
            source->execQuery(query);
            ADD_FAILURE() << "accepted " << utf8FromWide(query);
        } catch (const ManagementError& error) {
            // The query is repeated unchanged in both forms of the message, wide in text() and
            // UTF-8 in what().
            EXPECT_EQ(error.text(), L"Unsupported management query: " + query);
            EXPECT_EQ(std::string(error.what()), "Unsupported management query: " + utf8FromWide(query));
        }
    }
}

TEST(Wql, ErrorTextIsUtf8InWhat) {
    // The three characters need two, three and four UTF-8 bytes. The blanks between them also end
    // the hexadecimal escapes, which would otherwise swallow following hex digits. The last one
    // fits a single wchar_t because that type has 32 bits on Linux.
    ManagementError error(L"caf\x00e9 \x20ac \x1F600");
    EXPECT_EQ(std::string(error.what()), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(error.text(), L"caf\x00e9 \x20ac \x1F600");
}

TEST(Wql, TextConversions) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // These pairs are checked in both directions, from the empty string up to a four-byte
    // character.
    const std::vector<Case> roundTrips{{"", L""},
                                       {"plain", L"plain"},
                                       {"\xC3\xA9t\xC3\xA9", L"\x00e9t\x00e9"},
                                       {"\xF0\x9F\x98\x80", L"\x1F600"}};
    for (const auto& c : roundTrips) {
        EXPECT_EQ(wideFromUtf8(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(utf8FromWide(c.wide), c.utf8) << c.utf8;
    }
    // A malformed sequence becomes one replacement character as a whole: the two overlong bytes
    // and the three surrogate bytes yield one each, not one per byte. The literals around "b" are
    // split because "\xFFb" would be read as a single escape.
    const std::vector<Case> malformed{
        {"a\xFF"
         "b",
         L"a\xFFFD"
         "b"},                        // invalid lead byte
        {"a\xC3", L"a\xFFFD"},        // cut short
        {"\xC0\xAF", L"\xFFFD"},      // overlong
        {"\xED\xA0\x80", L"\xFFFD"},  // surrogate
    };
    // Just one direction is compared, as the replacement character no longer tells which bytes it
    // came from.
    for (const auto& c : malformed) {
        EXPECT_EQ(wideFromUtf8(c.utf8), c.wide);
    }
}

// ---- Pure readers ----

TEST(ManagementReaders, OsReleaseCaption) {
    // PRETTY_NAME wins over NAME, an empty or absent PRETTY_NAME falls back to NAME, and without
    // either the caption is "Linux". Quotes are stripped, escapes inside double quotes are undone,
    // blanks around the key and value are dropped, and a commented line does not count.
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
    // Looking for "64" in the name would not be enough: s390x lacks it and is still 64-bit. A name
    // that is not known as 64-bit, the empty one included, counts as 32-bit.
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
    // The part of the host name after its first dot wins, so web01.prod.example.org gives
    // prod.example.org whatever the resolver says. Otherwise the last "search" or "domain" line
    // counts, and of a search list its first entry. Comment lines are skipped in both files, and
    // with no source left the domain is empty.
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
    // The s suffix keeps the zero bytes inside the strings; from a plain literal the first row
    // would end after "/bin/prog". Trailing zeros are dropped and inner ones become blanks, so the
    // empty argument in "a\0\0b\0" leaves two blanks. Content with nothing but terminators gives
    // no command line instead of an empty one.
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

TEST(ManagementReaders, CommandLineIsCutAtACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        const char* what;
        std::string cmdline;
        std::string expected;
    };
    // The cap counts bytes, but a character is kept whole or not at all. Starting at cap - 1, the
    // three bytes of the euro sign would end at cap + 2, so the sign is dropped and the result is
    // one byte short. Starting at cap - 3 it ends exactly at the cap and stays. A separator in the
    // last permitted place stays as a blank because more text follows it.
    const std::vector<Case> cases{
        {"at the cap", std::string(kMaximumCommandLine, 'a') + '\0', std::string(kMaximumCommandLine, 'a')},
        {"one past", std::string(kMaximumCommandLine + 1, 'a'), std::string(kMaximumCommandLine, 'a')},
        {"character across the cap", std::string(kMaximumCommandLine - 1, 'a') + euro,
         std::string(kMaximumCommandLine - 1, 'a')},
        {"character ending at the cap", std::string(kMaximumCommandLine - 3, 'a') + euro + "b",
         std::string(kMaximumCommandLine - 3, 'a') + euro},
        {"separator at the cap", std::string(kMaximumCommandLine - 1, 'a') + std::string(1, '\0') + "b",
         std::string(kMaximumCommandLine - 1, 'a') + " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A missing command line turns into an empty one here and then shows up as a wrong size.
        const auto line = commandLineOf(c.cmdline).value_or("");
        // Sizes and tails: the whole texts are too long for a failure message.
        EXPECT_EQ(line.size(), c.expected.size());
        // The min keeps the start of the tail inside the string. For a line of 5 bytes, size() - 8
        // would wrap around to a huge offset and substr would throw.
        EXPECT_EQ(line.substr(line.size() - std::min<std::size_t>(line.size(), 8)),
                  c.expected.substr(c.expected.size() - std::min<std::size_t>(c.expected.size(), 8)));
        // Comparing inside EXPECT_TRUE keeps both texts out of the failure message.
        EXPECT_TRUE(line == c.expected);
    }
}

TEST(ManagementHosts, LongCommandLineIsReadOnlyToTheCap) {
    // Checks the cut once more through a whole query, with a file far longer than the cap, so that
    // the part that reads the file is covered as well as commandLineOf.
    struct Case {
        const char* what;
        std::string unit;  // repeated to 1 MiB
        std::size_t length;
    };
    // The explicit length 3 keeps the zero byte in the first unit. The second row holds only while
    // the cap is odd: the characters start at even offsets, so an even cap would fall between two
    // of them and the full cap would be the right length.
    const std::vector<Case> cases{
        {"ASCII with separators", std::string("ab\0", 3), kMaximumCommandLine},
        // Two-byte characters from offset 0: the cap falls inside one.
        {"two-byte characters", "\xC3\xA9", kMaximumCommandLine - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::TempDir root;
        std::filesystem::create_directories(root.file("proc/31"));
        std::string cmdline;
        // Whole units are appended, so the text may end just past 1 MiB: the three-byte unit stops
        // at 1,048,578 bytes, the two-byte one exactly at 1,048,576.
        while (cmdline.size() < 1024 * 1024) {
            cmdline += c.unit;
        }
        // The file has to be written before the next step, which turns the same string into the
        // expected text by replacing its separators.
        Testing::writeFile(root.file("proc/31/cmdline"), cmdline);
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');

        auto source = hostManagementSource(root.path());
        auto objects = all(*source, L"SELECT CommandLine FROM Win32_Process WHERE Handle='31'");
        ASSERT_EQ(objects.size(), 1u);
        // Converted back to UTF-8 because the cap is in bytes; the wide string has one element for
        // each two-byte character.
        const auto line = utf8FromWide(text(objects[0], L"CommandLine"));
        EXPECT_EQ(line.size(), c.length);
        EXPECT_TRUE(line == cmdline.substr(0, c.length));
    }
}

TEST(ManagementReaders, CpuinfoTopology) {
    struct Case {
        const char* what;
        std::string cpuinfo;
        std::vector<std::int32_t> cores;
        std::vector<std::size_t> logical;
    };
    // Cores are the distinct core ids of a package, and those beat "cpu cores": in the first row
    // package 0 has two processors that share core 0, so it counts 1 core although the text claims
    // 9. Without core ids "cpu cores" is used, and without either each processor counts as a core
    // of one common package. Blocks without a "processor" line, such as the board name, add no
    // processor.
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
        // The packages are split into two plain lists, so that a failure prints the numbers. Their
        // order is part of the check.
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
    // The description joins vendor, family, model and stepping in that order.
    const auto packages = parseCpuinfo(
        "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 1\nmodel name\t: AMD EPYC "
        "7713\n"
        "stepping\t: 1\ncpu MHz\t\t: 1999.5\n");
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].name, "AMD EPYC 7713");
    EXPECT_EQ(packages[0].description, "AuthenticAMD Family 25 Model 1 Stepping 1");
    // 1999.5 is rounded to the nearest whole number; cutting off the fraction would give 1999.
    EXPECT_EQ(packages[0].cpuinfoMhz, 2000);

    // Parts that are absent are left out of the description together with their label, and a speed
    // that is not a number reads as 0, which stands for unknown.
    const auto partial = parseCpuinfo("processor: 0\ncpu family: 6\ncpu MHz: garbage\n");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].name, "");
    EXPECT_EQ(partial[0].description, "Family 6");
    EXPECT_EQ(partial[0].cpuinfoMhz, 0);
}

// ---- Fixture hosts ----

struct ProcessorExpectation {
    std::wstring name;
    std::wstring description;
    // In MHz. For the "rated" host this is the speed printed in the model name: 3.20GHz becomes
    // 3200.
    std::int32_t maxClockSpeed;
    // Physical cores of this package alone, as the processor query returns one object per package.
    std::int32_t cores;
    std::int32_t logical;
};

// What the three provider queries must answer for one directory below kHosts.
struct HostExpectation {
    std::string host;
    std::wstring caption;
    std::wstring version;  // empty: the running kernel's release
    std::wstring architecture;
    // In the order in which the query returns the packages; the comparison goes by index.
    std::vector<ProcessorExpectation> processors;
    std::wstring domain;
};

TEST(ManagementParsers, RatedSpeedFromModelName) {
    // The speed is the number after "@", which must carry GHz or MHz and end the text apart from
    // blanks. 2.10GHz gives 2100 and 1.995GHz gives 1995, so the result is in MHz. Values that do
    // parse as numbers but make no speed, namely negative, zero, not-a-number or too large for the
    // result, give nothing instead of a wrong figure.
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
    // Taken once from the machine running the test, for the values that the "minimal" host does
    // not supply.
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
        // An empty expectation cannot be compared as it stands; it selects the release of the
        // running kernel.
        EXPECT_EQ(text(os[0], L"Version"), host.version.empty() ? wideFromUtf8(uts.release) : host.version);
        EXPECT_EQ(text(os[0], L"OSArchitecture"), host.architecture);

        auto processors = all(*source, L"SELECT * FROM Win32_Processor");
        // This has to stop the test on a mismatch, because the loop indexes both lists with the
        // same i.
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

        // A fixture tree without control groups has no services.
        EXPECT_TRUE(all(*source, kServiceQuery).empty());
    }
}

TEST(ManagementHosts, ProcessCommandLines) {
    auto source = hostManagementSource(kHosts + "/dual");
    // A process that exists but has no readable command line still yields an object, with an empty
    // property. That differs from a process that does not exist, which yields no object.
    struct Case {
        std::wstring handle;
        bool exists;
        std::optional<std::wstring> commandLine;
    };
    // A handle has to be the plain decimal spelling of a process id. A leading zero, a sign,
    // letters or a path such as "../4242" match no process even where a directory could be reached
    // that way, and a number too long for 64 bits matches nothing either.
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
        // The property must be present even when it has no value; this line also reports its
        // absence before at() would throw.
        EXPECT_EQ(names(objects[0]), std::vector<std::wstring>{L"CommandLine"});
        const auto& value = objects[0].properties.at(L"CommandLine");
        if (c.commandLine) {
            ASSERT_TRUE(std::holds_alternative<std::wstring>(value));
            EXPECT_EQ(std::get<std::wstring>(value), *c.commandLine);
        } else {
            // Absent text is the monostate alternative and not an empty string, so a reader can
            // tell the two apart.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
        }
    }
}

TEST(ManagementHosts, SelectedPropertiesOnlyWithTheirOwnNames) {
    auto source = hostManagementSource(kHosts + "/dual");
    // Names in a query match in any case, while the object carries the provider's own spelling.
    auto os = all(*source, L"select caption, VERSION from win32_operatingsystem");
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(names(os[0]), (std::vector<std::wstring>{L"Caption", L"Version"}));

    auto everything = all(*source, L"SELECT * FROM Win32_OperatingSystem");
    ASSERT_EQ(everything.size(), 1u);
    // The expected order is alphabetical and not the order in which a provider lists its
    // properties.
    EXPECT_EQ(names(everything[0]), (std::vector<std::wstring>{L"Caption", L"OSArchitecture", L"Version"}));
}

TEST(ManagementHosts, ConditionsFilterObjects) {
    auto source = hostManagementSource(kHosts + "/dual");
    // A condition value is always written as text, yet it matches integer properties by their
    // decimal form. The property tested need not be among those selected. Of the two packages of
    // "dual", one runs at 3400 and both have 4 cores, hence 1 and 2 objects.
    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Processor WHERE MaxClockSpeed='3400'").size(), 1u);
    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Processor WHERE NumberOfCores='4'").size(), 2u);
    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Processor WHERE NumberOfCores='5'").size(), 0u);
    // Text values match in any case: the fixture's domain is corp.example.com.
    EXPECT_EQ(all(*source, L"SELECT * FROM Win32_ComputerSystem WHERE Domain='CORP.example.com'").size(), 1u);
}

TEST(ManagementHosts, ResultsStayDoneAfterTheLastObject) {
    auto source = hostManagementSource(kHosts + "/dual");
    // Works on the results directly, since the helper all stops at the first Done and could not
    // show what a further call returns.
    auto results = source->execQuery(L"SELECT * FROM Win32_ComputerSystem");
    ASSERT_TRUE(results);
    ManagementObject object;
    // With a timeout of zero the object must be ready at once. The end is a lasting state, so
    // asking again gives Done and not an error.
    EXPECT_EQ(results->next(std::chrono::milliseconds(0), object), ManagementResults::Next::Object);
    EXPECT_EQ(results->next(std::chrono::milliseconds(0), object), ManagementResults::Next::Done);
    EXPECT_EQ(results->next(std::chrono::milliseconds(0), object), ManagementResults::Next::Done);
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
    // Adds up the logical processors over the packages. At least one must come out, however the
    // machine's topology is reported.
    std::int32_t logical = 0;
    for (const auto& processor : processors) {
        EXPECT_GE(number(processor, L"NumberOfLogicalProcessors"), 1);
        EXPECT_GE(number(processor, L"NumberOfCores"), 1);
        logical += number(processor, L"NumberOfLogicalProcessors");
    }
    EXPECT_GE(logical, 1);

    EXPECT_EQ(all(*source, L"SELECT * FROM Win32_ComputerSystem").size(), 1u);

    // The test looks itself up by its own process id, the one process sure to exist while it runs.
    auto self = all(*source, L"SELECT CommandLine FROM Win32_Process WHERE Handle='" +
                                 std::to_wstring(::getpid()) + L"'");
    ASSERT_EQ(self.size(), 1u);
    // Ties the test to the name of its executable: under a name without "platform_tests" this
    // check fails.
    EXPECT_NE(text(self[0], L"CommandLine").find(L"platform_tests"), std::wstring::npos);

    // Without a service manager (as in containers) this is simply empty.
    for (const auto& service : all(*source, L"SELECT * FROM Win32_Service")) {
        // The query has no condition here, so the checks hold for whatever it lists: a unit name
        // with its suffix, a display name that is never empty, and a process id above zero.
        EXPECT_NE(text(service, L"Name").find(L".service"), std::wstring::npos);
        EXPECT_FALSE(text(service, L"DisplayName").empty());
        EXPECT_GT(number(service, L"ProcessId"), 0);
    }
}
