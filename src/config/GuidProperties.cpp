/*
 * Establishes the collector's GUID from one of three sources selected through the environment: a
 * hash of the host name, a preset text, or guid.properties. loadGuid must succeed before guid() is
 * called, because guid() throws while the member is empty. Host and Preset modes work the value
 * out again on every load, whereas File mode keeps one that is already there.
 */
#include "config/GuidProperties.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>

#include "config/ConfigurationDirectory.hpp"
#include "config/Environment.hpp"
#include "config/PropertyFile.hpp"
#include "logging/LogStream.hpp"
#include "platform/System.hpp"

namespace Common {

using Logging::SeverityLevels;

GuidType parseGuidType() {
    auto value = environmentVariable("ZEM_GUID_TYPE");
    if (!value) {
        return GuidType::File;
    }
    // Trimming and lower-casing let " Host " match "host". A variable that is set but empty
    // matches none of the names and ends in the exception, unlike an unset one.
    std::string text = boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(*value));
    if (text == "host") {
        return GuidType::Host;
    }
    if (text == "file") {
        return GuidType::File;
    }
    if (text == "preset") {
        return GuidType::Preset;
    }
    throw std::runtime_error("Unknown GUID type '" + text + "' specified with ZEM_GUID_TYPE");
}

std::string randomGuid() {
    // Reads the operating system's random source; version and variant bits are set by the generator.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string nameBasedGuid(const std::string& namespaceText, const std::string& name) {
    boost::uuids::uuid namespaceId = boost::uuids::ns::dns();
    if (!namespaceText.empty()) {
        boost::uuids::detail::sha1 sha;
        sha.process_bytes(namespaceText.data(), namespaceText.size());
        boost::uuids::detail::sha1::digest_type digest;
        sha.get_digest(digest);
        // The first 32 hexadecimal digits of the digest are its first 16 bytes.
        for (std::size_t i = 0; i < 16; ++i) {
            // The digest is read as 32-bit words, most significant byte first: i = 5 takes word 1
            // shifted right by 16, which is that word's second byte. Changing this order would
            // change the GUID of each host that uses a custom namespace.
            namespaceId.data[i] = static_cast<std::uint8_t>(digest[i / 4] >> (24 - 8 * (i % 4)));
        }
    }
    Logging::log(SeverityLevels::Debug) << "Namespace GUID: " << boost::uuids::to_string(namespaceId);
    boost::uuids::name_generator_sha1 generator(namespaceId);
    return boost::uuids::to_string(generator(name.data(), name.size()));
}

// Hexadecimal digits 8-4-4-4-12, with or without the dashes, any case; the
// version digit 0 to 5 and the variant digit 8, 9, a, b, c or d. Checked by
// hand: a regular expression library would be loaded for this alone.
bool isValidGuid(const std::string& text) {
    // The length alone decides the form: 36 characters must have dashes at the four fixed
    // positions, 32 must have none.
    const bool dashed = text.size() == 36;
    if (!dashed && text.size() != 32) {
        return false;
    }
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') {
                return false;
            }
            continue;
        }
        const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) {
            return false;
        }
        digits.push_back(lower);
    }
    // Both forms leave exactly 32 digits here, so the indexes are in range. Digit 12 opens the
    // third group and digit 16 the fourth: 00000000-0000-4000-8000-000000000000 gives version 4
    // and variant 8.
    const char version = digits[12];
    const char variant = digits[16];
    return version >= '0' && version <= '5' && ((variant >= '8' && variant <= '9') || (variant >= 'a' && variant <= 'd'));
}

GuidProperties::GuidProperties(const std::string& configDirectory)
    : directory_(configDirectory), path_(configDirectory + "/guid.properties") {}

void GuidProperties::loadGuid() {
    switch (parseGuidType()) {
        case GuidType::Host: {
            std::string namespaceText = environmentVariable("ZEM_HOST_GUID_NAMESPACE").value_or("");
            // The same namespace and host name give the same GUID at every start, so nothing is
            // written to disk. Renaming the host changes the GUID.
            guid_ = nameBasedGuid(namespaceText, hostName());
            return;
        }
        case GuidType::Preset: {
            auto value = environmentVariable("ZEM_GUID");
            if (!value) {
                throw std::runtime_error(
                    "A GUID override must be provided using ZEM_GUID when setting the ZEM_GUID_TYPE "
                    "variable to 'preset'");
            }
            if (!isValidGuid(*value)) {
                throw std::runtime_error("An invalid GUID was specified using ZEM_GUID");
            }
            // Kept exactly as given, including its letter case and the presence or absence of
            // dashes.
            guid_ = *value;
            return;
        }
        case GuidType::File:
            break;
    }
    // A repeated load in File mode neither reads the file nor creates a second GUID.
    if (!guid_.empty()) {
        return;
    }
    if (auto text = readSettingsFile(path_)) {
        // The key matches in any letter case, and the loop runs to the end, so the last GUID line
        // wins. An existing file without such a line is left untouched and no GUID is created;
        // guid() then throws.
        for (const auto& [key, value] : parseProperties(*text, LineEnds::LineFeedOrCarriageReturn)) {
            if (boost::iequals(key, "GUID")) {
                guid_ = boost::algorithm::trim_copy(value);
            }
        }
        return;
    }
    std::string created = randomGuid();
    int error = 0;
    // The file is written before the member is set. If writing fails, the exception leaves the
    // member empty, so the process does not run under a GUID that the next start could not find
    // again.
    if (!writeSettingsText(path_, "GUID=" + created + "\n", error)) {
        throw std::runtime_error("Unable to write guid to guid file. Error: " + Platform::systemErrorText(error));
    }
    guid_ = created;
}

std::string GuidProperties::guid() const {
    if (guid_.empty()) {
        throw std::runtime_error("The guid information is missing.");
    }
    return guid_;
}

}  // namespace Common
