#pragma once
// Where the cloud metadata services are, whether this host may ask them, and
// how long a request may wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Firmware.hpp"

namespace System::Groups::Virtualization {

enum class Cloud : std::uint8_t { Ec2, Azure, Google };

// The providers' published addresses.
inline constexpr const char* defaultEc2Endpoint = "169.254.169.254";
inline constexpr const char* defaultAzureEndpoint = "169.254.169.254";
inline constexpr const char* defaultGoogleEndpoint = "metadata.google.internal";

// Environment variables that replace an endpoint ("host" or "host:port").
inline constexpr const char* ec2EndpointVariable = "ZEM_EC2_METADATA_ENDPOINT";
inline constexpr const char* azureEndpointVariable = "ZEM_AZURE_METADATA_ENDPOINT";
inline constexpr const char* googleEndpointVariable = "ZEM_GCE_METADATA_ENDPOINT";

// Largest body (line feeds counted) and largest header block accepted.
inline constexpr std::size_t maxResponsePartBytes = 65536;

struct ProbeTimeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds io{10000};
    // The whole request: a server that sends a line just inside `io` each
    // time must not hold the collection for longer than this.
    std::chrono::milliseconds request{13000};
};
// Process-wide; tests shorten them.
ProbeTimeouts probeTimeouts();
void setProbeTimeouts(ProbeTimeouts timeouts);

// Whether the firmware names the cloud as the maker of this machine.
bool firmwareNamesCloud(Cloud cloud, const Platform::FirmwareIdentity& firmware);

struct CloudAccess {
    bool allowed = false;
    bool overridden = false;
    std::string endpoint;
};
struct MetadataSettings {
    CloudAccess ec2;
    CloudAccess azure;
    CloudAccess google;
    const CloudAccess& access(Cloud cloud) const;
};

// A cloud is asked only when its endpoint is overridden or the firmware names it.
MetadataSettings decideMetadataAccess(const Platform::FirmwareIdentity& firmware,
                                      const std::optional<std::string>& ec2Override,
                                      const std::optional<std::string>& azureOverride,
                                      const std::optional<std::string>& googleOverride);
// The one line logged for a decision.
std::string decisionText(const MetadataSettings& settings);

// The decision for this process: made on first use from the environment and
// the firmware below the root, logged once, then kept.
MetadataSettings metadataSettings();
// Forgets the decision, so the next use decides again from the environment
// and the firmware below `firmwareRoot`.
void resetMetadataSettings(const std::string& firmwareRoot = "/");

// Metadata requests that passed the gate since the process started.
std::uint64_t metadataRequestCount();
void countMetadataRequest();

}  // namespace System::Groups::Virtualization
