// The firmware files that decide which cloud metadata services may be asked
// (sys/hypervisor/type and the DMI vendor, product and asset tag files),
// read below a scratch root, and the decisions taken from them. No service
// is asked: the cloud probes of the detection are stubbed to "absent" and
// the endpoint overrides come from the input, never from a request.
#include <string>

#include "FuzzSupport.hpp"
#include "groups/system/virtualization/Cpuid.hpp"
#include "groups/system/virtualization/MetadataSettings.hpp"
#include "groups/system/virtualization/Virtualization.hpp"
#include "platform/Firmware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    namespace V = System::Groups::Virtualization;
    const auto texts = Fuzz::parts(Fuzz::text(data, size), 6);
    const std::string root = Fuzz::freshDirectory("host");
    const std::string dmi = root + "/sys/class/dmi/id/";
    Fuzz::writeFile(root + "/sys/hypervisor/type", texts[0]);
    Fuzz::writeFile(dmi + "sys_vendor", texts[1]);
    Fuzz::writeFile(dmi + "product_name", texts[2]);
    Fuzz::writeFile(dmi + "bios_vendor", texts[3]);
    Fuzz::writeFile(dmi + "chassis_asset_tag", texts[4]);

    const auto firmware = Platform::firmwareIdentity(root);
    for (const auto cloud : {V::Cloud::Ec2, V::Cloud::Azure, V::Cloud::Google}) {
        (void)V::firmwareNamesCloud(cloud, firmware);
    }
    const std::optional<std::string> override =
        texts[5].empty() ? std::nullopt : std::optional<std::string>(std::string(texts[5]));
    const auto settings = V::decideMetadataAccess(firmware, override, std::nullopt, override);
    (void)V::decisionText(settings);

    V::DetectionSources sources;
    sources.cpuid = V::firmwareCpuidSource(firmware);
    sources.ec2Available = [] { return false; };
    sources.azureAvailable = [] { return false; };
    sources.gceAvailable = [] { return false; };
    (void)V::virtualizationText(V::detectVirtualizationWith(sources));
    return 0;
}
