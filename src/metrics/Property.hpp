#pragma once

#include <string>

namespace Common::Metrics {

// A text attribute of a record; flags are written as "true" / "false".
struct Property {
    std::string key;
    std::string value;

    bool operator==(const Property&) const = default;
};

}  // namespace Common::Metrics
