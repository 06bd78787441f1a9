#pragma once
// Helpers shared by the fuzz targets: a private scratch directory, files
// written from the input, and a logger that keeps no state between runs.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.hpp"

namespace Fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One directory per process below $TMPDIR, removed at exit, so that parallel
// or repeated runs never share files.
inline const std::string& scratchDirectory() {
    // Never destroyed, so that the exit handler can still read it.
    static const std::string* const path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orbel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        auto* const created = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDirectory(), ignored);
        });
        return created;
    }();
    return *path;
}

// Empties a directory below the scratch directory (creating it), so that
// every run starts from the same state.
inline std::string freshDirectory(const std::string& name) {
    const std::string path = scratchDirectory() + "/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
    return path;
}

inline void writeFile(const std::string& path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Splits at NUL bytes: targets that need several texts take them this way.
inline std::vector<std::string_view> parts(std::string_view input, std::size_t count) {
    std::vector<std::string_view> result;
    while (result.size() + 1 < count) {
        const auto end = input.find('\0');
        if (end == std::string_view::npos) {
            break;
        }
        result.push_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    result.push_back(input);
    result.resize(count);
    return result;
}

// Every level is formatted (so log texts built from the input are
// exercised) but nothing is written: the loggers have no sink until init.
// The remembered warnings are dropped so that memory stays flat.
inline void quietLogs() {
    Common::Logging::getLog().setLevel(Common::Logging::SeverityLevels::Fine);
    Common::Logging::getLogWide().setLevel(Common::Logging::SeverityLevels::Fine);
    Common::Logging::getLog().takeMessages();
    Common::Logging::getLogWide().takeMessages();
}

}  // namespace Fuzz
