#pragma once
// Bounded reads of host files and the small text helpers the management
// readers share. Nothing here trusts a file's size: proc and cgroup files
// report none, and a command line or a unit file may be anything.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Platform::LinuxManagement {

// Writes all of `content`, resuming after signals; false with errno set on failure.
bool writeAll(int fd, const std::string& content);

// "/" becomes "" so that joined paths stay clean.
std::string below(const std::string& root, std::string_view path);

std::string_view trim(std::string_view text);
std::vector<std::string_view> lines(std::string_view text);
std::vector<std::string_view> words(std::string_view text);

// A whole decimal number after trimming, in range for Integer.
template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
    text = trim(text);
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct BoundedText {
    std::string text;
    bool complete = true;  // false when the file holds more than was read
};

// Reads at most `limit` bytes of a file into `out`; the errno on failure.
// Files are opened non-blocking, so a FIFO or device met on the way cannot
// stall a collection; with `regularOnly` anything but a regular file is
// refused (EINVAL) before a byte is read.
int readBounded(const std::string& path, std::size_t limit, BoundedText& out, bool regularOnly = false);
// The same relative to an open directory.
int readBoundedAt(int directory, const char* path, std::size_t limit, BoundedText& out,
                  bool regularOnly = false);

// The text of a small host file (os-release, sysfs attributes, cpuinfo);
// nullopt when it cannot be read. Capped so that a stray huge file cannot
// take the agent's memory.
std::optional<std::string> readFile(const std::string& path);

}  // namespace Platform::LinuxManagement
