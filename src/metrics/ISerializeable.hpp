#pragma once

#include <nlohmann/json.hpp>

#include <vector>

namespace Common {

// Something that turns into Kafka messages: one JSON object per message.
class ISerializeable {
public:
    virtual ~ISerializeable() = default;
    // Appends one JSON object per message to `out`; throws std::runtime_error
    // when the content cannot be written as a message.
    virtual void serialize(std::vector<nlohmann::json>& out) = 0;
};

}  // namespace Common
