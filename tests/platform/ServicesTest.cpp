/*
 * Tests how a host's running services are found and named. The first tests feed plain strings to
 * the parsers for unit files, instance specifiers and cgroup.procs. The later ones build a fake
 * host below a temporary directory and pass its path as the root, so the control groups and unit
 * files of the real machine play no part. There a process gets its service from the control group
 * it sits in, and the service gets its display name from a unit file. The last test reads the same
 * kind of tree through the management query source.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ManagementTestSupport.hpp"
#include "TestSupport.hpp"
#include "platform/Management.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/ServiceReaders.hpp"

using namespace Platform;
using namespace Platform::LinuxManagement;
using namespace ManagementTesting;

namespace {

// A host tree with control groups and unit files in a temporary directory.
class ServiceHost {
public:
    // `hierarchy` is where systemd's cgroups live below the root.
    explicit ServiceHost(const std::string& hierarchy = "sys/fs/cgroup") : hierarchy_(hierarchy) {
        // A cgroup.controllers file at the mount point marks a pure cgroup v2 system. Without it
        // the groups directly below sys/fs/cgroup would not be taken for systemd's tree, so the
        // default host needs it, while other hierarchies are recognized by their directory.
        if (hierarchy == "sys/fs/cgroup") {
            write("sys/fs/cgroup/cgroup.controllers", "cpu io memory pids\n");
        }
    }

    // Puts processes, one id per line, into the group at `path` below the hierarchy. An empty path
    // means the root group: the doubled slash this leaves in the file name is harmless on POSIX.
    void cgroup(const std::string& path, const std::string& procs) {
        write(hierarchy_ + "/" + path + "/cgroup.procs", procs);
    }

    // Takes a path below the host root, not below the cgroup hierarchy, so callers choose which
    // systemd directory holds the unit.
    void unit(const std::string& path, const std::string& text) { write(path, text); }

    // Stores `target` exactly as given. An absolute target such as /dev/null therefore leaves the
    // temporary tree, and a relative one is resolved from the directory holding the link. An
    // existing entry at `path` makes create_symlink throw.
    void link(const std::string& path, const std::string& target) {
        std::filesystem::create_directories(std::filesystem::path(dir_.file(path)).parent_path());
        std::filesystem::create_symlink(target, dir_.file(path));
    }

    std::string file(const std::string& path) const { return dir_.file(path); }
    const std::string& root() const { return dir_.path(); }

private:
    // Parents are created first because opening a file for writing does not make them.
    // create_directories accepts directories that exist, so groups and units may share them in any
    // order.
    void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(dir_.file(path)).parent_path());
        Testing::writeFile(dir_.file(path), text);
    }

    Testing::TempDir dir_;
    std::string hierarchy_;
};

// One row per process, not per service: a service with two processes needs two rows. Where no
// description is found, displayName repeats the unit name.
struct Expected {
    std::string unit;
    std::string displayName;
    std::int32_t pid;
};

// Compares position by position, so the order of the rows is part of the expectation. ASSERT_EQ
// returns from this helper when the sizes differ, which keeps the indexing below in range; the
// calling test goes on.
void expectServices(const std::string& root, const std::vector<Expected>& expected) {
    const auto services = readRunningServices(root);
    ASSERT_EQ(services.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].unit + " " + std::to_string(expected[i].pid));
        EXPECT_EQ(services[i].unit, expected[i].unit);
        EXPECT_EQ(services[i].displayName, expected[i].displayName);
        EXPECT_EQ(services[i].pid, expected[i].pid);
    }
}

}  // namespace

// ---- Unit files ----

TEST(ServiceReaders, DescriptionOfTheUnitSection) {
    // `description` tells no description at all (nullopt) apart from a text; an assignment with
    // nothing after the equals sign also ends as nullopt.
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::string> description;
    };
    // Two rows need counting. In "continued line" the backslash and newline become one space,
    // which with the space before and the two of the indent gives four. In "escaped backslash" the
    // line ends in two backslashes, which do not continue it, so the next line is an assignment of
    // its own and D wins.
    const std::vector<Case> cases{
        {"plain", "[Unit]\nDescription=Regular background program processing daemon\n",
         "Regular background program processing daemon"},
        {"whitespace and CRLF", "[Unit]\r\n  Description =  Spaced  out \t\r\n", "Spaced  out"},
        {"last wins", "[Unit]\nDescription=First\nDescription=Second\n", "Second"},
        {"empty resets", "[Unit]\nDescription=First\nDescription=\n", std::nullopt},
        {"set after a reset", "[Unit]\nDescription=\nDescription= Third\n", "Third"},
        {"other sections ignored",
         "[Service]\nDescription=Service\n[Unit]\nDescription=Unit\n[Install]\nDescription=Install\n",
         "Unit"},
        {"before any section", "Description=Loose\n[Unit]\nAfter=network.target\n", std::nullopt},
        {"comments", "[Unit]\n#Description=Hash\n  ;Description=Semicolon\nDescription=Real\n", "Real"},
        {"keys and sections are case-sensitive", "[Unit]\ndescription=lower\n[unit]\nDescription=Section\n",
         std::nullopt},
        {"equals in the value", "[Unit]\nDescription=a = b\n", "a = b"},
        {"continued line", "[Unit]\nDescription=Long \\\n  text\n", "Long    text"},
        {"comment inside a continuation", "[Unit]\nDescription=A\\\n# skipped\nB\n", "A B"},
        {"escaped backslash ends the line", "[Unit]\nDescription=C:\\\\\nDescription=D\n", "D"},
        {"continuation at the end", "[Unit]\nDescription=Cut\\", "Cut"},
        {"malformed header leaves the section", "[Unit]\nDescription=Kept\n[Broken\nDescription=Lost\n",
         "Kept"},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unitDescription(c.file), c.description);
    }
}

TEST(ServiceReaders, InstanceSpecifiers) {
    // `unit` supplies the instance: the part between the @ and the suffix, empty for a unit
    // without an @.
    struct Case {
        std::string text;
        std::string unit;
        std::string expanded;
    };
    const std::vector<Case> cases{
        {"Getty on %i", "getty@tty1.service", "Getty on tty1"},
        {"User Manager for UID %I", "user@1000.service", "User Manager for UID 1000"},
        {"%i / %I", "systemd-cryptsetup@luks\\x2dabc.service", "luks\\x2dabc / luks-abc"},
        {"Check %I", "systemd-fsck@dev-sda1.service", "Check dev/sda1"},
        {"Bad escape %I", "x@a\\x4.service", "Bad escape a\\x4"},
        {"100%% of %i", "cron.service", "100% of "},
        {"%n and %p stay", "a@b.service", "%n and %p stay"},
        {"trailing %", "cron.service", "trailing %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expandSpecifiers(c.text, c.unit), c.expanded) << c.text << " | " << c.unit;
    }
}

TEST(ServiceReaders, ProcessIdsOfCgroupProcs) {
    // A line counts only if, apart from surrounding whitespace, it is wholly a positive decimal
    // number that fits 32 signed bits. So "1 2" yields nothing rather than 1, and 2147483648 is
    // dropped instead of wrapping to a negative id. A bad line does not stop the lines after it.
    const std::vector<std::pair<std::string, std::vector<std::int32_t>>> cases{
        {"1\n22\n333\n", {1, 22, 333}},
        {"", {}},
        {"8", {8}},
        {" 7 \r\n", {7}},
        {"abc\n5\n", {5}},
        {"0\n-1\n+3\n1 2\n0x10\n", {}},
        {"2147483647\n2147483648\n99999999999999999999\n", {2147483647}},
    };
    for (const auto& [text, pids] : cases) {
        EXPECT_EQ(parseCgroupProcs(text), pids) << text;
    }
}

// ---- Control group trees ----

TEST(ServiceHosts, ServicesOfAUnifiedHierarchy) {
    ServiceHost host;
    host.cgroup("", "1\n");  // the root holds no service
    // A scope is not a service, so process 1 must not show up in the result, nor must 1400 in the
    // session scope below.
    host.cgroup("init.scope", "1\n");
    host.cgroup("system.slice/cron.service", "500\n");
    // Written out of order on purpose: the result lists 700 before 701.
    host.cgroup("system.slice/nginx.service", "701\n700\n");
    host.cgroup("system.slice/system-getty.slice/getty@tty1.service", "610\n");
    host.cgroup("system.slice/undescribed.service", "900\n");
    host.cgroup("system.slice/masked.service", "910\n");
    host.cgroup("system.slice/fifo.service", "920\n");
    // systemd puts an underscore before a group name that could clash with a kernel file such as
    // cpu.stat. It has to be removed before the unit file is looked up and the name is reported.
    host.cgroup("system.slice/_cpu.service", "930\n");
    host.cgroup("system.slice/docker.service/payload", "940\n");  // a delegated subtree
    host.cgroup("user.slice/user-1000.slice/session-3.scope", "1400\n");
    host.cgroup("user.slice/user-1000.slice/user@1000.service/init.scope", "1200\n");
    host.cgroup("user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service", "1300\n");

    host.unit("lib/systemd/system/cron.service",
              "[Unit]\nDescription=Regular background program processing daemon\n");
    // The first directory holding the unit wins.
    host.unit("etc/systemd/system/nginx.service", "[Unit]\nDescription=Local nginx\n");
    // Comes later in the search than the file in etc, so its text must not appear.
    host.unit("lib/systemd/system/nginx.service", "[Unit]\nDescription=A high performance web server\n");
    host.unit("lib/systemd/system/getty@.service", "[Unit]\nDescription=Getty on %i\n");
    host.unit("usr/lib/systemd/system/user@.service", "[Unit]\nDescription=User Manager for UID %i\n");
    host.unit("usr/lib/systemd/system/dbus.service", "[Unit]\nDescription=D-Bus System Message Bus\n");
    host.unit("usr/lib/systemd/user/dbus.service", "[Unit]\nDescription=D-Bus User Message Bus\n");
    host.unit("lib/systemd/system/cpu.service", "[Unit]\nDescription=Escaped cgroup name\n");
    host.unit("lib/systemd/system/docker.service", "[Unit]\nDescription=Docker\n");
    // A masked unit is not read, nor looked for further down the path.
    host.link("etc/systemd/system/masked.service", "/dev/null");
    // Would supply "Masked" if the search went on past the link; the expected name is the bare
    // unit name.
    host.unit("lib/systemd/system/masked.service", "[Unit]\nDescription=Masked\n");
    std::filesystem::create_directories(host.file("etc/systemd/system"));
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    // The reader has to get past it and fall back to the unit name instead of hanging.
    ASSERT_EQ(::mkfifo(host.file("etc/systemd/system/fifo.service").c_str(), 0600), 0);

    expectServices(host.root(), {
                                    {"cpu.service", "Escaped cgroup name", 930},
                                    {"cron.service", "Regular background program processing daemon", 500},
                                    {"docker.service", "Docker", 940},
                                    {"fifo.service", "fifo.service", 920},
                                    {"masked.service", "masked.service", 910},
                                    {"nginx.service", "Local nginx", 700},
                                    {"nginx.service", "Local nginx", 701},
                                    {"getty@tty1.service", "Getty on tty1", 610},
                                    {"undescribed.service", "undescribed.service", 900},
                                    {"dbus.service", "D-Bus User Message Bus", 1300},
                                    {"user@1000.service", "User Manager for UID 1000", 1200},
                                });
}

TEST(ServiceHosts, InstanceFileBeforeItsTemplate) {
    ServiceHost host;
    host.cgroup("system.slice/system-getty.slice/getty@tty1.service", "610\n");
    host.cgroup("system.slice/system-getty.slice/getty@tty2.service", "620\n");
    host.unit("lib/systemd/system/getty@.service", "[Unit]\nDescription=Getty on %I\n");
    // tty2 has a file of its own, which beats the template and still has its specifiers expanded.
    // With the template it would read "Getty on tty2".
    host.unit("lib/systemd/system/getty@tty2.service", "[Unit]\nDescription=Own file of %i\n");
    expectServices(host.root(), {{"getty@tty1.service", "Getty on tty1", 610},
                                 {"getty@tty2.service", "Own file of tty2", 620}});
}

TEST(ServiceHosts, HierarchyOfEachCgroupLayout) {
    // Each hierarchy in a row receives one service, named a, b and so on, with process ids from
    // 10, so the expected rows show which hierarchy was read.
    struct Case {
        const char* what;
        std::vector<std::string> hierarchies;  // each gets its own service
        std::vector<Expected> expected;
    };
    // In the hybrid row b.service with id 11 lies in the unified tree and must be missing: reading
    // both trees would list processes twice on a real host. In the last row a.service exists, but
    // only below the memory controller, which is not systemd's tree.
    const std::vector<Case> cases{
        {"pure v2", {"sys/fs/cgroup"}, {{"a.service", "a.service", 10}}},
        {"hybrid: the named v1 hierarchy before the unified one",
         {"sys/fs/cgroup/systemd", "sys/fs/cgroup/unified"},
         {{"a.service", "a.service", 10}}},
        {"legacy", {"sys/fs/cgroup/systemd"}, {{"a.service", "a.service", 10}}},
        {"unified only", {"sys/fs/cgroup/unified"}, {{"a.service", "a.service", 10}}},
        {"no control groups", {}, {}},
        {"a cgroup tree without systemd's hierarchy", {"sys/fs/cgroup/memory"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::TempDir root;
        // Both counters start again for each layout, so the first hierarchy holds a.service with
        // process 10 whatever the row.
        char name = 'a';
        std::int32_t pid = 10;
        for (const auto& hierarchy : c.hierarchies) {
            const auto directory = root.file(hierarchy + "/system.slice/" + name++ + ".service");
            std::filesystem::create_directories(directory);
            Testing::writeFile(directory + "/cgroup.procs", std::to_string(pid++) + "\n");
        }
        // Only the pure v2 layout has the marker at the mount point. Its presence is enough here;
        // the content is empty.
        if (!c.hierarchies.empty() && c.hierarchies[0] == "sys/fs/cgroup") {
            Testing::writeFile(root.file("sys/fs/cgroup/cgroup.controllers"), "");
        }
        expectServices(root.path(), c.expected);
    }
}

TEST(ServiceHosts, WalkStaysInsideTheTreeAndItsDepth) {
    ServiceHost host;
    std::filesystem::create_directories(host.file("elsewhere/outside.service"));
    Testing::writeFile(host.file("elsewhere/outside.service/cgroup.procs"), "50\n");
    // The link has a service's name and leads to a directory with a process list, so process 50
    // would be reported if links were followed.
    host.link("sys/fs/cgroup/system.slice/outside.service", host.file("elsewhere/outside.service"));
    // Resolves to sys/fs/cgroup, an ancestor of the link. A walk that followed it would come round
    // to the same groups again.
    host.link("sys/fs/cgroup/system.slice/loop.slice", "..");

    // "deep" is level 1 and the loop adds a level for each depth from 2 to the maximum less one.
    // With a maximum of 5 the path has 4 levels, which puts last.service on level 5 and
    // too-deep.service on level 6.
    std::string path = "deep";
    for (unsigned depth = 2; depth < kMaximumCgroupDepth; ++depth) {
        path += "/d";
    }
    host.cgroup(path + "/last.service", "60\n");                // at the deepest level
    host.cgroup(path + "/d/too-deep.service", "70\n");          // one below it
    host.cgroup("system.slice/ok.service", "80\nbogus\n81\n");  // bad lines are skipped
    expectServices(host.root(), {{"last.service", "last.service", 60},
                                 {"ok.service", "ok.service", 80},
                                 {"ok.service", "ok.service", 81}});
}

TEST(ServiceHosts, QueryAnswersOneObjectPerProcess) {
    ServiceHost host;
    host.cgroup("system.slice/ssh.service", "42\n43\n");
    host.cgroup("system.slice/cron.service", "50\n");
    host.unit("etc/systemd/system/ssh.service", "[Unit]\nDescription=OpenBSD Secure Shell server\n");

    // From here on the tree is reached only through queries, as a caller of the management
    // interface would do it.
    auto source = makeManagementSource(host.root());
    auto services = all(*source, kServiceQuery);
    ASSERT_EQ(services.size(), 3u);
    // Only the properties the query selects come back, not the name and state that the SELECT *
    // below shows.
    EXPECT_EQ(names(services[0]), (std::vector<std::wstring>{L"DisplayName", L"ProcessId"}));
    // cron.service has no unit file here, so its unit name stands in for the display name.
    EXPECT_EQ(text(services[0], L"DisplayName"), L"cron.service");
    EXPECT_EQ(number(services[0], L"ProcessId"), 50);
    EXPECT_EQ(text(services[1], L"DisplayName"), L"OpenBSD Secure Shell server");
    EXPECT_EQ(number(services[1], L"ProcessId"), 42);
    EXPECT_EQ(number(services[2], L"ProcessId"), 43);

    // The filter compares the unit name, not the description, and matches one object for each of
    // the two processes.
    auto everything = all(*source, L"SELECT * FROM Win32_Service WHERE Name='ssh.service'");
    ASSERT_EQ(everything.size(), 2u);
    EXPECT_EQ(names(everything[0]),
              (std::vector<std::wstring>{L"DisplayName", L"Name", L"ProcessId", L"State"}));
    EXPECT_EQ(text(everything[0], L"State"), L"Running");
    // The state reads "Running", so this match shows that text is compared without regard to case.
    EXPECT_EQ(all(*source, L"SELECT Name FROM Win32_Service WHERE State='running'").size(), 3u);
    // A service is known here by its processes, so none is ever listed as stopped; the query has
    // to succeed with an empty result.
    EXPECT_TRUE(all(*source, L"SELECT Name FROM Win32_Service WHERE State='Stopped'").empty());
}
