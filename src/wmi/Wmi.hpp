#pragma once
// Management queries in the shape collectors know from WMI: a connection, an
// executor that runs one query and hands every result object to its subclass,
// and typed property getters.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "logging/WideRuntimeError.hpp"
#include "platform/Management.hpp"

namespace System::WMI {

using WideRuntimeError = Common::WideRuntimeError;

// One use of the host's management service; opened and closed by the thread that uses it.
class WmiConnection {
public:
    explicit WmiConnection(std::shared_ptr<Platform::ManagementSource> services = nullptr)
        : services_(std::move(services)) {}
    ~WmiConnection() { close(); }
    WmiConnection(WmiConnection&&) noexcept = default;
    WmiConnection& operator=(WmiConnection&&) noexcept = default;

    bool isAvailable() const { return services_ != nullptr; }
    void close() { services_.reset(); }
    Platform::ManagementSource* services() const { return services_.get(); }

private:
    std::shared_ptr<Platform::ManagementSource> services_;
};

// Connects to the host's management service; the connection is unavailable
// when the host has none.
WmiConnection openWmiConnection();

// How long one result object may take before the query is cut short.
inline constexpr std::int64_t objectTimeoutMs = 10000;

class Executor {
public:
    explicit Executor(WmiConnection& connection) : connection_(connection) {}
    virtual ~Executor() = default;

    virtual std::wstring query() const = 0;
    virtual void handle(const Platform::ManagementObject& object) = 0;

    // Runs the query and hands each result to handle(); throws WideRuntimeError.
    void run();

private:
    WmiConnection& connection_;
};

std::wstring getString(const Platform::ManagementObject& object, const std::wstring& name);
std::int32_t getInt(const Platform::ManagementObject& object, const std::wstring& name);

}  // namespace System::WMI
