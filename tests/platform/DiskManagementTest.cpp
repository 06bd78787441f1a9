/*
 * Tests disk answers to WMI-style queries on Linux, starting with the helpers that parse queries,
 * order device names, build model text and read device paths. Later tests run whole queries
 * against fixture host trees, and the last one asks the real machine. They follow a chain:
 * Win32_DiskDrive lists the drives, a drive's DeviceID leads to its Win32_PnPEntity, and that
 * entity's DeviceID, a device path, leads to a controller or driver. A drive without an entity
 * gives an empty result, while an entity without the requested controller raises ManagementError.
 * Expected names and paths must agree with the fixtures under kHosts.
 */
#include <gtest/gtest.h>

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

// Splits a query into source class, key property, key value and result class. Rejection shows as
// an empty optional, not as an exception.
TEST(Wql, AssociatorsShapes) {
    struct Case {
        std::wstring query;
        WqlAssociators expected;
    };
    // Keywords match in either case and blanks around the punctuation are optional, but names and
    // values come back exactly as written. In the third query the value holds two backslashes and
    // still holds two after parsing, because undoubling is a separate step. An empty quoted value
    // is accepted too.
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
        // ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->sourceClass, c.expected.sourceClass);
        EXPECT_EQ(parsed->sourceProperty, c.expected.sourceProperty);
        EXPECT_EQ(parsed->sourceValue, c.expected.sourceValue);
        EXPECT_EQ(parsed->resultClass, c.expected.resultClass);
        // The two parsers must not overlap: a query accepted here has to be refused as a SELECT,
        // so that its kind is never ambiguous.
        EXPECT_FALSE(parseWql(c.query).has_value());
    }
    // Most entries damage one part of an otherwise good query: a missing OF, brace, quote or
    // WHERE, a quoted or dotted result class, trailing text, or a key with no class or with one
    // name too many. The last two are different statements altogether.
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

// Pairs are consumed from left to right and each becomes one backslash. Four therefore give two,
// and three give two as well: the first pair shrinks to one and the leftover is kept.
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

// Runs of digits compare by value and the rest as text, so nvme0n2 comes before nvme0n10 although
// '1' sorts before '2'. When values tie, the shorter spelling goes first: nvme0n1, nvme0n01,
// nvme0n2. A prefix precedes the longer name. This order decides each drive's Index.
TEST(DiskReaders, NaturalOrder) {
    const std::vector<std::pair<std::string, std::string>> ordered{
        {"nvme0n1", "sda"},      {"sda", "sdb"},          {"sdb", "vda"},  {"nvme0n2", "nvme0n10"},
        {"nvme1n1", "nvme10n1"}, {"sd", "sda"},           {"sda1", "sdb"}, {"nvme0n01", "nvme0n2"},
        {"nvme0n1", "nvme0n01"}, {"nvme9n1", "nvme10n1"}, {"a9", "a10"},   {"", "a"},
    };
    for (const auto& [before, after] : ordered) {
        EXPECT_TRUE(naturalLess(before, after)) << before << " < " << after;
        // Checking the reverse as well catches a comparison that answers true both ways, which
        // std::sort does not tolerate.
        EXPECT_FALSE(naturalLess(after, before)) << after << " < " << before;
    }
    // A strict ordering must also say false for equal names.
    for (const auto* same : {"", "sda", "nvme0n1"}) {
        EXPECT_FALSE(naturalLess(same, same)) << same;
    }
}

// Both inputs are trimmed of padding and newline, then joined by one blank. The vendor is left out
// when it is blank or exactly ATA, which tells the transport and not the maker. Without a model
// the result is empty even if a vendor is known, as the 0x1af4 row shows.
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
        // Names the row in failure output and keeps a missing value distinguishable from an empty
        // one.
        SCOPED_TRACE(c.vendor.value_or("<none>") + " / " + c.model.value_or("<none>"));
        EXPECT_EQ(diskModel(c.vendor, c.model), c.expected);
    }
}

// Two questions about one device path. The function is the path cut after its last PCI address, so
// a device behind a root port yields the longer prefix ending in 0000:3d:00.0, not the port at
// 0000:00:1d.0. The ATA answer needs a whole component made of "ata" and digits: ata12 counts,
// while atax, ata and pata1 do not.
TEST(DiskReaders, PciFunctionAndAtaPort) {
    struct Case {
        std::string path;
        std::optional<std::string> function;
        bool ata;
    };
    // The pci10000:e0 row has a five-digit domain, so code that assumes a fixed address width
    // would fail there. USB and virtio paths have a PCI function but no ATA port.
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

// First step of the chain, from a drive to its entity. The name goes in unescaped, which suits the
// drive names used here since none holds a quote or a backslash.
std::wstring entityQuery(const std::wstring& drive) {
    return L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='" + drive + L"'} WHERE ResultClass=Win32_PnPEntity";
}

// Second step of the chain, from an entity to a controller or driver. Backslashes are doubled as
// WQL string literals require, so SCSI\DISK becomes SCSI\\DISK in the query and has to come back
// single in the error text.
std::wstring controllerQuery(const std::wstring& id, const std::wstring& className) {
    std::wstring doubled;
    for (wchar_t c : id) {
        // Both arms are spelled as std::wstring because the conditional operator needs a common
        // type.
        doubled += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
    }
    return L"ASSOCIATORS OF {Win32_PnPEntity.DeviceID='" + doubled + L"'} WHERE ResultClass=" + className;
}

// Entity ids as the fixture must produce them: relative device paths without a leading slash. The
// two SATA disks share PCI function 1f.2 but sit on different ATA ports, so they have distinct ids
// and the same controller.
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
    // A wrong count has to stop the test here, because the loop indexes disks by the expected
    // size.
    ASSERT_EQ(disks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(utf8FromWide(expected[i].name));
        EXPECT_EQ(number(disks[i], L"Index"), expected[i].index);
        EXPECT_EQ(text(disks[i], L"Name"), expected[i].name);
        EXPECT_EQ(text(disks[i], L"DeviceID"), expected[i].name);
        EXPECT_EQ(text(disks[i], L"Model"), expected[i].model);
        // Compares the complete set of property names, so adding a property to the class means
        // changing this line too.
        EXPECT_EQ(names(disks[i]), (std::vector<std::wstring>{L"DeviceID", L"Index", L"Model", L"Name"}));
    }

    // Index is the position among all drives, given before the WHERE filter applies: /dev/sdb is
    // the only row returned and still reports 2, not 0. Only the selected columns come back.
    auto selected = all(*source, L"SELECT Index, Model FROM Win32_DiskDrive WHERE Name='/dev/sdb'");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(names(selected[0]), (std::vector<std::wstring>{L"Index", L"Model"}));
    EXPECT_EQ(number(selected[0], L"Index"), 2);
}

// Unknown, deviceless and misspelled drives all end in an empty result rather than an error. The
// name must match a listed drive as text: "sda" lacks the /dev/ prefix, and "/dev/../dev/sda"
// finds nothing although it would resolve to the same node.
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

// ATA-attached disks answer to Win32_IDEController and the others to Win32_SCSIController; the
// wrong class of the two gives "Not found". The controller name is the driver of the PCI function
// (ahci, nvme, virtio-pci), while Win32_SystemDriver names the driver of the disk device itself
// (sd, virtio_blk). Class names match in either case.
TEST(DiskHosts, ControllersOfEachEntity) {
    struct Case {
        std::wstring id;
        std::wstring className;
        std::optional<std::wstring> name;  // nullopt: "Not found"
    };
    const std::wstring ide = L"Win32_IDEController";
    const std::wstring scsi = L"Win32_SCSIController";
    const std::wstring driver = L"Win32_SystemDriver";
    // Ids are compared strictly with those of the drives: a trailing slash or a detour through
    // ".." is enough to miss. The last row carries backslashes to exercise the doubling in
    // controllerQuery.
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
        // A missing controller must throw, unlike a missing entity. ADD_FAILURE runs only when
        // execQuery returned normally, and it lets the remaining cases go on.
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

// Each association works only for its exact source class, key property and result class. A
// controller cannot be asked for directly from a drive; the caller has to go through the entity. A
// query without WHERE and an unknown column end in the same error.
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
            // The whole message is compared, query text included, which sets this error apart from
            // the "Not found" one.
            EXPECT_EQ(error.text(), L"Unsupported management query: " + query);
        }
    }
}

// A host whose block folder cannot be listed counts as a host without disks: both the drive list
// and the entity lookup are empty, and the controller lookup throws as it does for an unknown id.
TEST(DiskHosts, NoBlockDirectoryMeansNoDisks) {
    Testing::TempDir notADirectory;
    std::filesystem::create_directories(notADirectory.file("sys"));
    Testing::writeFile(notADirectory.file("sys/block"), "not a directory\n");
    Testing::TempDir closed;
    std::filesystem::create_directories(closed.file("sys/block"));
    // For an ordinary user this makes the folder unreadable. Root ignores the mode, but the folder
    // is empty, so the expectations hold either way.
    std::filesystem::permissions(closed.file("sys/block"), std::filesystem::perms::none);

    for (const auto& root : {kHosts + "/minimal", notADirectory.path(), closed.path()}) {
        SCOPED_TRACE(root);
        auto source = hostManagementSource(root);
        EXPECT_TRUE(all(*source, kDiskQuery).empty());
        EXPECT_TRUE(all(*source, entityQuery(L"/dev/sda")).empty());
        EXPECT_THROW(source->execQuery(controllerQuery(kSataPath0, L"Win32_IDEController")), ManagementError);
    }
    // Gives access back before the folder goes out of scope, since deleting a tree recursively
    // means opening each folder in it. An ASSERT inside the loop would return early and skip this
    // line.
    std::filesystem::permissions(closed.file("sys/block"), std::filesystem::perms::owner_all);
}

// ---- The real host ----

TEST(ManagementSmoke, RealHostDisksHaveAnIndex) {
    auto source = hostManagementSource();
    ASSERT_TRUE(source);
    std::int32_t expected = 0;
    for (const auto& disk : all(*source, kDiskQuery)) {
        // Indexes must run 0, 1, 2 without gaps in the order the rows are returned.
        EXPECT_EQ(number(disk, L"Index"), expected++);
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(text(disk, L"Name").rfind(L"/dev/", 0), 0u);
        // Every disk's association answers, with at most one entity.
        EXPECT_LE(all(*source, entityQuery(text(disk, L"Name"))).size(), 1u);
    }
}
