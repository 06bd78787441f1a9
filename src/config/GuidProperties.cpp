#include "config/GuidProperties.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/regex.hpp>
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
            namespaceId.data[i] = static_cast<std::uint8_t>(digest[i / 4] >> (24 - 8 * (i % 4)));
        }
    }
    Logging::log(SeverityLevels::Debug) << "Namespace GUID: " << boost::uuids::to_string(namespaceId);
    boost::uuids::name_generator_sha1 generator(namespaceId);
    return boost::uuids::to_string(generator(name.data(), name.size()));
}

bool isValidGuid(const std::string& text) {
    if (text.empty() || text.size() > 36) {
        return false;
    }
    static const boost::regex dashed(
        "[a-f0-9]{8}-[a-f0-9]{4}-[0-5][a-f0-9]{3}-[89a-d][a-f0-9]{3}-[a-f0-9]{12}");
    static const boost::regex plain("[a-f0-9]{8}[a-f0-9]{4}[0-5][a-f0-9]{3}[89a-d][a-f0-9]{3}[a-f0-9]{12}");
    const std::string lower = boost::algorithm::to_lower_copy(text);
    return boost::regex_match(lower, dashed) || boost::regex_match(lower, plain);
}

GuidProperties::GuidProperties(const std::string& configDirectory)
    : directory_(configDirectory), path_(configDirectory + "/guid.properties") {}

void GuidProperties::loadGuid() {
    switch (parseGuidType()) {
        case GuidType::Host: {
            std::string namespaceText = environmentVariable("ZEM_HOST_GUID_NAMESPACE").value_or("");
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
            guid_ = *value;
            return;
        }
        case GuidType::File:
            break;
    }
    if (!guid_.empty()) {
        return;
    }
    if (auto text = readSettingsFile(path_)) {
        for (const auto& [key, value] : parseProperties(*text, LineEnds::LineFeedOrCarriageReturn)) {
            if (boost::iequals(key, "GUID")) {
                guid_ = boost::algorithm::trim_copy(value);
            }
        }
        return;
    }
    std::string created = randomGuid();
    int error = 0;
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
