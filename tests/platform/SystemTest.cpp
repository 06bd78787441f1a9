#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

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
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(std::string(buffer).rfind(*name, 0), 0u);
}

TEST(PlatformSystem, FullyQualifiedNamesLoseTheirDomain) {
    for (const auto& [name, expected] : {std::pair<const char*, const char*>{"web01.example.com", "web01"},
                                         {"web01", "web01"}, {"db.", "db"}, {"", ""}}) {
        EXPECT_EQ(Platform::withoutDomain(name), expected) << name;
    }
}

TEST(PlatformSystem, ProgramDataAndErrorTexts) {
    EXPECT_EQ(Platform::programDataFolder(), std::optional<std::string>("/var/lib"));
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
    EXPECT_EQ(Testing::listDirectory(dir.path()), std::vector<std::string>{"settings"});

    EXPECT_FALSE(Platform::writeOwnerOnlyFile(dir.file("missing/settings"), "x", error));
    EXPECT_EQ(error, ENOENT);
}

TEST(PlatformSystem, DiskSpaceOfMountPoints) {
    int error = 0;
    const auto root = Platform::diskSpace("/", error);
    ASSERT_TRUE(root.has_value()) << Platform::systemErrorText(error);
    EXPECT_GT(root->totalBytes, 0u);
    EXPECT_LE(root->freeBytes, root->totalBytes);
    EXPECT_TRUE(Platform::isFileSystemName("/home/my data"));
    for (const char* name : {"C:", "_Total", ""}) {
        EXPECT_FALSE(Platform::isFileSystemName(name)) << name;
        EXPECT_FALSE(Platform::diskSpace(name, error).has_value()) << name;
    }
    error = 0;
    EXPECT_FALSE(Platform::diskSpace("/no/such/mount/point", error).has_value());
    EXPECT_EQ(error, ENOENT);
}
