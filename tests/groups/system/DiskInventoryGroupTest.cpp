/*
 * Checks how the disk inventory turns management query results into one property-only record per
 * disk. A scripted source maps exact query text to objects or to an error, and a fixture plugs it
 * into the group through its openConnection hook. A test fills the table first, then calls
 * collect, then reads the records and the captured log. The drive query comes first, and its disk
 * names and the device IDs found from them shape the association queries that follow, so the
 * helpers must build the very text the group sends. One test swaps the table for a host directory
 * tree read by the platform's own source.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "LogCapture.hpp"
#include "groups/system/DiskInventoryGroup.hpp"
#include "platform/Management.hpp"

using namespace System;
using Platform::ManagementObject;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Answers queries from a table: query text → objects, or an error text.
class TableSource : public Platform::ManagementSource {
public:
    // Keys must match the group's query character for character. A query found in neither map
    // yields an empty result set, not an error, which is how a disk without associations is
    // modelled.
    std::map<std::wstring, std::vector<ManagementObject>> answers;
    // Looked up before the answers, so a query present in both maps fails.
    std::map<std::wstring, std::wstring> failures;
    std::vector<std::wstring> queries;

    std::unique_ptr<Platform::ManagementResults> execQuery(const std::wstring& query) override {
        // Recorded before the lookup, so a query that goes on to throw is still listed.
        queries.push_back(query);
        if (auto failure = failures.find(query); failure != failures.end()) {
            throw Platform::ManagementError(failure->second);
        }
        auto found = answers.find(query);
        // The results own a copy of the objects, so a test can change the table between
        // collections without disturbing a result set already handed out.
        return std::make_unique<Results>(found == answers.end() ? std::vector<ManagementObject>{} : found->second);
    }

private:
    class Results : public Platform::ManagementResults {
    public:
        explicit Results(std::vector<ManagementObject> objects) : objects_(std::move(objects)) {}
        // The timeout is ignored because the objects are already in memory. Once the position
        // reaches the end, further calls keep returning Done and leave the object untouched.
        Next next(std::chrono::milliseconds, ManagementObject& object) override {
            if (position_ >= objects_.size()) {
                return Next::Done;
            }
            object = objects_[position_++];
            return Next::Object;
        }

    private:
        std::vector<ManagementObject> objects_;
        std::size_t position_ = 0;
    };
};

const std::wstring drives = L"SELECT * from Win32_DiskDrive";

std::wstring entityQuery(const std::wstring& drive) {
    return L"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='" + drive + L"'} WHERE ResultClass=Win32_PnPEntity";
}

// The caller passes the device ID with its backslashes already doubled, as the query text needs.
// An ID holding a\b has to arrive here as a\\b, while an ID with forward slashes is passed
// unchanged.
std::wstring controllerQuery(const std::wstring& escapedId, const std::wstring& className) {
    return L"ASSOCIATORS OF {Win32_PnPEntity.DeviceID='" + escapedId + L"'} WHERE ResultClass=" + className;
}

// Without a model the property is absent rather than empty. The difference matters: an absent
// model is logged as an error and reported as "Unknown".
ManagementObject disk(std::int32_t index, const std::wstring& name, std::optional<std::wstring> model) {
    ManagementObject object{{{L"Index", index}, {L"Name", name}}};
    if (model) {
        object.properties[L"Model"] = *model;
    }
    return object;
}

ManagementObject named(const std::wstring& property, const std::wstring& value) {
    return ManagementObject{{{property, value}}};
}

// Keeps the record's order, so comparing the result also pins the order in which properties are
// published.
std::vector<std::pair<std::string, std::string>> properties(const Common::Metrics::MetricRecord& record) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& property : record.properties) {
        result.emplace_back(property.key, property.value);
    }
    return result;
}

struct InventoryFixture {
    std::shared_ptr<TableSource> source = std::make_shared<TableSource>();
    Groups::DiskInventoryGroup group{60000000, "Disk_Inventory", "metrics", false};
    InventoryFixture() {
        // The lambda holds its own shared pointer to the source, so connections opened by repeated
        // collections all see the same table, including later changes made through the fixture.
        group.openConnection = [source = source] { return WMI::WmiConnection(source); };
    }
};

}  // namespace

// The text is trimmed before it is split, so "  QEMU  " counts as one word and becomes the model
// with an empty vendor. Extra spaces between vendor and model are dropped too, while the spaces
// inside "SSD 860 EVO" stay.
TEST(DiskInfo, VendorIsTheFirstWordOfAModelWithSeveralWords) {
    const std::tuple<std::wstring, std::string, std::string> cases[] = {
        {L"Samsung SSD 860 EVO", "Samsung", "SSD 860 EVO"},
        {L"  QEMU  ", "", "QEMU"},
        {L"WDC WD10EZEX", "WDC", "WD10EZEX"},
        {L"WDC  WD10EZEX", "WDC", "WD10EZEX"},
        {L"", "", ""},
    };
    for (const auto& [text, vendor, model] : cases) {
        DiskInventory::DiskInfo info(text, 0, L"");
        EXPECT_EQ(info.vendor, vendor);
        EXPECT_EQ(info.model, model);
    }
}

// The four disks take four paths: a controller found at the first class, one found at the second
// after the first fails, none found in three classes ("Unknown"), and no entity to start from (an
// empty controller).
TEST(DiskInventoryGroup, OneRecordPerDiskWithControllerVendorAndModel) {
    InventoryFixture f;
    f.source->answers[drives] = {disk(0, L"/dev/sda", L"Samsung SSD 860 EVO"), disk(1, L"/dev/nvme0n1", L"KINGSTON SNV2S"),
                                 disk(2, L"/dev/vda", std::nullopt), disk(3, L"/dev/sdz", L"Lonely")};
    f.source->answers[entityQuery(L"/dev/sda")] = {named(L"DeviceID", L"pci0000:00\\0000:00:1f.2\\ata1")};
    // The entity's ID contains single backslashes, and the query must contain double ones. In C++
    // literals that is two against four, so this answer is found only if the group escapes the ID.
    f.source->answers[controllerQuery(L"pci0000:00\\\\0000:00:1f.2\\\\ata1", L"Win32_IDEController")] = {
        named(L"Name", L"ahci")};
    f.source->answers[entityQuery(L"/dev/nvme0n1")] = {named(L"DeviceID", L"pci0000:00/0000:01:00.0/nvme/nvme0")};
    f.source->failures[controllerQuery(L"pci0000:00/0000:01:00.0/nvme/nvme0", L"Win32_IDEController")] =
        L"Not found: no Win32_IDEController";
    f.source->answers[controllerQuery(L"pci0000:00/0000:01:00.0/nvme/nvme0", L"Win32_SCSIController")] = {
        named(L"Name", L"nvme")};
    f.source->answers[entityQuery(L"/dev/vda")] = {named(L"DeviceID", L"virtio1")};
    f.source->failures[controllerQuery(L"virtio1", L"Win32_IDEController")] = L"Not found";
    f.source->failures[controllerQuery(L"virtio1", L"Win32_SCSIController")] = L"Not found";
    f.source->failures[controllerQuery(L"virtio1", L"Win32_SystemDriver")] = L"Not found";
    // /dev/sdz has no Plug and Play entity at all.

    Testing::LogCapture log;
    f.group.collect();
    const auto& records = f.group.records();
    // Stops the test here on a wrong count, since the checks below index up to records[3].
    ASSERT_EQ(records.size(), 4u);
    using Props = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(properties(records[0]), (Props{{"Resource", "0"}, {"Controller", "ahci"}, {"Vendor", "Samsung"},
                                             {"Model", "SSD 860 EVO"}, {"new_data", "true"}}));
    EXPECT_EQ(properties(records[1]), (Props{{"Resource", "1"}, {"Controller", "nvme"}, {"Vendor", "KINGSTON"},
                                             {"Model", "SNV2S"}, {"new_data", "true"}}));
    EXPECT_EQ(properties(records[2]), (Props{{"Resource", "2"}, {"Controller", "Unknown"}, {"Vendor", ""},
                                             {"Model", "Unknown"}, {"new_data", "true"}}));
    EXPECT_EQ(properties(records[3]), (Props{{"Resource", "3"}, {"Controller", ""}, {"Vendor", ""},
                                             {"Model", "Lonely"}, {"new_data", "true"}}));
    for (const auto& record : records) {
        EXPECT_EQ(record.name, "Disk_Inventory");
        EXPECT_TRUE(record.metrics.empty());
        EXPECT_EQ(record.interval, 0);
    }
    const std::string text = log.text();
    // Comes from /dev/vda, whose record is kept despite the error.
    EXPECT_THAT(text, HasSubstr("Error: 'Model' lookup failed for Win32_DiskDrive: Failed to retrieve string value for "
                                "field 'Model'\n"));
    EXPECT_THAT(text, HasSubstr("Debug: Win32_IDEController association for Win32_PnpEntity deviceID "
                                "'pci0000:00/0000:01:00.0/nvme/nvme0' not found (expected for non-IDE devices): "));
    // Two of the disks fail the IDE lookup, and neither miss may be logged as an error, because a
    // disk on another kind of controller is normal.
    EXPECT_THAT(text, Not(HasSubstr("Error: Win32_IDEController")));
}

TEST(DiskInventoryGroup, DisksOfAHostTreeIncludingVirtualOnesHaveModels) {
    Groups::DiskInventoryGroup group{60000000, "Disk_Inventory", "metrics", false};
    group.openConnection = [] {
        return WMI::WmiConnection(Platform::hostManagementSource(std::string(ORBEL_HOSTS) + "/disks"));
    };
    Testing::LogCapture log;
    group.collect();
    using Props = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Props> expected{
        {{"Resource", "0"}, {"Controller", "nvme"}, {"Vendor", "Samsung"}, {"Model", "SSD 970 EVO Plus 1TB"}},
        {{"Resource", "1"}, {"Controller", "ahci"}, {"Vendor", "Samsung"}, {"Model", "SSD 860 EVO 500GB"}},
        {{"Resource", "2"}, {"Controller", "ahci"}, {"Vendor", "WDC"}, {"Model", "WD10EZEX-08WN4A0"}},
        // Virtio and Xen disks have no model file in sysfs.
        {{"Resource", "3"}, {"Controller", "virtio-pci"}, {"Vendor", "Virtio"}, {"Model", "Block Device"}},
        {{"Resource", "4"}, {"Controller", "vbd"}, {"Vendor", "Xen"}, {"Model", "Virtual Block Device"}},
    };
    ASSERT_EQ(group.records().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto actual = properties(group.records()[i]);
        // Properties end with the flag, so dropping the last one leaves the four that the table
        // above lists.
        actual.pop_back();  // new_data
        EXPECT_EQ(actual, expected[i]);
    }
    EXPECT_THAT(log.text(), Not(HasSubstr("Error")));
}

TEST(DiskInventoryGroup, NewDataIsTrueOnlyForDisksSeenForTheFirstTime) {
    InventoryFixture f;
    f.source->answers[drives] = {disk(0, L"/dev/sda", L"A B"), disk(1, L"/dev/sdb", L"C D")};
    f.group.collect();
    // The second collection replaces the records instead of adding to them, hence a size of 2 and
    // not 4.
    f.group.collect();
    ASSERT_EQ(f.group.records().size(), 2u);
    EXPECT_EQ(f.group.records()[0].properties.back().value, "false");
    EXPECT_EQ(f.group.records()[1].properties.back().value, "false");
    // Zero is allowed because the two collections follow each other at once.
    EXPECT_GE(f.group.records()[0].interval, 0);

    // The flag is kept per disk: adding a third one raises it for that disk alone, and the two
    // known disks stay at "false".
    f.source->answers[drives].push_back(disk(2, L"/dev/sdc", L"E F"));
    f.group.collect();
    ASSERT_EQ(f.group.records().size(), 3u);
    EXPECT_EQ(f.group.records()[1].properties.back().value, "false");
    EXPECT_EQ(f.group.records()[2].properties.back().value, "true");
}

TEST(DiskInventoryGroup, FailuresDropOnlyWhatTheyMust) {
    {
        // A disk without an index is left out; one without a name gets no association.
        InventoryFixture f;
        ManagementObject noIndex{{{L"Name", std::wstring(L"/dev/sdx")}, {L"Model", std::wstring(L"X Y")}}};
        ManagementObject noName{{{L"Index", std::int32_t{4}}, {L"Model", std::wstring(L"X Y")}}};
        f.source->answers[drives] = {noIndex, noName};
        Testing::LogCapture log;
        f.group.collect();
        ASSERT_EQ(f.group.records().size(), 1u);
        EXPECT_EQ(f.group.records()[0].properties[0].value, "4");
        EXPECT_EQ(f.group.records()[0].properties[1].value, "Unknown");
        // Only the drive query was sent. The disk without an index has a name, yet it is dropped
        // before its associations are looked up, and the disk without a name has nothing to build
        // a query from.
        EXPECT_EQ(f.source->queries, std::vector<std::wstring>{drives});
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("Error: 'Index' lookup failed for Win32_DiskDrive: "));
        EXPECT_THAT(text, HasSubstr("Error: 'Name' lookup failed for Win32_DiskDrive: "));
    }
    {
        InventoryFixture f;
        f.source->failures[drives] = L"Unsupported management query";
        Testing::LogCapture log;
        f.group.collect();
        EXPECT_TRUE(f.group.records().empty());
        // A failed collection leaves no records but still counts as having data.
        EXPECT_TRUE(f.group.hasData());
        EXPECT_THAT(log.text(), HasSubstr("Error: Disk inventory collection failed: ExecQuery failed for 'SELECT * from "
                                          "Win32_DiskDrive': Unsupported management query\n"));
    }
    {
        InventoryFixture f;
        // A connection without a source must end in an empty collection. An exception escaping
        // collect would fail the test.
        f.group.openConnection = [] { return WMI::WmiConnection(); };
        f.group.collect();
        EXPECT_TRUE(f.group.records().empty());
    }
}
