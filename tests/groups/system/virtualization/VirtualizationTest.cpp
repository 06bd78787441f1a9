// Detection over fake CPUID and firmware sources, the HTTP client against a
// loopback server, the probes and the gate that keeps metadata requests off
// hosts that are not in a cloud.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "LoopbackHttpServer.hpp"
#include "TestSupport.hpp"
#include "groups/system/virtualization/MetadataSettings.hpp"
#include "groups/system/virtualization/Virtualization.hpp"

namespace {

using namespace System::Groups::Virtualization;
using namespace std::chrono_literals;

// Builds the path of one host tree below the ORBEL_HOSTS directory, a macro that must expand to a
// string literal or other text. The name is appended as it stands, with no check that the tree
// exists.
std::string hosts(const std::string& name) {
    return std::string(ORBEL_HOSTS) + "/" + name;
}

// A hypervisor as CPUID shows it: the bit, the vendor text, the Hyper-V host bit.
struct FakeCpu {
    // The rows below fill these three fields by position, so their order is part of every table
    // that uses them.
    bool hypervisorBit = false;
    // At most the first 12 bytes reach the registers. A shorter text is padded with zero bytes.
    std::string vendor;
    bool hyperVHost = false;
};

// The returned source keeps its own copy of cpu, so a temporary may be passed. leaves is only
// borrowed: it must outlive the source, and null turns the recording off. As it is a set, it tells
// whether a leaf was asked, not how often.
CpuidSource fakeCpuid(const FakeCpu& cpu, std::set<std::uint32_t>* leaves) {
    return [cpu, leaves](std::uint32_t leaf, std::uint32_t) {
        if (leaves != nullptr) {
            leaves->insert(leaf);
        }
        CpuidResult result;
        if (leaf == 1 && cpu.hypervisorBit) {
            // Register index 2 is ECX, and its bit 31 is the hypervisor bit. The low bits 0x1234
            // are set as well, so a reader that compares the whole register with 0x80000000
            // instead of testing the one bit would fail here.
            result.registers[2] = 0x80000000U | 0x1234U;
        } else if (leaf == 0x40000000) {
            // The zeroed buffer matters because copy writes no terminator and stops at the end of
            // the text: "KVMKVMKVM" fills 9 bytes and leaves 3 zeros.
            char bytes[12] = {};
            cpu.vendor.copy(bytes, sizeof bytes);
            for (int index = 0; index < 12; ++index) {
                // Packs four characters into each of EBX, ECX and EDX, lowest byte first, so
                // "bhyv" becomes 0x76796862 in register 1. Index 0, EAX, gets no text. The cast
                // through unsigned char keeps a byte of 0x80 or more from being sign-extended over
                // its neighbours.
                result.registers[static_cast<std::size_t>(1 + index / 4)] |=
                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index])) << (8 * (index % 4));
            }
        } else if (leaf == 0x40000003 && cpu.hyperVHost) {
            // Bit 0 of EBX in this leaf is what separates a Hyper-V host from a guest. Both carry
            // the same vendor text, "Microsoft Hv".
            result.registers[1] = 1;
        }
        return result;
    };
}

// Serves two tables: the answers the cloud probes give in the CPUID test, and the clouds a
// firmware tree names in the firmware test. An empty {} means none of the three.
struct Clouds {
    bool ec2 = false;
    bool azure = false;
    bool gce = false;
};

// Checks the result and the way to it. Without the hypervisor bit the answer is Physical even when
// all three clouds would say yes. With it, a cloud that answers settles the kind before the vendor
// leaf is read, and the vendor text decides only when no cloud answers.
TEST(VirtualizationDetection, KindFromCpuidAndCloudProbes) {
    struct Row {
        const char* name;
        FakeCpu cpu;
        Clouds clouds;
        VirtualizationKind expected;
        bool vendorRead;
    };
    // Some rows let several clouds answer at once to pin their precedence: with all three true EC2
    // wins, and with Azure and Google true Azure wins. The "unknown vendor" row has the bit set
    // and still ends as Physical.
    const std::vector<Row> rows{
        {"physical", {false, "", false}, {true, true, true}, VirtualizationKind::Physical, false},
        {"kvm", {true, "KVMKVMKVM", false}, {}, VirtualizationKind::KVMGuest, true},
        {"vmware", {true, "VMwareVMware", false}, {}, VirtualizationKind::VMwareGuest, true},
        {"xen", {true, "XenVMMXenVMM", false}, {}, VirtualizationKind::XenGuest, true},
        {"hyper-v host", {true, "Microsoft Hv", true}, {}, VirtualizationKind::HyperVHost, true},
        {"hyper-v guest", {true, "Microsoft Hv", false}, {}, VirtualizationKind::HyperVGuest, true},
        {"unknown vendor", {true, "TCGTCGTCGTCG", false}, {}, VirtualizationKind::Physical, true},
        {"ec2 on xen",
         {true, "XenVMMXenVMM", false},
         {true, true, true},
         VirtualizationKind::AwsEc2Instance,
         false},
        {"ec2 on kvm",
         {true, "KVMKVMKVM", false},
         {true, false, false},
         VirtualizationKind::AwsEc2Instance,
         false},
        {"azure",
         {true, "Microsoft Hv", false},
         {false, true, true},
         VirtualizationKind::AzureVirtualMachine,
         false},
        {"google",
         {true, "KVMKVMKVM", false},
         {false, false, true},
         VirtualizationKind::GoogleVirtualMachine,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop, like the counter below, so that leaves read for an earlier row
        // can't satisfy the check of a later one.
        std::set<std::uint32_t> leaves;
        int probes = 0;
        // Makes one counting probe. The inner lambda must copy answer, a parameter that is gone
        // once the outer call returns, but refers to probes so that all three probes of a row add
        // to the same counter.
        auto probe = [&probes](bool answer) {
            return [&probes, answer] {
                ++probes;
                return answer;
            };
        };
        const DetectionSources sources{fakeCpuid(row.cpu, &leaves), probe(row.clouds.ec2),
                                       probe(row.clouds.azure), probe(row.clouds.gce)};
        EXPECT_EQ(detectVirtualizationWith(sources), row.expected);
        // count is 0 or 1 for a set, so this compares "the vendor leaf was read" with the
        // expectation in both directions. A needless read fails the row just as a missing one
        // does.
        EXPECT_EQ(leaves.count(0x40000000) == 1, row.vendorRead);
        if (!row.cpu.hypervisorBit) {
            EXPECT_EQ(probes, 0) << "no cloud is asked without a hypervisor";
        }
    }
}

TEST(VirtualizationDetection, UnknownVendorIsLoggedAsUnknownAndReportedPhysical) {
    Testing::LogCapture capture;
    // The trailing space is part of the vendor: it brings the text to exactly 12 characters, so
    // all three registers are filled and the logged name has no padding. The null turns off leaf
    // recording, which this test doesn't need.
    const DetectionSources sources{fakeCpuid({true, "bhyve bhyve ", false}, nullptr), [] { return false; },
                                   [] { return false; }, [] { return false; }};
    EXPECT_EQ(detectVirtualizationWith(sources), VirtualizationKind::Physical);
    const auto log = capture.text();
    EXPECT_NE(log.find("CPUID input: EAX: 0x40000000 ECX: 0x00000000"), std::string::npos);
    // The vendor text cut into fours and read lowest byte first: "bhyv" is 0x76796862, "e bh" is
    // 0x68622065 and "yve " is 0x20657679.
    EXPECT_NE(log.find("CPUID values: EAX: 0x00000000 EBX: 0x76796862 ECX: 0x68622065 EDX: 0x20657679"),
              std::string::npos);
    EXPECT_NE(log.find("Hypervisor present bit: 1"), std::string::npos);
    EXPECT_NE(log.find("Detected hypervisor name: bhyve bhyve "), std::string::npos);
    // Two different results are logged. The CPUID step reports Unknown, and the overall detection
    // then turns that into Physical, which is also what the call returns.
    EXPECT_NE(log.find("CPUID Detected virtualization type: Unknown"), std::string::npos);
    EXPECT_NE(log.find("Detected virtualization type: Physical"), std::string::npos);
}

TEST(VirtualizationDetection, TextsAndRegisterAccess) {
    EXPECT_EQ(virtualizationText(VirtualizationKind::HyperVHost), "Hyper-V_Host");
    EXPECT_EQ(virtualizationText(VirtualizationKind::GoogleVirtualMachine), "Google_Virtual_Machine");
    EXPECT_EQ(virtualizationText(static_cast<VirtualizationKind>(12)), "Unknown");

    CpuidResult result;
    // Register 2 has bit 31 alone set, so the neighbouring bit 30 must read as clear. Bit 32 lies
    // outside the register and must give false, where a plain 32-bit shift by 32 would be
    // undefined behaviour. A bad register number, unlike a bad bit number, must throw.
    result.registers = {1, 2, 0x80000000U, 4};
    EXPECT_EQ(result.registerValue(3), 4U);
    EXPECT_TRUE(result.testBit(2, 31));
    EXPECT_FALSE(result.testBit(2, 30));
    EXPECT_FALSE(result.testBit(2, 32));
    // The nearest invalid index on either side of the valid range 0 to 3.
    for (const int bad : {-1, 4}) {
        try {
            (void)result.registerValue(bad);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // test, so the other index is still tried.
            ADD_FAILURE() << "register " << bad << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid register specified");
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(VirtualizationDetection, RealCpuidAnswersTheVendorLeaf) {
    // Leaf 0 names the processor maker in ebx, edx, ecx: never all zero.
    const auto leaf0 = cpuid(0, 0);
    // EAX of leaf 0 holds the highest basic leaf. At least 1 means that leaf 1, which carries the
    // hypervisor bit, can be asked.
    EXPECT_GE(leaf0.registerValue(0), 1U);
    EXPECT_NE(leaf0.registerValue(1) | leaf0.registerValue(2) | leaf0.registerValue(3), 0U);
}
#endif

// Firmware trees: what is read, which cloud it names, and what the firmware
// CPUID stand-in makes of it when no cloud answers.
TEST(VirtualizationFirmware, IdentityGateAndStandInDetection) {
    // named is used twice for each tree, for what the firmware says and for which gates open. kind
    // is the result with all probes answering no, which is why the EC2 and Google trees are
    // expected as KVM guests and the Azure tree as a Hyper-V guest.
    struct Row {
        const char* tree;
        const char* vendor;
        const char* assetTag;
        Clouds named;
        VirtualizationKind kind;
    };
    const std::vector<Row> rows{
        {"minimal", "", "", {}, VirtualizationKind::Physical},
        {"firmware-physical", "Dell Inc.", "", {}, VirtualizationKind::Physical},
        {"firmware-kvm", "QEMU", "Not Specified", {}, VirtualizationKind::KVMGuest},
        {"firmware-vmware", "VMware, Inc.", "No Asset Tag", {}, VirtualizationKind::VMwareGuest},
        {"firmware-xen", "Xen", "", {}, VirtualizationKind::XenGuest},
        // Hyper-V guests on premises carry the same vendor and product as Azure.
        {"firmware-hyperv",
         "Microsoft Corporation",
         "0000-0011-2222-3333-4444-5555-66",
         {false, true, false},
         VirtualizationKind::HyperVGuest},
        {"firmware-ec2", "Amazon EC2", "Amazon EC2", {true, false, false}, VirtualizationKind::KVMGuest},
        {"firmware-azure",
         "Microsoft Corporation",
         "7783-7084-3265-9085-8269-3286-77",
         {false, true, false},
         VirtualizationKind::HyperVGuest},
        {"firmware-gce", "Google", "", {false, false, true}, VirtualizationKind::KVMGuest},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tree);
        // An absent value is expected as an empty string, as in the "minimal" row, and not as an
        // error.
        const auto firmware = Platform::firmwareIdentity(hosts(row.tree));
        EXPECT_EQ(firmware.systemVendor, row.vendor);
        EXPECT_EQ(firmware.chassisAssetTag, row.assetTag);
        EXPECT_EQ(firmwareNamesCloud(Cloud::Ec2, firmware), row.named.ec2);
        EXPECT_EQ(firmwareNamesCloud(Cloud::Azure, firmware), row.named.azure);
        EXPECT_EQ(firmwareNamesCloud(Cloud::Google, firmware), row.named.gce);

        // The three empty optionals stand for "no endpoint override", so each gate here depends on
        // the firmware alone.
        const auto settings = decideMetadataAccess(firmware, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(settings.ec2.allowed, row.named.ec2);
        EXPECT_EQ(settings.azure.allowed, row.named.azure);
        EXPECT_EQ(settings.google.allowed, row.named.gce);

        // The firmware stands in for CPUID here, so the same detection runs as over the fake
        // processor, including the vendor lookup that follows three refusals.
        const DetectionSources sources{firmwareCpuidSource(firmware), [] { return false; },
                                       [] { return false; }, [] { return false; }};
        EXPECT_EQ(detectVirtualizationWith(sources), row.kind);
    }
    EXPECT_EQ(Platform::firmwareIdentity(hosts("firmware-xen")).hypervisorType, "xen");
    EXPECT_EQ(Platform::firmwareIdentity(hosts("firmware-gce")).productName, "Google Compute Engine");
}

TEST(VirtualizationFirmware, OverrideOpensTheGateAndReplacesTheEndpoint) {
    const auto firmware = Platform::firmwareIdentity(hosts("firmware-physical"));
    // Only the first of the three overrides, the one for EC2, is given. The firmware names no
    // cloud, so whatever opens must be opened by the override, and it must not open the other two.
    const auto settings =
        decideMetadataAccess(firmware, std::string("127.0.0.1:1"), std::nullopt, std::nullopt);
    EXPECT_TRUE(settings.ec2.allowed);
    EXPECT_EQ(settings.ec2.endpoint, "127.0.0.1:1");
    EXPECT_FALSE(settings.azure.allowed);
    // A closed gate still keeps its default endpoint. Code that wants to know whether a cloud may
    // be asked has to look at allowed, not at whether the endpoint is empty.
    EXPECT_EQ(settings.azure.endpoint, "169.254.169.254");
    EXPECT_EQ(settings.google.endpoint, "metadata.google.internal");
    EXPECT_EQ(
        decisionText(settings),
        "Cloud metadata probes: EC2 probed at overridden endpoint 127.0.0.1:1; Azure not probed (not named "
        "by the firmware); Google not probed (not named by the firmware).");
}

// Every test here runs with short deadlines, no endpoint from the caller's
// environment and a firmware tree that names no cloud.
class MetadataTest : public ::testing::Test {
protected:
    // The fixture's members are built before SetUp runs, so the three endpoint variables are
    // already cleared when the settings are reset. The decision itself is taken at the first
    // probe, not here, which lets a test start its log capture afterwards and still see the
    // decision logged.
    void SetUp() override {
        setProbeTimeouts({500ms, 500ms});
        resetMetadataSettings(hosts("firmware-physical"));
    }
    // The timeouts and settings are shared by the whole process, so each test has to hand them
    // back. The endpoint variables are still cleared at this point: their guards go only when the
    // fixture is destroyed, after TearDown.
    void TearDown() override {
        setProbeTimeouts({});
        resetMetadataSettings();
    }
    // Points all three clouds at the loopback server.
    void overrideEndpoints() {
        for (auto* variable : {ec2EndpointVariable, azureEndpointVariable, googleEndpointVariable}) {
            // The guards are stored in the fixture because the variables must stay set for the
            // rest of the test, not just for this loop.
            overrides_.emplace_back(
                std::make_unique<Testing::ScopedEnvironment>(variable, server.endpoint()));
        }
        // Needed after the variables are set, so that a decision made earlier is dropped and the
        // next probe picks up the new endpoints. The firmware tree names no cloud, so the gates
        // open through the overrides alone.
        resetMetadataSettings(hosts("firmware-physical"));
    }

    Testing::ScopedEnvironment ec2_{ec2EndpointVariable, std::nullopt};
    Testing::ScopedEnvironment azure_{azureEndpointVariable, std::nullopt};
    Testing::ScopedEnvironment google_{googleEndpointVariable, std::nullopt};
    // Declared after the three guards above and so destroyed before them: each variable leaves its
    // override first, and only then does the outer guard end.
    std::vector<std::unique_ptr<Testing::ScopedEnvironment>> overrides_;
    // A new server for each test, on a port of its own, with an empty script and an empty request
    // list. Being the last member it is destroyed first, which stops and joins its thread.
    Testing::LoopbackHttpServer server;
};

// Each row sends one scripted answer through httpGet and checks the result, the output text and
// the log. On success the body lines are trimmed and joined without a separator: "  first " and
// "\tsecond" give "firstsecond". On failure the output must keep its old value.
TEST_F(MetadataTest, HttpGetAnswers) {
    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    // 3 MiB without a line feed is 48 times the limit of 65536 bytes, so the limit has to hold
    // inside a single line too.
    const std::string bigLine(3 * 1024 * 1024, 'x');
    std::string manyLines;
    for (int i = 0; i < 40000; ++i) {
        // 17 bytes a line, 680000 in all: each line is short, and only their sum passes the limit.
        // The same text is used once as a body and once as a header block.
        manyLines += "0123456789abcdef\n";
    }
    struct Row {
        const char* name;
        Testing::ScriptedAnswer answer;
        bool result;
        const char* body;  // expected out; "untouched" means the sentinel stays
        const char* logged;
    };
    // The limit row has 65535 letters and a line feed, exactly 65536 bytes, and is accepted
    // although headers come before it. A close after the headers ends the body normally, even
    // without a final line feed. A close inside the headers, or silence on an open connection, is
    // an error.
    const std::vector<Row> rows{
        {"two lines trimmed",
         {ok + "  first \r\n\tsecond\n", false},
         true,
         "firstsecond",
         "HTTP GET content: first"},
        {"no final line feed",
         {ok + "abc\ndef", false},
         true,
         "abcdef",
         "HTTP GET returned response: abcdef"},
        {"empty body", {ok, false}, true, "", "HTTP GET returned response: "},
        {"exactly the limit",
         {ok + std::string(65535, 'y') + "\n", false},
         true,
         nullptr,
         "HTTP GET content: y"},
        {"404",
         {"HTTP/1.1 404 Not Found\r\n\r\nmissing\n", false},
         false,
         "untouched",
         "Response returned with status code 404 from url "},
        {"not HTTP",
         {"SSH-2.0-OpenSSH_9.2\r\n", false},
         false,
         "untouched",
         "Invalid response string from get request to url "},
        {"negative status",
         {"HTTP/1.0 -200 OK\r\n\r\nx\n", false},
         false,
         "untouched",
         "Invalid response string from get request to url "},
        {"stops mid-body", {ok + "partial\n", true}, false, "untouched", "Http client exception: "},
        {"silent server", {"", true}, false, "untouched", "Http client exception: "},
        {"ends inside headers",
         {"HTTP/1.0 200 OK\r\nServer: x\r\n", false},
         false,
         "untouched",
         "Http client exception: "},
        {"one huge line", {ok + bigLine + "\n", false}, false, "untouched", "exceeds 65536 bytes; refused."},
        {"many lines", {ok + manyLines, false}, false, "untouched", "exceeds 65536 bytes; refused."},
        {"huge header block",
         {"HTTP/1.0 200 OK\r\n" + manyLines + "\r\n", false},
         false,
         "untouched",
         "exceeds 65536 bytes; refused."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Must come before the request: the server takes one answer from its queue per connection,
        // and with an empty queue it would reply 404.
        server.answer(row.answer);
        Testing::LogCapture capture;
        std::string out = "untouched";
        EXPECT_EQ(httpGet(server.endpoint() + "/v1/x", {}, false, out), row.result);
        if (row.body != nullptr) {
            EXPECT_EQ(out, row.body);
        } else {
            // Reached by the row with a null body, whose long expected text is built here. The
            // line feed that was sent is not part of it.
            EXPECT_EQ(out, std::string(65535, 'y'));
        }
        const auto log = capture.text();
        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    }
}

TEST_F(MetadataTest, HttpGetRequestOnTheWireAndStatusText) {
    server.answer("HTTP/1.0 404 Not Found\r\n\r\n");
    Testing::LogCapture capture;
    std::string out = "untouched";
    EXPECT_FALSE(httpGet(server.endpoint() + "/a/b?c=d", {"X-One: 1", "X-Two: 2"}, true, out));
    ASSERT_EQ(server.requests().size(), 1U);
    // Compares the whole request byte for byte. Extra headers keep their order, and the true
    // argument adds "Metadata: true" after them. The line feed after the empty line matters too:
    // the server reads on until it sees it. The request is recorded before the reply is sent, so
    // it is in the list once httpGet has its answer.
    EXPECT_EQ(server.requests()[0], "GET /a/b?c=d HTTP/1.0\r\nHost: " + server.endpoint() +
                                        "\r\nAccept: */*\r\nX-One: 1\r\nX-Two: 2\r\nMetadata: true\r\n"
                                        "Connection: close\r\n\r\n\n");
    const auto log = capture.text();
    EXPECT_NE(log.find("Attempting HTTP connection to: " + server.endpoint()), std::string::npos);
    EXPECT_NE(log.find("Successful HTTP connection to: " + server.endpoint()), std::string::npos);
    EXPECT_NE(log.find("Response returned with status code 404 from url " + server.endpoint() + "/a/b?c=d ."),
              std::string::npos);
}

TEST_F(MetadataTest, AServerThatDripsLinesIsCutOffByTheRequestDeadline) {
    // Every line comes well inside the per-line limit, but the whole answer
    // would take about 4 s; the request has 1.5 s.
    setProbeTimeouts({500ms, 500ms, 1500ms});
    std::string drip = "HTTP/1.0 200 OK\r\nServer: slow\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        drip += "line" + std::to_string(i) + "\n";
    }
    server.answer(Testing::ScriptedAnswer{drip, false, 200ms});
    Testing::LogCapture capture;
    std::string out = "untouched";
    EXPECT_FALSE(httpGet(server.endpoint() + "/latest", {}, false, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_NE(capture.text().find("Http client exception: "), std::string::npos) << capture.text();
    // The same answer without pauses is read whole, so the deadline is what refused it.
    server.answer(Testing::ScriptedAnswer{drip, false});
    // The server handles one connection at a time. This one waits in the listen queue until the
    // server notices, during its pause, that the first client has left.
    EXPECT_TRUE(httpGet(server.endpoint() + "/latest", {}, false, out));
    EXPECT_EQ(out.substr(0, 10), "line0line1");
}

TEST_F(MetadataTest, HttpGetWithNothingListening) {
    std::string out = "untouched";
    Testing::LogCapture capture;
    // Relies on nothing listening on loopback port 1. The connection then fails at once, and
    // httpGet must turn that into false and a log line without throwing.
    EXPECT_FALSE(httpGet("127.0.0.1:1/latest", {}, false, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_NE(capture.text().find("Http client exception: "), std::string::npos);
}

// Runs every identifier probe against one scripted answer and checks both the value returned and
// the request sent. Google replies with resource paths, of which only the part after the last
// slash is kept: "projects/42/zones/us-central1-a" gives "us-central1-a", and a trailing slash
// gives an empty text.
TEST_F(MetadataTest, ProbesAskTheirPathsAndKeepTheLastSegment) {
    overrideEndpoints();
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
    struct Row {
        const char* name;
        std::string (*probe)();
        std::string body;
        std::string expected;
        const char* path;
        bool googleHeader;
    };
    const std::vector<Row> rows{
        {"ec2 type", ec2InstanceType, " m5.large \n", "m5.large", "/latest/meta-data/instance-type", false},
        {"ec2 id", ec2InstanceId, "i-0abc\n", "i-0abc", "/latest/meta-data/instance-id", false},
        {"ec2 zone", ec2AvailabilityZone, "eu-west-1a", "eu-west-1a",
         "/latest/meta-data/placement/availability-zone", false},
        {"azure size", azureVmSize, "Standard_D2s_v3\n", "Standard_D2s_v3",
         "/metadata/instance/compute/vmSize?api-version=2017-04-02&format=text", false},
        {"azure id", azureVmId, "0f1e-22", "0f1e-22",
         "/metadata/instance/compute/vmId?api-version=2017-04-02&format=text", false},
        {"azure location", azureLocation, "westeurope\n", "westeurope",
         "/metadata/instance/compute/location?api-version=2017-04-02&format=text", false},
        {"gce type path", gceMachineType, "projects/42/machineTypes/n2-standard-4\n", "n2-standard-4",
         "/computeMetadata/v1/instance/machine-type", true},
        {"gce id keeps slashes out", gceInstanceId, "1234567890\n", "1234567890",
         "/computeMetadata/v1/instance/id", true},
        {"gce zone path", gceZone, "projects/42/zones/us-central1-a\n", "us-central1-a",
         "/computeMetadata/v1/instance/zone", true},
        {"gce zone plain", gceZone, "us-central1-a", "us-central1-a", "/computeMetadata/v1/instance/zone",
         true},
        {"gce zone trailing slash", gceZone, "projects/42/zones/\n", "", "/computeMetadata/v1/instance/zone",
         true},
    };
    // The server's list grows over the rows, so its size must rise by exactly one each time. A
    // probe that sent a second request or none would fail here.
    std::size_t seen = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.answer(ok + row.body);
        EXPECT_EQ(row.probe(), row.expected);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), ++seen);
        // rfind with position 0 can match only at the start, so this tests that the request line
        // is a prefix of the request.
        EXPECT_EQ(requests.back().rfind(std::string("GET ") + row.path + " HTTP/1.0\r\n", 0), 0U);
        EXPECT_EQ(requests.back().find("Metadata-Flavor: Google\r\nMetadata: true\r\n") != std::string::npos,
                  row.googleHeader);
        // Only the Azure paths begin with "/metadata/"; the EC2 ones begin with "/latest/" and the
        // Google ones with "/computeMetadata/". The check below then requires "Metadata: true" for
        // Azure and Google and its absence for EC2.
        const bool azure = std::string(row.path).rfind("/metadata/", 0) == 0;
        EXPECT_EQ(requests.back().find("Metadata: true\r\n") != std::string::npos, azure || row.googleHeader);
    }
}

TEST_F(MetadataTest, ProbesReportNotFound) {
    overrideEndpoints();
    Testing::LogCapture capture;
    // Nothing is scripted yet, so the server answers these three calls with its default 404.
    EXPECT_EQ(ec2InstanceId(), "");
    EXPECT_FALSE(azureAvailable());
    EXPECT_EQ(gceZone(), "");
    // Queued right before the probe it is meant for, since all clouds share one queue. The same
    // empty 200 answer is then judged differently: EC2 counts as available, Google does not.
    server.answer("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_TRUE(ec2Available()) << "an empty 200 answer counts as available";
    server.answer("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_FALSE(gceAvailable()) << "an empty identifier is not a Google machine";
    const auto log = capture.text();
    EXPECT_EQ(log.find("Google virtual machine ID was not found."), std::string::npos)
        << "it was found, empty";
    for (const char* message : {"EC2 instance ID was not found.", "Azure virtual machine ID was not found.",
                                "Google virtual machine zone location was not found."}) {
        EXPECT_NE(log.find(message), std::string::npos) << message;
    }
}

TEST_F(MetadataTest, ClosedGateSendsNothingAndDecidesOnce) {
    Testing::LogCapture capture;
    // The counter is compared with its value at the start because other tests in the same process
    // may already have raised it.
    const auto before = metadataRequestCount();
    EXPECT_FALSE(ec2Available());
    EXPECT_FALSE(azureAvailable());
    EXPECT_FALSE(gceAvailable());
    for (auto* probe : {ec2InstanceType, ec2InstanceId, ec2AvailabilityZone, azureVmSize, azureVmId,
                        azureLocation, gceMachineType, gceInstanceId, gceZone}) {
        EXPECT_EQ(probe(), "");
    }
    EXPECT_EQ(metadataRequestCount(), before);
    const auto log = capture.text();
    const std::string decision =
        "Cloud metadata probes: EC2 not probed (not named by the firmware); Azure not probed (not named by "
        "the "
        "firmware); Google not probed (not named by the firmware).";
    const auto first = log.find(decision);
    ASSERT_NE(first, std::string::npos);
    // Twelve calls were made above, and searching on from just past the first match shows that
    // they share one logged decision.
    EXPECT_EQ(log.find(decision, first + 1), std::string::npos) << "the decision is logged once";
    EXPECT_EQ(log.find("Attempting HTTP connection"), std::string::npos);
}

TEST_F(MetadataTest, OverriddenEndpointIsUsedAndLogged) {
    // Ends with the test body, before TearDown resets the settings. It covers the fixture's own
    // guard, which keeps the variable unset outside this scope.
    Testing::ScopedEnvironment google(googleEndpointVariable, server.endpoint());
    resetMetadataSettings(hosts("firmware-physical"));
    Testing::LogCapture capture;
    server.answer("HTTP/1.0 200 OK\r\n\r\n987\n");
    EXPECT_TRUE(gceAvailable());
    EXPECT_FALSE(ec2Available());
    EXPECT_EQ(server.requests().size(), 1U) << "only the overridden cloud is asked";
    const auto log = capture.text();
    EXPECT_NE(log.find("Environment variable 'ZEM_GCE_METADATA_ENDPOINT' value: " + server.endpoint()),
              std::string::npos);
    EXPECT_NE(log.find("Google probed at overridden endpoint " + server.endpoint()), std::string::npos);
}

// On this machine: detection from the real processor and firmware; when the
// firmware names a cloud, the endpoints go to a closed loopback port instead.
TEST_F(MetadataTest, RealHostSendsNoMetadataRequestOffTheMachine) {
    resetMetadataSettings("/");
    const auto firmware = Platform::firmwareIdentity("/");
    // Worked out separately, and without overrides, to learn what this machine would allow before
    // anything is sent. The settings used by the probes are left as they are.
    const auto decision = decideMetadataAccess(firmware, std::nullopt, std::nullopt, std::nullopt);
    // Must live until detection is over, since the overrides hold only as long as these guards.
    // Whether it is empty later tells if the endpoints were redirected.
    std::vector<std::unique_ptr<Testing::ScopedEnvironment>> closed;
    if (decision.ec2.allowed || decision.azure.allowed || decision.google.allowed) {
        for (auto* variable : {ec2EndpointVariable, azureEndpointVariable, googleEndpointVariable}) {
            // All three are redirected even if only one cloud is named. Each override also opens
            // its gate, so every cloud must point at the closed port.
            closed.emplace_back(std::make_unique<Testing::ScopedEnvironment>(variable, "127.0.0.1:1"));
        }
        resetMetadataSettings("/");
    }
    Testing::LogCapture capture;
    const auto before = metadataRequestCount();
    const auto kind = detectVirtualization();
    const auto log = capture.text();
    // No probe can succeed here, whether its gate is closed or its endpoint refuses, so a cloud
    // kind is ruled out even on a cloud machine. What remains comes from CPUID.
    EXPECT_NE(kind, VirtualizationKind::Unknown);
    EXPECT_NE(kind, VirtualizationKind::PowerKVMGuest);
    EXPECT_NE(kind, VirtualizationKind::PowerVMLpar);
    EXPECT_NE(kind, VirtualizationKind::AwsEc2Instance);
    EXPECT_NE(kind, VirtualizationKind::AzureVirtualMachine);
    EXPECT_NE(kind, VirtualizationKind::GoogleVirtualMachine);
    EXPECT_NE(log.find("Detected virtualization type: " + virtualizationText(kind)), std::string::npos);
    // With the endpoints redirected, attempts against the closed port are expected and counted, so
    // these two checks hold only when no gate was open.
    if (closed.empty()) {
        EXPECT_EQ(metadataRequestCount(), before);
        EXPECT_EQ(log.find("Attempting HTTP connection"), std::string::npos);
    }
    // Whatever the firmware says, no address but loopback is ever approached.
    EXPECT_EQ(log.find("169.254.169.254"), std::string::npos);
    EXPECT_EQ(log.find("metadata.google.internal"), std::string::npos);
    // Without a hypervisor no cloud is asked, so no decision is made or logged. The line can be
    // required only when the bit is set.
    if (log.find("Hypervisor present bit: 1") != std::string::npos) {
        EXPECT_NE(log.find("Cloud metadata probes: "), std::string::npos);
    }
}

}  // namespace
