/*
 * Runs a management query and feeds its results to an Executor subclass. run() takes the text from
 * query(), executes it on the connection and calls handle() for each object, where subclasses can
 * read fields through getString and getInt. A failed query surfaces as WideRuntimeError; an absent
 * result set or a timeout is only logged, and run() then returns normally.
 */
#include "wmi/Wmi.hpp"

#include <chrono>

#include "logging/LogStream.hpp"
#include "logging/TextConversion.hpp"

namespace System::WMI {

using Common::Logging::SeverityLevels;

WmiConnection openWmiConnection() { return WmiConnection(Platform::hostManagementSource()); }

namespace {

long long elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void Executor::run() {
    const std::wstring q = query();
    const auto start = std::chrono::steady_clock::now();
    // services() is null on an unavailable connection, so this test must come before execQuery.
    if (!connection_.isAvailable()) {
        throw WideRuntimeError(L"WMI connection unavailable to execute query: " + q);
    }
    if (q.empty()) {
        throw WideRuntimeError(L"Cannot execute query, no query text was specified.");
    }
    std::unique_ptr<Platform::ManagementResults> results;
    try {
        results = connection_.services()->execQuery(q);
    } catch (const Platform::ManagementError& error) {
        throw WideRuntimeError(L"ExecQuery failed for '" + q + L"': " + error.text());
    }
    if (!results) {
        Common::Logging::logWide(SeverityLevels::Debug)
            << L"No items returned for query after " << elapsedMs(start) << L" ms: " << q;
        return;
    }
    long long count = 0;
    for (;;) {
        // A fresh object each round keeps fields of one result from showing up in the next.
        Platform::ManagementObject object;
        Platform::ManagementResults::Next next;
        // Only next() is inside the try: an exception from handle() leaves run() as it was thrown.
        try {
            next = results->next(std::chrono::milliseconds(objectTimeoutMs), object);
        } catch (const Platform::ManagementError& error) {
            throw WideRuntimeError(L"ExecQuery failed for '" + q + L"': " + error.text());
        }
        if (next == Platform::ManagementResults::Next::Object) {
            handle(object);
            ++count;
            continue;
        }
        // The limit applies to each object, not to the query: three results that take 9000 ms each
        // all pass. Objects already handled stay with the subclass, so a caller can see partial
        // results without an exception.
        if (next == Platform::ManagementResults::Next::TimedOut) {
            Common::Logging::logWide(SeverityLevels::Warning)
                << L"WMI query enumeration timed out after " << objectTimeoutMs << L" ms for query: " << q
                << L". Results returned: " << count << L". Elapsed time: " << elapsedMs(start) << L" ms.";
            return;
        }
        break;
    }
    Common::Logging::logWide(SeverityLevels::Debug)
        << L"WMI query completed in " << elapsedMs(start) << L" ms with " << count << L" results: " << q;
}

// No conversion is tried: a property held as another type fails just like a missing one.
std::wstring getString(const Platform::ManagementObject& object, const std::wstring& name) {
    auto found = object.properties.find(name);
    if (found == object.properties.end() || !std::holds_alternative<std::wstring>(found->second)) {
        throw WideRuntimeError(L"Failed to retrieve string value for field '" + name + L"'");
    }
    return std::get<std::wstring>(found->second);
}

std::int32_t getInt(const Platform::ManagementObject& object, const std::wstring& name) {
    auto found = object.properties.find(name);
    if (found == object.properties.end() || !std::holds_alternative<std::int32_t>(found->second)) {
        throw WideRuntimeError(L"Failed to retrieve integer value for field '" + name + L"'");
    }
    return std::get<std::int32_t>(found->second);
}

}  // namespace System::WMI
