/*
 * Pins down how a GUID is checked, generated and obtained in the three modes chosen by
 * ZEM_GUID_TYPE. The free functions are tested with tables of input and expected output. The mode
 * tests go through GuidProperties, which is asked to loadGuid() first and for its guid()
 * afterwards, inside a fixture with a temporary directory and a known environment. Error cases
 * pass through a helper that turns the exception into its text, so that whole messages can be
 * compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <regex>
#include <set>

#include "TestSupport.hpp"
#include "config/GuidProperties.hpp"

using namespace Common;
using Testing::ScopedEnvironment;
using Testing::TempDir;

namespace {

// Runs both steps because a bad setting may surface in either one. An empty result means that
// nothing was thrown, so a comparison with an expected message then fails. An exception that is no
// std::runtime_error passes through and fails the test by itself.
std::string errorOf(GuidProperties& properties) {
    try {
        properties.loadGuid();
        properties.guid();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// The 4 that opens the third block is the version, and the 8, 9, a or b that opens the fourth is
// the variant. The pattern has lowercase digits only, so randomGuid() must not produce uppercase.
const std::regex version4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST(IsValidGuid, AcceptsVersionsUpToFiveInBothForms) {
    // The digit after the second dash is the version: 0, 1 and 5 pass here, 6 does not. The digit
    // after the third dash is the variant: 8, b and d pass, 7 and e do not. The last row gives its
    // length of 36 explicitly, because a plain literal would end at the NUL and merely repeat the
    // case with 35 characters.
    const std::pair<std::string, bool> cases[] = {
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
        {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
        {"6ba7b8109dad11d180b400c04fd430c8", true},
        {"00000000-0000-0000-8000-000000000000", true},
        {"f5fe2b7a-693a-545c-b445-82e7c83e4c69", true},
        {"f5fe2b7a-693a-545c-d445-82e7c83e4c69", true},
        {"f5fe2b7a-693a-645c-b445-82e7c83e4c69", false},  // version 6
        {"f5fe2b7a-693a-545c-e445-82e7c83e4c69", false},  // variant e
        {"f5fe2b7a-693a-545c-7445-82e7c83e4c69", false},  // variant 7
        {"", false},
        {"f5fe2b7a-693a-545c-b445-82e7c83e4c6", false},
        {"f5fe2b7a-693a-545c-b445-82e7c83e4c690", false},
        {"{f5fe2b7a-693a-545c-b445-82e7c83e4c69}", false},
        {"g5fe2b7a-693a-545c-b445-82e7c83e4c69", false},
        {"f5fe2b7a693a-545c-b445-82e7c83e4c69", false},
        {"f5fe2b7a6-93a-545c-b445-82e7c83e4c69", false},   // a dash out of place
        {"f5fe2b7a-693a-545c-b445_82e7c83e4c69", false},
        {"f5fe2b7a693a545cb44582e7c83e4c6-", false},       // 32 long with a dash
        {"F5FE2B7A693A545CB44582E7C83E4C69", true},
        {"f5fe2b7a-693a-545c-B445-82e7c83e4c69", true},
        {"f5fe2b7a-693a-545c-b445-82e7c83e4c6\xc3", false},
        {std::string("f5fe2b7a-693a-545c-b445-82e7c83e4c6\0", 36), false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isValidGuid(text), valid) << text;
    }
}

TEST(NameBasedGuid, MatchesIndependentlyComputedVersion5Values) {
    // Computed with Python: uuid.uuid5(namespace, name), the namespace being
    // uuid.NAMESPACE_DNS or uuid.UUID(hashlib.sha1(text).hexdigest()[:32]).
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "myhost", "f5fe2b7a-693a-545c-b445-82e7c83e4c69"},
        {"", "build-agent-07", "db480842-f795-5a25-b4e9-e167ac94cc14"},
        {"", "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
        {"tenant-a", "myhost", "0050944e-9370-5c85-8b36-eb9864d6e196"},
        // Digest words with leading zero digits must keep them.
        {"fleet-31", "myhost", "ce6c96e5-bdf9-52b8-9319-0448263ce06c"},
    };
    // The same name under two namespace texts must give unrelated GUIDs: myhost becomes
    // f5fe2b7a... with the empty text and 0050944e... with tenant-a. Host mode uses these values
    // as identities, so a change in hashing, byte order or digit formatting would give running
    // hosts a new GUID.
    for (const auto& [namespaceText, name, expected] : cases) {
        EXPECT_EQ(nameBasedGuid(namespaceText, name), expected) << namespaceText << "/" << name;
    }
}

TEST(RandomGuid, IsVersion4AndDiffersEachTime) {
    // The set drops duplicates, so its size reaches 100 only if no two calls returned the same
    // text. With 122 random bits a chance repeat is not to be expected.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string guid = randomGuid();
        EXPECT_TRUE(std::regex_match(guid, version4)) << guid;
        EXPECT_TRUE(isValidGuid(guid));
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// The absent GUID variables keep settings of the machine that runs the tests out of the results.
// Absent is not the same as empty: without ZEM_GUID the override is missing, with an empty one it
// is invalid.
class GuidModeTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnvironment type{"ZEM_GUID_TYPE", std::nullopt};
    ScopedEnvironment preset{"ZEM_GUID", std::nullopt};
    ScopedEnvironment space{"ZEM_HOST_GUID_NAMESPACE", std::nullopt};
    // Host mode hashes this name, so it is fixed to give the same GUID on any machine.
    ScopedEnvironment host{"ZEM_HOSTNAME", "myhost"};
};

TEST_F(GuidModeTest, ModeTextIsTrimmedAndCaseInsensitive) {
    const std::pair<std::string, GuidType> cases[] = {
        {" Host ", GuidType::Host}, {"FILE", GuidType::File}, {"\tpreset\n", GuidType::Preset}};
    for (const auto& [text, mode] : cases) {
        ScopedEnvironment value("ZEM_GUID_TYPE", text);
        EXPECT_EQ(parseGuidType(), mode) << text;
    }
    // The message quotes the value after trimming and lowercasing, so " Hosts" is reported as
    // 'hosts'. A near miss must not be taken for host mode.
    ScopedEnvironment value("ZEM_GUID_TYPE", " Hosts");
    GuidProperties properties(dir.path());
    EXPECT_EQ(errorOf(properties), "Unknown GUID type 'hosts' specified with ZEM_GUID_TYPE");
}

TEST_F(GuidModeTest, HostModeDerivesFromTheHostNameAndWritesNothing) {
    ScopedEnvironment value("ZEM_GUID_TYPE", "host");
    GuidProperties first(dir.path());
    first.loadGuid();
    EXPECT_EQ(first.guid(), "f5fe2b7a-693a-545c-b445-82e7c83e4c69");
    // The GUID can be worked out again from the host name and namespace at each start, so there is
    // nothing to store.
    EXPECT_FALSE(Testing::fileExists(dir.file("guid.properties")));

    // Only the namespace changes from here on, so a different GUID proves that it takes part in
    // the hash. Both expected values are also rows of the NameBasedGuid table.
    ScopedEnvironment tenant("ZEM_HOST_GUID_NAMESPACE", "tenant-a");
    GuidProperties second(dir.path());
    second.loadGuid();
    EXPECT_EQ(second.guid(), "0050944e-9370-5c85-8b36-eb9864d6e196");
}

TEST_F(GuidModeTest, PresetModeTakesAValidGuidUnchanged) {
    ScopedEnvironment value("ZEM_GUID_TYPE", "preset");
    GuidProperties missing(dir.path());
    EXPECT_EQ(errorOf(missing),
              "A GUID override must be provided using ZEM_GUID when setting the ZEM_GUID_TYPE variable to "
              "'preset'");

    // The text comes back as it was given: uppercase stays uppercase and no dashes are added.
    for (const std::string accepted : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b8109dad11d180b400c04fd430c8"}) {
        ScopedEnvironment guid("ZEM_GUID", accepted);
        GuidProperties properties(dir.path());
        properties.loadGuid();
        EXPECT_EQ(properties.guid(), accepted);
    }
    // The first value has version 6, the second variant e, and the third is set but empty. These
    // are the limits that isValidGuid() draws.
    for (const std::string rejected : {"6ba7b810-9dad-61d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-e0b4-00c04fd430c8", ""}) {
        ScopedEnvironment guid("ZEM_GUID", rejected);
        GuidProperties properties(dir.path());
        EXPECT_EQ(errorOf(properties), "An invalid GUID was specified using ZEM_GUID") << rejected;
    }
    EXPECT_FALSE(Testing::fileExists(dir.file("guid.properties")));
}

TEST_F(GuidModeTest, FileModeCreatesAPrivateRandomGuidOnce) {
    // ZEM_GUID_TYPE is absent here, which selects file mode.
    GuidProperties first(dir.path());
    first.loadGuid();
    const std::string guid = first.guid();
    EXPECT_TRUE(std::regex_match(guid, version4)) << guid;
    EXPECT_EQ(Testing::readFile(dir.file("guid.properties")), "GUID=" + guid + "\n");
    EXPECT_EQ(Testing::fileMode(dir.file("guid.properties")), 0600u);

    GuidProperties second(dir.path());
    second.loadGuid();
    EXPECT_EQ(second.guid(), guid);

    // Deleting the file gives a new identity.
    std::filesystem::remove(dir.file("guid.properties"));
    GuidProperties third(dir.path());
    third.loadGuid();
    EXPECT_NE(third.guid(), guid);
}

TEST_F(GuidModeTest, FileModeReadsTheLastGuidLineTrimmedAndUnvalidated) {
    // Row one shows that the key ignores case and that the value need not look like a GUID. In row
    // two the later line wins although the spelling of the key differs. In row three a lone
    // carriage return ends a line; otherwise the text would be one line with two equals signs and
    // yield nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"guid=ABC-not-checked   \n", "ABC-not-checked"},
        {"GUID=first\r\nGuid= second \r\n", "second"},
        {"Other=1\rGUID=\tx\t\r", "x"},
    };
    for (const auto& [content, expected] : cases) {
        Testing::writeFile(dir.file("guid.properties"), content);
        GuidProperties properties(dir.path());
        properties.loadGuid();
        EXPECT_EQ(properties.guid(), expected) << content;
    }
}

TEST_F(GuidModeTest, FileWithoutGuidIsAnErrorAndIsNotReplaced) {
    Testing::writeFile(dir.file("guid.properties"), "Other=1\n");
    GuidProperties properties(dir.path());
    EXPECT_EQ(errorOf(properties), "The guid information is missing.");
    // A new GUID would silently change the identity of the host, so the file must stay exactly as
    // it was.
    EXPECT_EQ(Testing::readFile(dir.file("guid.properties")), "Other=1\n");
}

TEST_F(GuidModeTest, UnwritableDirectoryIsReported) {
    // Nothing creates this directory. A missing file alone is no error in file mode, so the
    // failure comes from the attempt to write a new one.
    const std::string missing = dir.file("gone");
    GuidProperties properties(missing);
    EXPECT_EQ(errorOf(properties), "Unable to write guid to guid file. Error: No such file or directory");
}
