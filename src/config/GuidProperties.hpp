#pragma once

#include <string>

namespace Common {

// How the agent's GUID is chosen (ZEM_GUID_TYPE).
enum class GuidType { Host = 0, File = 1, Preset = 2 };

// Mode from ZEM_GUID_TYPE; File when unset. Throws std::runtime_error for an unknown text.
GuidType parseGuidType();

// A random (version 4) GUID in lower-case 8-4-4-4-12 form.
std::string randomGuid();

// The name-based (version 5) GUID of `name`. An empty namespace text means the
// DNS namespace; any other text becomes a namespace through the first 16 bytes
// of its SHA-1 digest.
std::string nameBasedGuid(const std::string& namespaceText, const std::string& name);

// Accepts 8-4-4-4-12 or 32 hexadecimal digits in any case, version 0 to 5, RFC 4122 or Microsoft variant.
bool isValidGuid(const std::string& text);

// guid.properties and the GUID it yields.
class GuidProperties {
public:
    explicit GuidProperties(const std::string& configDirectory);

    // Chooses the mode and establishes the GUID; creates guid.properties in
    // File mode when it does not exist.
    void loadGuid();

    // Throws std::runtime_error when no GUID was established.
    std::string guid() const;

    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
    std::string guid_;
};

}  // namespace Common
