/*
 * Determines what kind of machine the host is and reads instance details from cloud metadata
 * services. Detection starts from the CPUID hypervisor bit; only when it is set are EC2, Azure and
 * Google asked in turn, and if none answers, the hypervisor's vendor text decides. Metadata
 * requests pass through metadataGet, which consults the access settings before httpGet opens a
 * connection. httpGet is a small HTTP client on top of TcpLineClient that turns refusals, timeouts
 * and network errors into a false result and a debug message.
 */
#include "groups/system/virtualization/Virtualization.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <sstream>

#include "groups/system/virtualization/MetadataSettings.hpp"
#include "groups/system/virtualization/TcpLineClient.hpp"
#include "logging/LogStream.hpp"

namespace System::Groups::Virtualization {

namespace {

using Common::Logging::SeverityLevels;

Common::Logging::LogStream debug() {
    return Common::Logging::log(SeverityLevels::Debug);
}

// Azure requires an API version, and the text format returns the bare value instead of JSON.
const char* const azureQuery = "?api-version=2017-04-02&format=text";

// Status code: 1 to 9 digits, so that the value fits and "-5" is refused.
bool parseStatusLine(const std::string& line, unsigned long& code) {
    // For "HTTP/1.1 200 OK" the two reads give "HTTP/1.1" and "200"; the reason phrase is ignored.
    // `code` is written only on success.
    std::istringstream in(line);
    std::string version;
    std::string codeText;
    if (!(in >> version >> codeText)) {
        return false;
    }
    if (version.rfind("HTTP/", 0) != 0 || codeText.empty() || codeText.size() > 9) {
        return false;
    }
    for (const char c : codeText) {
        // The cast is needed because isdigit is undefined for negative char values.
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    code = std::stoul(codeText);
    return true;
}

void refuseOversized(const std::string& url) {
    debug() << "HTTP GET response from url " << url << " exceeds " << maxResponsePartBytes
            << " bytes; refused.";
}

// Sends a request only when this host may ask the cloud's metadata service.
bool metadataGet(Cloud cloud, const std::string& path, const std::vector<std::string>& extraHeaders,
                 bool metadataHeader, std::string& out) {
    // Kept in a local because access() returns a reference into it.
    const auto settings = metadataSettings();
    const auto& access = settings.access(cloud);
    if (!access.allowed) {
        return false;
    }
    // Counted after the gate but before the attempt, so failed requests are included.
    countMetadataRequest();
    return httpGet(access.endpoint + path, extraHeaders, metadataHeader, out);
}

std::string valueProbe(Cloud cloud, const std::string& path, const std::vector<std::string>& extraHeaders,
                       bool metadataHeader, const char* notFound,
                       SeverityLevels notFoundLevel = SeverityLevels::Debug) {
    // An empty result means refused, failed or an empty body; only the first two log `notFound`.
    // The Azure and Google availability checks rely on this by treating an empty ID as absent.
    std::string value;
    if (!metadataGet(cloud, path, extraHeaders, metadataHeader, value)) {
        Common::Logging::log(notFoundLevel) << notFound;
        return {};
    }
    return value;
}

// "projects/1/zones/us-central1-a" gives "us-central1-a"; text without a slash comes back whole.
std::string lastSegment(const std::string& text) {
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Google's metadata server rejects requests that lack this header.
const std::vector<std::string> googleHeaders{"Metadata-Flavor: Google"};

}  // namespace

std::string virtualizationText(VirtualizationKind kind) {
    // The enumerator's numeric value is the index, so the order here must follow
    // VirtualizationKind; an entry added to one needs its counterpart in the other.
    static const std::array<const char*, 12> texts{"Unknown",
                                                   "Physical",
                                                   "VMware_Guest",
                                                   "Hyper-V_Host",
                                                   "Hyper-V_Guest",
                                                   "KVM_Guest",
                                                   "Xen_Guest",
                                                   "AWS_EC2_Instance",
                                                   "PowerKVM_Guest",
                                                   "PowerVM_LPAR",
                                                   "Azure_Virtual_Machine",
                                                   "Google_Virtual_Machine"};
    const auto index = static_cast<std::size_t>(kind);
    return index < texts.size() ? texts[index] : texts[0];
}

VirtualizationKind detectVirtualizationWith(const DetectionSources& sources) {
    auto kind = VirtualizationKind::Unknown;
    const auto features = cpuid(sources.cpuid, 1, 0);
    // Register 2 is ecx; its bit 31 is reserved for hypervisors to announce themselves.
    const bool hypervisor = features.testBit(2, 31);
    debug() << "Hypervisor present bit: " << (hypervisor ? 1 : 0);
    if (hypervisor) {
        // The clouds come before the vendor text because their guests run on ordinary hypervisors:
        // an EC2 Nitro instance reports "KVMKVMKVM" and would otherwise be classed as a KVM guest.
        // The chain stops at the first service that answers.
        if (sources.ec2Available()) {
            kind = VirtualizationKind::AwsEc2Instance;
        } else if (sources.azureAvailable()) {
            kind = VirtualizationKind::AzureVirtualMachine;
        } else if (sources.gceAvailable()) {
            kind = VirtualizationKind::GoogleVirtualMachine;
        } else {
            const auto leaf = cpuid(sources.cpuid, 0x40000000, 0);
            // The thirteenth byte ends the text. Shorter names are zero-padded, so the string
            // stops at the first zero and "KVMKVMKVM" compares equal with nine characters.
            char bytes[13] = {};
            for (int index = 0; index < 3; ++index) {
                const auto value = leaf.registerValue(index + 1);
                for (int byte = 0; byte < 4; ++byte) {
                    // Takes the lowest byte first: 0x4b4d564b yields 4b 56 4d 4b, which is "KVMK".
                    bytes[index * 4 + byte] = static_cast<char>((value >> (8 * byte)) & 0xFFU);
                }
            }
            const std::string vendor(bytes);
            debug() << "Detected hypervisor name: " << vendor;
            if (vendor == "VMwareVMware") {
                kind = VirtualizationKind::VMwareGuest;
            } else if (vendor == "KVMKVMKVM") {
                kind = VirtualizationKind::KVMGuest;
            } else if (vendor == "XenVMMXenVMM") {
                kind = VirtualizationKind::XenGuest;
            } else if (vendor == "Microsoft Hv") {
                // Bit 0 of ebx is Hyper-V's privilege to create partitions, held by the host's
                // root partition and not by ordinary guests.
                const bool host = cpuid(sources.cpuid, 0x40000003, 0).testBit(1, 0);
                debug() << "Hyper-V Host status: " << (host ? 1 : 0);
                kind = host ? VirtualizationKind::HyperVHost : VirtualizationKind::HyperVGuest;
            }
            debug() << "CPUID Detected virtualization type: " << virtualizationText(kind);
        }
    }
    // A clear hypervisor bit and an unrecognised vendor text both end here, so callers never
    // receive Unknown.
    if (kind == VirtualizationKind::Unknown) {
        kind = VirtualizationKind::Physical;
    }
    debug() << "Detected virtualization type: " << virtualizationText(kind);
    return kind;
}

// The three availability functions obey the metadata settings, so without an override or a cloud
// named by the firmware this sends no request.
VirtualizationKind detectVirtualization() {
    return detectVirtualizationWith(
        DetectionSources{hostCpuidSource(), ec2Available, azureAvailable, gceAvailable});
}

// The URL carries no scheme: everything before the first slash is the host. `out` is written only
// after a 200 response has been read to the end of the stream, so on false it keeps its earlier
// content.
bool httpGet(const std::string& url, const std::vector<std::string>& extraHeaders, bool metadataHeader,
             std::string& out) {
    const auto slash = url.find('/');
    const std::string host = url.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : url.substr(slash);
    // An endpoint setting may carry a port ("127.0.0.1:8080").
    std::string name = host;
    std::string service = "http";
    const auto colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        name = host.substr(0, colon);
        service = host.substr(colon + 1);
    }
    const auto timeouts = probeTimeouts();
    const auto deadline = std::chrono::steady_clock::now() + timeouts.request;
    // Each step gets its own limit, but never more than what is left of the request's.
    const auto within = [&deadline](std::chrono::milliseconds limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With the default limits, a read that starts 5000 ms into the request gets min(10000,
        // 8000) = 8000 ms. Less than one millisecond left truncates to zero and counts as expired;
        // the handler below turns the exception into false.
        if (left <= std::chrono::milliseconds::zero()) {
            throw boost::system::system_error(boost::asio::error::timed_out);
        }
        return std::min(limit, left);
    };
    try {
        // A line may hold a whole body and its line end, no more.
        TcpLineClient client(maxResponsePartBytes + 2);
        debug() << "Attempting HTTP connection to: " << host;
        // The limit does not cover name resolution, but time spent there still reduces what later
        // steps get.
        client.connect(name, service, within(timeouts.connect));
        debug() << "Successful HTTP connection to: " << host;

        // HTTP/1.0 with "Connection: close" makes the server mark the end of the body by closing,
        // which the body loop depends on.
        std::string request = "GET " + path + " HTTP/1.0\r\n";
        request += "Host: " + host + "\r\n";
        request += "Accept: */*\r\n";
        for (const auto& header : extraHeaders) {
            request += header + "\r\n";
        }
        if (metadataHeader) {
            request += "Metadata: true\r\n";
        }
        request += "Connection: close\r\n\r\n";
        debug() << "HTTP GET request: " << request;
        client.writeLine(request, within(timeouts.io));

        const std::string status = client.readLine(within(timeouts.io));
        debug() << "HTTP GET response: " << status;
        unsigned long code = 0;
        if (!parseStatusLine(status, code)) {
            debug() << "Invalid response string from get request to url " << url << " .";
            return false;
        }
        // Redirects are not followed; any status but 200 is a failure.
        if (code != 200) {
            debug() << "Response returned with status code " << code << " from url " << url << " .";
            return false;
        }

        std::string line = client.readLine(within(timeouts.io));
        // The added one stands for the line feed that readLine removed.
        std::size_t headerBytes = line.size() + 1;
        debug() << "HTTP GET response Header: " << line;
        // Trimming also removes the carriage return, so the "\r" of a blank line becomes empty and
        // ends the header loop.
        boost::algorithm::trim(line);
        while (!line.empty()) {
            line = client.readLine(within(timeouts.io));
            headerBytes += line.size() + 1;
            if (headerBytes > maxResponsePartBytes) {
                refuseOversized(url);
                return false;
            }
            debug() << "HTTP GET response header: " << line;
            boost::algorithm::trim(line);
        }

        std::string body;
        std::size_t bodyBytes = 0;
        for (;;) {
            try {
                line = client.readLine(within(timeouts.io));
            } catch (const boost::system::system_error& error) {
                // End-of-file is the normal end of the body; a timeout or other error goes to the
                // outer handler, and the partial body is discarded.
                if (error.code() != boost::asio::error::eof) {
                    throw;
                }
                out = body;
                debug() << "HTTP GET returned response: " << body;
                return true;
            }
            bodyBytes += line.size() + 1;
            // The spare byte covers a last line without a line feed: a 65536-byte body on one such
            // line counts as 65537 and is still accepted.
            if (bodyBytes > maxResponsePartBytes + 1) {
                refuseOversized(url);
                return false;
            }
            // Lines are trimmed and joined without a separator, so "a\r\nb" becomes "ab"; this
            // suits the single-line values requested here.
            boost::algorithm::trim(line);
            debug() << "HTTP GET content: " << line;
            body += line;
        }
    } catch (const boost::system::system_error& error) {
        // Raised by readLine when a line outgrows the client's buffer, before the byte counts
        // above could notice it.
        if (error.code() == boost::asio::error::message_size) {
            refuseOversized(url);
            return false;
        }
        debug() << "Http client exception: " << error.what() << "\n";
    } catch (const std::exception& error) {
        debug() << "Http client exception: " << error.what() << "\n";
    }
    return false;
}

bool ec2Available() {
    std::string ignored;
    // A 200 response is enough here, whatever its body, whereas the Azure and Google checks need a
    // non-empty ID.
    return metadataGet(Cloud::Ec2, "/latest/meta-data/instance-type", {}, false, ignored);
}
std::string ec2InstanceType() {
    return valueProbe(Cloud::Ec2, "/latest/meta-data/instance-type", {}, false,
                      "EC2 instance type was not found.");
}
std::string ec2InstanceId() {
    return valueProbe(Cloud::Ec2, "/latest/meta-data/instance-id", {}, false,
                      "EC2 instance ID was not found.");
}
std::string ec2AvailabilityZone() {
    return valueProbe(Cloud::Ec2, "/latest/meta-data/placement/availability-zone", {}, false,
                      "EC2 instance availability zone was not found.");
}

bool azureAvailable() {
    // Makes a real request each time, so a later azureVmId() call asks the service again.
    return !azureVmId().empty();
}
std::string azureVmSize() {
    return valueProbe(Cloud::Azure, std::string("/metadata/instance/compute/vmSize") + azureQuery, {}, true,
                      "Azure virtual machine type was not found.");
}
std::string azureVmId() {
    return valueProbe(Cloud::Azure, std::string("/metadata/instance/compute/vmId") + azureQuery, {}, true,
                      "Azure virtual machine ID was not found.");
}
std::string azureLocation() {
    return valueProbe(Cloud::Azure, std::string("/metadata/instance/compute/location") + azureQuery, {}, true,
                      "Azure virtual machine location was not found.");
}

bool gceAvailable() {
    return !gceInstanceId().empty();
}
std::string gceMachineType() {
    const auto body = valueProbe(Cloud::Google, "/computeMetadata/v1/instance/machine-type", googleHeaders,
                                 true, "Google virtual machine type was not found.");
    // The service answers with a resource path ending in the type, such as
    // "projects/1/machineTypes/e2-medium"; a failed probe stays empty.
    return lastSegment(body);
}
std::string gceInstanceId() {
    return valueProbe(Cloud::Google, "/computeMetadata/v1/instance/id", googleHeaders, true,
                      "Google virtual machine ID was not found.");
}
std::string gceZone() {
    // A missing zone is logged at info level, unlike the other probes, which use debug.
    const auto body = valueProbe(Cloud::Google, "/computeMetadata/v1/instance/zone", googleHeaders, true,
                                 "Google virtual machine zone location was not found.", SeverityLevels::Info);
    return lastSegment(body);
}

}  // namespace System::Groups::Virtualization
