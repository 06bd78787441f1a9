/*
 * Turns property text into key and value pairs and back, and does the file access around it.
 * Reading takes two steps, readSettingsFile for the raw text and parseProperties for the pairs, so
 * a caller can tell a missing file from one without properties. Writing joins the pairs into one
 * text and hands it over in a single call. The functions keep no state between calls.
 */
#include "config/PropertyFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/System.hpp"

namespace Common {

namespace {

// Collects the non-empty pieces between "=" signs and adds a property only when there are exactly
// two. "a==b" and "=a=b=" both give a and b, "a=" has one piece and is dropped, and "a=b=c"
// returns at the third piece with out unchanged.
void parseLine(const std::string& line, PropertyList& out) {
    std::vector<std::string> fields;
    std::size_t position = 0;
    while (position < line.size()) {
        std::size_t separator = line.find('=', position);
        if (separator == std::string::npos) {
            separator = line.size();
        }
        if (separator > position) {
            if (fields.size() == 2) {
                return;  // a third field: not a property
            }
            fields.emplace_back(line, position, separator - position);
        }
        position = separator + 1;
    }
    if (fields.size() == 2) {
        out.emplace_back(std::move(fields[0]), std::move(fields[1]));
    }
}

}  // namespace

PropertyList parseProperties(const std::string& text, LineEnds lineEnds) {
    PropertyList properties;
    const char* ends = lineEnds == LineEnds::LineFeed ? "\n" : "\r\n";
    std::size_t start = 0;
    // The bound is inclusive, so text ending in a line feed yields one last empty line, which
    // parseLine drops. When no line end is left, end becomes size() and start size() + 1, which
    // ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(ends, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // Files edited on Windows arrive with CRLF; a text-mode reader there never sees the CR.
        if (lineEnds == LineEnds::LineFeed && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        parseLine(line, properties);
        start = end + 1;
    }
    return properties;
}

std::optional<std::string> readSettingsFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::runtime_error("Unable to read settings from " + path +
                                 ". Error: " + Platform::systemErrorText(errno));
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // close() may change errno, so the read error is kept first.
            int error = errno;
            ::close(fd);
            throw std::runtime_error("Unable to read settings from " + path +
                                     ". Error: " + Platform::systemErrorText(error));
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

bool writeSettingsText(const std::string& path, const std::string& text, int& error) {
    return Platform::writeOwnerOnlyFile(path, text, error);
}

void writeSettings(const std::string& path, const PropertyList& lines) {
    if (lines.empty()) {
        return;
    }
    std::string text;
    for (const auto& [key, value] : lines) {
        text += key + "=" + value + "\n";
    }
    int error = 0;
    if (!writeSettingsText(path, text, error)) {
        throw std::runtime_error("Unable to write settings to " + path +
                                 ". Error: " + Platform::systemErrorText(error));
    }
}

std::string maskedValue(const std::string& key, const std::string& value) {
    // The match is on any part of the key, so "ssl.keystore.password" is masked through
    // "password".
    for (const char* secret : {"password", "secret", "sasl.oauthbearer.config", "ssl.key.pem"}) {
        if (key.find(secret) != std::string::npos) {
            return "*****";
        }
    }
    return value;
}

}  // namespace Common
