#pragma once
// Running management queries and reading the answers, for the tests of the
// Linux management backend.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/Management.hpp"
#include "platform/linux/ManagementReaders.hpp"

namespace ManagementTesting {

// ORBEL_FIXTURES must be defined by the build as a string literal.
inline const std::string kHosts = std::string(ORBEL_FIXTURES) + "/hosts";

inline const std::wstring kServiceQuery =
    L"SELECT DisplayName,ProcessId FROM Win32_Service where State='Running'";

// Every object of a query, in order.
inline std::vector<Platform::ManagementObject> all(Platform::ManagementSource& source,
                                                   const std::wstring& query) {
    // An exception from an unsupported query passes through to the test.
    auto results = source.execQuery(query);
    std::vector<Platform::ManagementObject> objects;
    if (!results) {
        return objects;
    }
    Platform::ManagementObject object;
    // One wait may last ten seconds. An answer other than Object ends the loop, and the objects
    // gathered so far are returned.
    while (results->next(std::chrono::milliseconds(10000), object) ==
           Platform::ManagementResults::Next::Object) {
        objects.push_back(object);
        // Cleared so that no property of one object can linger in the next.
        object = {};
    }
    return objects;
}

inline std::wstring text(const Platform::ManagementObject& object, const std::wstring& name) {
    auto it = object.properties.find(name);
    if (it == object.properties.end() || !std::holds_alternative<std::wstring>(it->second)) {
        ADD_FAILURE() << "no string property " << Platform::LinuxManagement::utf8FromWide(name);
        return {};
    }
    return std::get<std::wstring>(it->second);
}

inline std::int32_t number(const Platform::ManagementObject& object, const std::wstring& name) {
    auto it = object.properties.find(name);
    if (it == object.properties.end() || !std::holds_alternative<std::int32_t>(it->second)) {
        ADD_FAILURE() << "no integer property " << Platform::LinuxManagement::utf8FromWide(name);
        // No count or size in these tests is negative, so -1 cannot pass for a real answer.
        return -1;
    }
    return std::get<std::int32_t>(it->second);
}

// The property names of an object, sorted.
inline std::vector<std::wstring> names(const Platform::ManagementObject& object) {
    std::vector<std::wstring> result;
    for (const auto& [name, value] : object.properties) {
        // Nothing is sorted here; the order is that of the properties container.
        result.push_back(name);
    }
    return result;
}

}  // namespace ManagementTesting
