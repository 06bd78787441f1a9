/*
 * Decides which cloud metadata services this process may ask, and holds the request timeouts and a
 * request counter beside that decision. The first metadataSettings() call combines the firmware
 * identity with the endpoint overrides, logs the outcome and stores it; later calls return copies
 * until a reset. One mutex guards the decision, the firmware root and the timeouts, while the
 * counter is atomic and needs no lock.
 */
#include "groups/system/virtualization/MetadataSettings.hpp"

#include <atomic>
#include <mutex>

#include "config/Environment.hpp"
#include "logging/LogStream.hpp"

namespace System::Groups::Virtualization {
namespace {

std::mutex settingsMutex;
std::optional<MetadataSettings> decided;
std::string decisionRoot = "/";
ProbeTimeouts timeouts;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// An override opens access even when the firmware names another maker. The endpoint is filled in
// for a refused cloud too, so callers must test `allowed`, not whether an endpoint is present.
CloudAccess accessFor(bool firmwareNamesIt, const std::optional<std::string>& override,
                      const char* fallback) {
    CloudAccess access;
    access.overridden = override.has_value();
    access.endpoint = override.value_or(fallback);
    access.allowed = access.overridden || firmwareNamesIt;
    return access;
}

std::string stateText(const char* name, const CloudAccess& access) {
    std::string text = std::string(name) + " ";
    // Tested before `allowed`, which an override also sets; the other order would credit the
    // firmware with an overridden endpoint.
    if (access.overridden) {
        return text + "probed at overridden endpoint " + access.endpoint;
    }
    if (access.allowed) {
        return text + "probed at " + access.endpoint + " (named by the firmware)";
    }
    return text + "not probed (not named by the firmware)";
}

std::atomic<std::uint64_t> requestsSent{0};

}  // namespace

ProbeTimeouts probeTimeouts() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // The copy gives a request one consistent set of limits, even if setProbeTimeouts runs
    // meanwhile.
    return timeouts;
}

void setProbeTimeouts(ProbeTimeouts value) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    timeouts = value;
}

bool firmwareNamesCloud(Cloud cloud, const Platform::FirmwareIdentity& firmware) {
    switch (cloud) {
        case Cloud::Ec2:
            return firmware.systemVendor == "Amazon EC2" || contains(firmware.biosVendor, "Amazon") ||
                   contains(firmware.productName, "Amazon");
        case Cloud::Azure:
            // The asset tag suffices alone, but vendor and product must match together. Cpuid.cpp
            // maps that same pair to Hyper-V, so a match only permits the probe; the service's
            // answer settles whether it is Azure.
            return firmware.chassisAssetTag == "7783-7084-3265-9085-8269-3286-77" ||
                   (firmware.systemVendor == "Microsoft Corporation" &&
                    firmware.productName == "Virtual Machine");
        case Cloud::Google:
            return firmware.systemVendor == "Google" || firmware.biosVendor == "Google" ||
                   firmware.productName == "Google Compute Engine";
    }
    return false;
}

// The reference points into this object, so a caller must keep the settings alive while using it.
const CloudAccess& MetadataSettings::access(Cloud cloud) const {
    switch (cloud) {
        case Cloud::Ec2:
            return ec2;
        case Cloud::Azure:
            return azure;
        case Cloud::Google:
            break;
    }
    return google;
}

MetadataSettings decideMetadataAccess(const Platform::FirmwareIdentity& firmware,
                                      const std::optional<std::string>& ec2Override,
                                      const std::optional<std::string>& azureOverride,
                                      const std::optional<std::string>& googleOverride) {
    MetadataSettings settings;
    settings.ec2 = accessFor(firmwareNamesCloud(Cloud::Ec2, firmware), ec2Override, defaultEc2Endpoint);
    settings.azure =
        accessFor(firmwareNamesCloud(Cloud::Azure, firmware), azureOverride, defaultAzureEndpoint);
    settings.google =
        accessFor(firmwareNamesCloud(Cloud::Google, firmware), googleOverride, defaultGoogleEndpoint);
    return settings;
}

std::string decisionText(const MetadataSettings& settings) {
    return "Cloud metadata probes: " + stateText("EC2", settings.ec2) + "; " +
           stateText("Azure", settings.azure) + "; " + stateText("Google", settings.google) + ".";
}

MetadataSettings metadataSettings() {
    // The lock is held while firmware and environment are read, so simultaneous first callers wait
    // and share one decision and one log line.
    std::lock_guard<std::mutex> lock(settingsMutex);
    if (!decided) {
        const auto firmware = Platform::firmwareIdentity(decisionRoot);
        decided = decideMetadataAccess(firmware, Common::environmentVariable(ec2EndpointVariable),
                                       Common::environmentVariable(azureEndpointVariable),
                                       Common::environmentVariable(googleEndpointVariable));
        Common::Logging::log(Common::Logging::SeverityLevels::Debug) << decisionText(*decided);
    }
    return *decided;
}

void resetMetadataSettings(const std::string& firmwareRoot) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // Only the decision is dropped; nothing is read until the next metadataSettings() call, and
    // timeouts and counter keep their values.
    decided.reset();
    decisionRoot = firmwareRoot;
}

std::uint64_t metadataRequestCount() {
    return requestsSent.load();
}

void countMetadataRequest() {
    ++requestsSent;
}

}  // namespace System::Groups::Virtualization
