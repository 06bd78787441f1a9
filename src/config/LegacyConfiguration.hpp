#pragma once

#include <string>

namespace Common {

// Moves the settings of an older installation's collector.conf (or
// collector.conf.rpmsave) into the property files, once: nothing happens when
// guid.properties exists. The old file moves to collector-2.3.conf only after
// every new file is written, and guid.properties is written last, so a failed
// migration is tried again at the next start and loses nothing. Throws on failure.
void migrateLegacyConfiguration(const std::string& configDirectory, const std::string& logDirectory);

}  // namespace Common
