#pragma once
// Management queries: the host answers WQL-shaped questions ("SELECT ... FROM
// Win32_... [WHERE ...]") with objects holding named properties. On Linux the
// answers are read from /proc, /sys, /etc and the service manager.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Platform {

// A property value: absent properties are not in the map; a null value is std::monostate.
using ManagementValue = std::variant<std::monostate, std::wstring, std::int32_t>;

struct ManagementObject {
    std::map<std::wstring, ManagementValue> properties;
};

// The results of one query, handed out one object at a time.
class ManagementResults {
public:
    enum class Next { Object, Done, TimedOut };
    virtual ~ManagementResults() = default;
    // Waits up to `timeout` for the next object; throws ManagementError on failure.
    virtual Next next(std::chrono::milliseconds timeout, ManagementObject& object) = 0;
};

// A failed management operation, with the platform's text.
class ManagementError : public std::runtime_error {
public:
    explicit ManagementError(const std::wstring& text);
    const std::wstring& text() const { return text_; }

private:
    std::wstring text_;
};

// The management service of the host.
class ManagementSource {
public:
    virtual ~ManagementSource() = default;
    // Runs a query; null when it yields no enumerator. Throws ManagementError
    // for a query text the source does not support.
    virtual std::unique_ptr<ManagementResults> execQuery(const std::wstring& query) = 0;
};

// The host's own management service, reading below `root` ("/" normally; a
// fixture tree in tests). Null when the host has none.
std::shared_ptr<ManagementSource> hostManagementSource(const std::string& root = "/");

}  // namespace Platform
