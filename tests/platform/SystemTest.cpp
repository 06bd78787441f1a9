/*
 * Tests the facts the platform layer reports about the host: its name, data folder, disk space and
 * the users of processes, along with error texts and owner-only files. Where the answer depends on
 * the machine, the test asks the system itself and compares. Where it must be fixed, the test
 * supplies the input, through an environment variable or a fake proc tree below a temporary root.
 * Functions with an `error` argument leave an errno value there when they fail.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/System.hpp"

using Testing::TempDir;

TEST(PlatformSystem, HostNameHasNoDomainAndMatchesTheKernel) {
    int error = 0;
    auto name = Platform::hostName(error);
    ASSERT_TRUE(name.has_value()) << error;
    EXPECT_FALSE(name->empty());
    EXPECT_EQ(name->find('.'), std::string::npos);
    char buffer[256] = {};
    // One byte is held back from a zeroed buffer, so the text stays terminated even if the name is
    // cut.
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    // A search pinned to position 0 is a prefix test: the kernel may hold web01.example.com where
    // hostName gives web01.
    EXPECT_EQ(std::string(buffer).rfind(*name, 0), 0u);
}

TEST(PlatformSystem, FullyQualifiedNamesLoseTheirDomain) {
    for (const auto& [name, expected] : {std::pair<const char*, const char*>{"web01.example.com", "web01"},
                                         {"web01", "web01"},
                                         {"db.", "db"},
                                         {"", ""}}) {
        EXPECT_EQ(Platform::withoutDomain(name), expected) << name;
    }
}

TEST(PlatformSystem, ProgramDataAndErrorTexts) {
    // An empty variable counts as unset. Trailing slashes are dropped, except that "/" stays,
    // since stripping it would leave no path.
    for (const auto& [overridden, expected] :
         {std::pair<std::optional<std::string>, std::string>{std::nullopt, "/var/lib"},
          {"", "/var/lib"},
          {"/srv/agent//", "/srv/agent"},
          {"/", "/"}}) {
        Testing::ScopedEnvironment environment("ORBEL_PROGRAM_DATA", overridden);
        EXPECT_EQ(Platform::programDataFolder(), std::optional<std::string>(expected))
            << overridden.value_or("unset");
    }
    EXPECT_EQ(Platform::systemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(Platform::systemErrorText(EACCES), "Permission denied");
}

TEST(PlatformSystem, OwnerOnlyFileReplacesContentWhole) {
    TempDir dir;
    const std::string path = dir.file("settings");
    int error = 0;
    ASSERT_TRUE(Platform::writeOwnerOnlyFile(path, "first\n", error));
    ASSERT_TRUE(Platform::writeOwnerOnlyFile(path, "second\n", error));
    EXPECT_EQ(Testing::readFile(path), "second\n");
    EXPECT_EQ(Testing::fileMode(path), 0600u);
    // The settings file stands alone, so the second write left no temporary file beside it.
    EXPECT_EQ(Testing::listDirectory(dir.path()), std::vector<std::string>{"settings"});

    // A missing parent folder is reported, not created.
    EXPECT_FALSE(Platform::writeOwnerOnlyFile(dir.file("missing/settings"), "x", error));
    EXPECT_EQ(error, ENOENT);
}

TEST(PlatformSystem, DiskSpaceOfMountPoints) {
    int error = 0;
    const auto root = Platform::diskSpace("/", error);
    ASSERT_TRUE(root.has_value()) << Platform::systemErrorText(error);
    EXPECT_GT(root->totalBytes, 0u);
    EXPECT_LE(root->freeBytes, root->totalBytes);
    // The size of the file system and all its free blocks, the root reserve
    // included; free space may move between reads, so read until it holds still.
    bool compared = false;
    // statvfs runs before and after the call under test. The free space is compared only if both
    // readings agree; otherwise another program changed it meanwhile and the round is repeated.
    for (int attempt = 0; attempt < 50 && !compared; ++attempt) {
        // The word struct is needed because a function has the same name.
        struct statvfs before {
        }, after{};
        ASSERT_EQ(::statvfs("/", &before), 0);
        const auto space = Platform::diskSpace("/", error);
        ASSERT_EQ(::statvfs("/", &after), 0);
        ASSERT_TRUE(space.has_value());
        // Block counts are in units of f_frsize; f_bsize may differ from it.
        EXPECT_EQ(space->totalBytes, std::uint64_t{before.f_blocks} * before.f_frsize);
        if (before.f_bfree == after.f_bfree) {
            EXPECT_EQ(space->freeBytes, std::uint64_t{before.f_bfree} * before.f_frsize);
            compared = true;
        }
    }
    EXPECT_TRUE(compared) << "free space of / never held still";
    EXPECT_TRUE(Platform::isFileSystemName("/home/my data"));
    // Names that are no absolute path, such as a drive letter, must be refused by both functions.
    for (const char* name : {"C:", "_Total", ""}) {
        EXPECT_FALSE(Platform::isFileSystemName(name)) << name;
        EXPECT_FALSE(Platform::diskSpace(name, error).has_value()) << name;
    }
    // Cleared so that the ENOENT checked below can only come from the next call.
    error = 0;
    EXPECT_FALSE(Platform::diskSpace("/no/such/mount/point", error).has_value());
    EXPECT_EQ(error, ENOENT);
}

TEST(PlatformSystem, UserNameOfThisProcess) {
    const passwd* entry = ::getpwuid(::geteuid());
    // The text is copied at once because getpwuid returns storage that a later call may overwrite.
    // A user without an account is shown by number.
    const std::string expected = entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
    EXPECT_EQ(Platform::processUserName(static_cast<std::int32_t>(::getpid())), expected);
}

TEST(PlatformSystem, UserNameFromTheStatusFile) {
    // The rows expect the bare number, which holds only while no account has this id.
    ASSERT_EQ(::getpwuid(4000000), nullptr) << "uid 4000000 has an account here";
    struct Case {
        const char* what;
        std::optional<std::string> status;  // nullopt: no such process
        std::optional<std::string> name;
    };
    // The Uid line lists the real, effective, saved and file system ids, and the second one
    // counts. 4294967295 is the value that means "no user" for a 32-bit uid, so it yields no name.
    const std::vector<Case> cases{
        {"effective uid without an account", "Name:\tx\nUid:\t0\t4000000\t0\t0\nGid:\t0\t0\t0\t0\n",
         "4000000"},
        {"real uid is not the one", "Uid:\t4000001\t4000000\t4000002\t4000003\n", "4000000"},
        {"garbage", "Uid:\tabc\tdef\tghi\tjkl\n", std::nullopt},
        {"one field", "Uid:\t4000000\n", std::nullopt},
        {"negative", "Uid:\t0\t-5\t0\t0\n", std::nullopt},
        {"the invalid uid", "Uid:\t0\t4294967295\t0\t0\n", std::nullopt},
        {"out of range", "Uid:\t0\t99999999999\t0\t0\n", std::nullopt},
        {"no Uid line", "Name:\tx\nGid:\t0\t0\t0\t0\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"no such process", std::nullopt, std::nullopt},
    };
    TempDir root;
    // Raised before use, so the rows get 101, 102 and so on, and none can read the status file of
    // an earlier one.
    std::int32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++pid;
        if (c.status) {
            std::filesystem::create_directories(root.file("proc/" + std::to_string(pid)));
            Testing::writeFile(root.file("proc/" + std::to_string(pid) + "/status"), *c.status);
        }
        EXPECT_EQ(Platform::processUserName(pid, root.path()), c.name);
    }
    EXPECT_EQ(Platform::processUserName(0, root.path()), std::nullopt);
    EXPECT_EQ(Platform::processUserName(-1, root.path()), std::nullopt);
}

TEST(PlatformSystem, ProcessTreesAreCutAtTheManagers) {
    // Compared as a list, so the order counts as well as the names.
    EXPECT_EQ(Platform::processTreeRootNames(), (std::vector<std::string>{"systemd", "init", "kthreadd"}));
}
