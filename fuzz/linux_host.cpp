// Host description files and service data: os-release, hostname and
// resolv.conf, systemd unit files and their specifiers, cgroup.procs, disk
// vendor and model files, sysfs device paths, and the WQL texts the
// management layer parses. Texts after NUL bytes feed the two-text parsers.
#include <string>

#include "FuzzSupport.hpp"
#include "platform/linux/ManagementReaders.hpp"
#include "platform/linux/ServiceReaders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::quietLogs();
    namespace Management = Platform::LinuxManagement;
    const auto input = Fuzz::text(data, size);
    const auto texts = Fuzz::parts(input, 2);

    (void)Management::osReleaseCaption(input);
    (void)Management::architectureOf(input);
    (void)Management::domainOf(texts[0], texts[1]);
    if (const auto description = Management::unitDescription(input)) {
        (void)Management::expandSpecifiers(*description, texts[1]);
    }
    (void)Management::expandSpecifiers(texts[0], texts[1]);
    for (const auto pid : Management::parseCgroupProcs(input)) {
        if (pid < 1) {
            __builtin_trap();
        }
    }
    (void)Management::diskModel(std::string(texts[0]), std::string(texts[1]));
    (void)Management::diskModel(std::nullopt, std::string(input));
    (void)Management::pciFunctionOf(input);
    (void)Management::isAtaAttached(input);
    (void)Management::naturalLess(texts[0], texts[1]);

    const std::wstring wide = Management::wideFromUtf8(input);
    (void)Management::utf8FromWide(wide);
    (void)Management::parseWql(wide);
    (void)Management::parseWqlAssociators(wide);
    (void)Management::undoubleBackslashes(wide);
    return 0;
}
