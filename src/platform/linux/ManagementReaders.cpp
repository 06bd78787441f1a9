#include "platform/linux/ManagementReaders.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

extern char** environ;

namespace Platform::LinuxManagement {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find('\n');
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return result;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) {
            break;
        }
        const auto end = text.find_first_of(" \t\r", at);
        result.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) {
            break;
        }
        at = end;
    }
    return result;
}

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

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return content;
}

// "/" becomes "" so that joined paths stay clean.
std::string below(const std::string& root, std::string_view path) {
    std::string base = root;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + std::string(path);
}

wchar_t asciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return asciiLower(x) == asciiLower(y);
           });
}

std::wstring wideFromUtf8(std::string_view text) {
    std::wstring result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t point = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
            minimum = 0x10000;
        } else {
            result.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        int taken = 1;
        while (taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        if (taken < length || point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            point = kReplacement;
        }
        result.push_back(static_cast<wchar_t>(point));
        i += static_cast<std::size_t>(taken);
    }
    return result;
}

std::string utf8FromWide(std::wstring_view text) {
    std::string result;
    result.reserve(text.size());
    for (wchar_t c : text) {
        auto point = static_cast<char32_t>(c);
        if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            point = kReplacement;
        }
        if (point < 0x80) {
            result.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (point >> 6)));
            result.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (point >> 12)));
            result.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (point >> 18)));
            result.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
    return result;
}

// ---- WQL ----

namespace {

struct Token {
    enum Kind { Word, Star, Comma, Equals, Dot, LeftBrace, RightBrace, Text, End, Bad } kind;
    std::wstring text;
};

class Tokenizer {
public:
    explicit Tokenizer(std::wstring_view text) : text_(text) {}

    Token next() {
        while (at_ < text_.size() &&
               (text_[at_] == L' ' || text_[at_] == L'\t' || text_[at_] == L'\r' || text_[at_] == L'\n')) {
            ++at_;
        }
        if (at_ == text_.size()) {
            return {Token::End, {}};
        }
        const wchar_t c = text_[at_];
        static constexpr std::pair<wchar_t, Token::Kind> kPunctuation[]{
            {L'*', Token::Star}, {L',', Token::Comma},     {L'=', Token::Equals},
            {L'.', Token::Dot},  {L'{', Token::LeftBrace}, {L'}', Token::RightBrace},
        };
        for (const auto& [mark, kind] : kPunctuation) {
            if (c == mark) {
                ++at_;
                return {kind, std::wstring(1, c)};
            }
        }
        if (c == L'\'') {
            const auto close = text_.find(L'\'', at_ + 1);
            if (close == std::wstring_view::npos) {
                return {Token::Bad, {}};
            }
            Token token{Token::Text, std::wstring(text_.substr(at_ + 1, close - at_ - 1))};
            at_ = close + 1;
            return token;
        }
        if (isWordStart(c)) {
            const auto start = at_;
            while (at_ < text_.size() &&
                   (isWordStart(text_[at_]) || (text_[at_] >= L'0' && text_[at_] <= L'9'))) {
                ++at_;
            }
            return {Token::Word, std::wstring(text_.substr(start, at_ - start))};
        }
        return {Token::Bad, {}};
    }

private:
    static bool isWordStart(wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_';
    }

    std::wstring_view text_;
    std::size_t at_ = 0;
};

bool isKeyword(const Token& token, std::wstring_view keyword) {
    return token.kind == Token::Word && equalsIgnoringCase(token.text, keyword);
}

bool isName(const Token& token) {
    return token.kind == Token::Word && !isKeyword(token, L"select") && !isKeyword(token, L"from") &&
           !isKeyword(token, L"where");
}

}  // namespace

std::optional<WqlQuery> parseWql(std::wstring_view text) {
    Tokenizer tokens(text);
    WqlQuery query;
    if (!isKeyword(tokens.next(), L"select")) {
        return std::nullopt;
    }
    Token token = tokens.next();
    if (token.kind == Token::Star) {
        token = tokens.next();
    } else {
        while (true) {
            if (!isName(token)) {
                return std::nullopt;
            }
            query.properties.push_back(token.text);
            token = tokens.next();
            if (token.kind != Token::Comma) {
                break;
            }
            token = tokens.next();
        }
    }
    if (!isKeyword(token, L"from")) {
        return std::nullopt;
    }
    token = tokens.next();
    if (!isName(token)) {
        return std::nullopt;
    }
    query.className = token.text;
    token = tokens.next();
    if (isKeyword(token, L"where")) {
        WqlCondition condition;
        token = tokens.next();
        if (!isName(token)) {
            return std::nullopt;
        }
        condition.property = token.text;
        if (tokens.next().kind != Token::Equals) {
            return std::nullopt;
        }
        token = tokens.next();
        if (token.kind != Token::Text) {
            return std::nullopt;
        }
        condition.value = token.text;
        query.where = std::move(condition);
        token = tokens.next();
    }
    if (token.kind != Token::End) {
        return std::nullopt;
    }
    return query;
}

std::optional<WqlAssociators> parseWqlAssociators(std::wstring_view text) {
    Tokenizer tokens(text);
    WqlAssociators query;
    if (!isKeyword(tokens.next(), L"associators") || !isKeyword(tokens.next(), L"of") ||
        tokens.next().kind != Token::LeftBrace) {
        return std::nullopt;
    }
    Token token = tokens.next();
    if (!isName(token)) {
        return std::nullopt;
    }
    query.sourceClass = token.text;
    if (tokens.next().kind != Token::Dot) {
        return std::nullopt;
    }
    token = tokens.next();
    if (!isName(token)) {
        return std::nullopt;
    }
    query.sourceProperty = token.text;
    if (tokens.next().kind != Token::Equals) {
        return std::nullopt;
    }
    token = tokens.next();
    if (token.kind != Token::Text) {
        return std::nullopt;
    }
    query.sourceValue = token.text;
    if (tokens.next().kind != Token::RightBrace || !isKeyword(tokens.next(), L"where") ||
        !isKeyword(tokens.next(), L"resultclass") || tokens.next().kind != Token::Equals) {
        return std::nullopt;
    }
    token = tokens.next();
    if (!isName(token)) {
        return std::nullopt;
    }
    query.resultClass = token.text;
    if (tokens.next().kind != Token::End) {
        return std::nullopt;
    }
    return query;
}

std::wstring undoubleBackslashes(std::wstring_view text) {
    std::wstring result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        result.push_back(text[i]);
        if (text[i] == L'\\' && i + 1 < text.size() && text[i + 1] == L'\\') {
            ++i;
        }
    }
    return result;
}

// ---- Operating system ----

namespace {

// Values follow shell quoting: double quotes allow backslash escapes, single
// quotes none.
std::string osReleaseValue(std::string_view raw) {
    raw = trim(raw);
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        return std::string(raw.substr(1, raw.size() - 2));
    }
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                ++i;
            }
            value.push_back(raw[i]);
        }
        return value;
    }
    return std::string(raw);
}

}  // namespace

std::string osReleaseCaption(std::string_view osRelease) {
    std::map<std::string, std::string, std::less<>> values;
    for (auto line : lines(osRelease)) {
        line = trim(line);
        const auto equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        values[std::string(trim(line.substr(0, equals)))] = osReleaseValue(line.substr(equals + 1));
    }
    for (const char* key : {"PRETTY_NAME", "NAME"}) {
        if (auto it = values.find(key); it != values.end() && !it->second.empty()) {
            return it->second;
        }
    }
    return "Linux";
}

std::string architectureOf(std::string_view machine) {
    machine = trim(machine);
    // Every 64-bit Linux machine name carries "64" except these two.
    const bool wide =
        machine.find("64") != std::string_view::npos || machine == "s390x" || machine == "alpha";
    return wide ? "64-bit" : "32-bit";
}

OperatingSystemInfo readOperatingSystem(const std::string& root) {
    OperatingSystemInfo info;
    // os-release(5): /etc/os-release takes precedence over /usr/lib/os-release.
    auto osRelease = readFile(below(root, "/etc/os-release"));
    if (!osRelease) {
        osRelease = readFile(below(root, "/usr/lib/os-release"));
    }
    info.caption = osReleaseCaption(osRelease.value_or(""));

    struct utsname names {};
    const bool haveUname = ::uname(&names) == 0;
    auto release = readFile(below(root, "/proc/sys/kernel/osrelease"));
    info.version = release ? std::string(trim(*release)) : haveUname ? names.release : "";
    auto arch = readFile(below(root, "/proc/sys/kernel/arch"));
    info.architecture = architectureOf(arch ? std::string(trim(*arch)) : haveUname ? names.machine : "");
    return info;
}

// ---- Processors ----

std::vector<CpuinfoPackage> parseCpuinfo(std::string_view text) {
    struct Processor {
        std::map<std::string, std::string, std::less<>> fields;
    };
    std::vector<Processor> processors;
    bool open = false;
    for (auto line : lines(text)) {
        const auto colon = line.find(':');
        if (trim(line).empty() || colon == std::string_view::npos) {
            open = false;
            continue;
        }
        const std::string key(trim(line.substr(0, colon)));
        // Some architectures print shared lines outside the per-processor blocks.
        if (key == "processor") {
            processors.emplace_back();
            open = true;
        }
        if (open) {
            processors.back().fields.emplace(key, std::string(trim(line.substr(colon + 1))));
        }
    }

    auto field = [](const Processor& p, std::string_view key) -> std::string {
        auto it = p.fields.find(key);
        return it == p.fields.end() ? std::string() : it->second;
    };

    std::vector<CpuinfoPackage> packages;
    std::vector<std::string> packageIds;
    std::vector<std::set<std::string>> coreIds;
    std::vector<std::int32_t> cpuCoresField;
    for (const auto& processor : processors) {
        const std::string id = field(processor, "physical id");
        auto it = std::find(packageIds.begin(), packageIds.end(), id);
        std::size_t index = static_cast<std::size_t>(it - packageIds.begin());
        if (it == packageIds.end()) {
            packageIds.push_back(id);
            coreIds.emplace_back();
            cpuCoresField.push_back(parseInteger<std::int32_t>(field(processor, "cpu cores")).value_or(0));
            CpuinfoPackage package;
            package.name = field(processor, "model name");
            std::string description = field(processor, "vendor_id");
            for (auto [label, key] :
                 {std::pair{"Family", "cpu family"}, {"Model", "model"}, {"Stepping", "stepping"}}) {
                if (auto value = field(processor, key); !value.empty()) {
                    description += (description.empty() ? "" : " ") + std::string(label) + " " + value;
                }
            }
            package.description = description;
            if (auto mhz = parseInteger<double>(field(processor, "cpu MHz")); mhz && *mhz > 0 && *mhz < 1e9) {
                package.cpuinfoMhz = static_cast<std::int32_t>(std::lround(*mhz));
            }
            packages.push_back(std::move(package));
        }
        if (auto number = parseInteger<int>(field(processor, "processor"))) {
            packages[index].processors.push_back(*number);
        } else {
            packages[index].processors.push_back(-1);
        }
        if (auto core = field(processor, "core id"); !core.empty()) {
            coreIds[index].insert(core);
        }
    }
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const auto logical = static_cast<std::int32_t>(packages[i].processors.size());
        packages[i].cores = !coreIds[i].empty()    ? static_cast<std::int32_t>(coreIds[i].size())
                            : cpuCoresField[i] > 0 ? cpuCoresField[i]
                                                   : logical;
    }
    return packages;
}

std::vector<ProcessorInfo> readProcessors(const std::string& root) {
    std::vector<ProcessorInfo> result;
    for (const auto& package : parseCpuinfo(readFile(below(root, "/proc/cpuinfo")).value_or(""))) {
        ProcessorInfo info;
        info.name = package.name;
        info.description = package.description;
        info.cores = package.cores;
        info.logicalProcessors = static_cast<std::int32_t>(package.processors.size());
        info.maxClockSpeed = ratedSpeedMhz(package.name).value_or(package.cpuinfoMhz);
        for (int processor : package.processors) {
            if (processor < 0) {
                continue;
            }
            const auto path =
                "/sys/devices/system/cpu/cpu" + std::to_string(processor) + "/cpufreq/cpuinfo_max_freq";
            auto khz = parseInteger<std::int64_t>(readFile(below(root, path)).value_or(""));
            if (khz && *khz > 0) {
                info.maxClockSpeed =
                    static_cast<std::int32_t>(std::min<std::int64_t>(*khz / 1000, INT32_MAX));
                break;
            }
        }
        result.push_back(std::move(info));
    }
    return result;
}

// ---- Domain ----

std::string domainOf(std::string_view hostnameFile, std::string_view resolvConf) {
    for (auto line : lines(hostnameFile)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (const auto dot = line.find('.'); dot != std::string_view::npos) {
            return std::string(trim(line.substr(dot + 1)));
        }
        break;
    }
    // resolv.conf(5): "domain" and "search" exclude each other; the last one wins.
    std::string domain;
    for (auto line : lines(resolvConf)) {
        const auto fields = words(line);
        if (fields.size() >= 2 && (fields[0] == "domain" || fields[0] == "search")) {
            domain = fields[1];
        }
    }
    return domain;
}

std::string readDomain(const std::string& root) {
    return domainOf(readFile(below(root, "/etc/hostname")).value_or(""),
                    readFile(below(root, "/etc/resolv.conf")).value_or(""));
}

// ---- Processes ----

std::optional<std::string> commandLineOf(std::string_view cmdline) {
    // Programs that rewrite their title pad it with NULs.
    while (!cmdline.empty() && cmdline.back() == '\0') {
        cmdline.remove_suffix(1);
    }
    if (cmdline.empty()) {
        return std::nullopt;
    }
    std::string line(cmdline);
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

std::optional<ProcessCommandLine> readCommandLine(const std::string& root, std::string_view pid) {
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto number = parseInteger<std::int32_t>(pid);
    if (!number || *number <= 0) {
        return std::nullopt;
    }
    const std::string directory = below(root, "/proc/" + std::to_string(*number));
    ProcessCommandLine process;
    process.pid = *number;
    if (auto content = readFile(directory + "/cmdline")) {
        process.commandLine = commandLineOf(*content);
        return process;
    }
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return process;  // running, but its command line cannot be read
    }
    return std::nullopt;
}

// ---- Services ----

std::vector<std::string> parseServiceUnits(std::string_view listUnits) {
    std::vector<std::string> units;
    for (auto line : lines(listUnits)) {
        for (auto word : words(line)) {
            // Older systemd marks failed units with a bullet even in plain mode.
            if (word == "\xE2\x97\x8F" || word == "*") {
                continue;
            }
            if (word.size() > 8 && word.substr(word.size() - 8) == ".service") {
                units.emplace_back(word);
            }
            break;
        }
    }
    return units;
}

std::vector<ServiceEntry> parseSystemctlShow(std::string_view show) {
    std::vector<ServiceEntry> services;
    std::map<std::string, std::string, std::less<>> block;
    auto finish = [&] {
        if (block.empty()) {
            return;
        }
        ServiceEntry entry;
        entry.id = block["Id"];
        entry.displayName = block["Description"].empty() ? entry.id : block["Description"];
        entry.mainPid = parseInteger<std::int32_t>(block["MainPID"]).value_or(0);
        if (entry.mainPid > 0) {
            services.push_back(std::move(entry));
        }
        block.clear();
    };
    for (auto line : lines(show)) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            finish();
            continue;
        }
        if (const auto equals = line.find('='); equals != std::string_view::npos) {
            block[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        }
    }
    finish();
    return services;
}

// ---- Disks ----

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> result;
    while (!path.empty()) {
        const auto slash = path.find('/');
        if (slash != 0) {
            result.push_back(path.substr(0, slash));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return result;
}

// "<domain>:<bus>:<slot>.<function>" in lower-case hex; VMD domains have more
// than four digits.
bool isPciFunction(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos || colon < 4 ||
        !std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon), isHex)) {
        return false;
    }
    const auto rest = name.substr(colon + 1);
    return rest.size() == 7 && isHex(rest[0]) && isHex(rest[1]) && rest[2] == ':' && isHex(rest[3]) &&
           isHex(rest[4]) && rest[5] == '.' && rest[6] >= '0' && rest[6] <= '7';
}

// The last component of a symlink's target, without following it: drivers are
// named by their directory under /sys/bus, which need not be readable.
std::optional<std::string> linkName(const std::string& path) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path, error);
    if (error || target.filename().empty()) {
        return std::nullopt;
    }
    return target.filename().string();
}

// The model of a disk without model text, from the bus of its device (the
// name of the subsystem link): a disk right on the virtio or xen bus is the
// paravirtual block device. The virtio vendor file cannot tell: it holds the
// transport's subsystem vendor, 0x1af4 under QEMU but others on some clouds.
std::optional<std::string> busDiskModel(std::string_view bus) {
    if (bus == "virtio") {
        return "Virtio Block Device";
    }
    if (bus == "xen") {
        return "Xen Virtual Block Device";
    }
    return std::nullopt;
}

// The target of a link relative to `base`, or "" when it leads elsewhere.
std::string resolvedBelow(const std::string& base, const std::string& link) {
    std::error_code error;
    const auto target = std::filesystem::canonical(link, error);
    if (error) {
        return {};
    }
    const auto canonicalBase = std::filesystem::canonical(base, error);
    if (error) {
        return {};
    }
    const auto relative = target.lexically_relative(canonicalBase);
    if (relative.empty() || *relative.begin() == ".." || relative == ".") {
        return {};
    }
    return relative.generic_string();
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            auto runEnd = [](std::string_view text, std::size_t at) {
                while (at < text.size() && isDigit(text[at])) {
                    ++at;
                }
                return at;
            };
            const auto aEnd = runEnd(a, i);
            const auto bEnd = runEnd(b, j);
            auto aRun = a.substr(i, aEnd - i);
            auto bRun = b.substr(j, bEnd - j);
            const auto aDigits = aRun.substr(std::min(aRun.find_first_not_of('0'), aRun.size()));
            const auto bDigits = bRun.substr(std::min(bRun.find_first_not_of('0'), bRun.size()));
            if (aDigits.size() != bDigits.size()) {
                return aDigits.size() < bDigits.size();
            }
            if (aDigits != bDigits) {
                return aDigits < bDigits;
            }
            if (aRun.size() != bRun.size()) {
                return aRun.size() < bRun.size();
            }
            i = aEnd;
            j = bEnd;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::optional<std::string> diskModel(const std::optional<std::string>& vendor,
                                     const std::optional<std::string>& model) {
    const std::string_view modelText = model ? trim(*model) : std::string_view();
    if (modelText.empty()) {
        return std::nullopt;
    }
    const std::string_view vendorText = vendor ? trim(*vendor) : std::string_view();
    if (vendorText.empty() || vendorText == "ATA") {
        return std::string(modelText);
    }
    return std::string(vendorText) + " " + std::string(modelText);
}

std::optional<std::string> pciFunctionOf(std::string_view devicePath) {
    const auto parts = components(devicePath);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (isPciFunction(*it)) {
            std::string prefix;
            for (auto part = parts.begin(); part != it.base(); ++part) {
                prefix += (prefix.empty() ? "" : "/") + std::string(*part);
            }
            return prefix;
        }
    }
    return std::nullopt;
}

bool isAtaAttached(std::string_view devicePath) {
    const auto parts = components(devicePath);
    return std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
        return part.size() > 3 && part.substr(0, 3) == "ata" &&
               std::all_of(part.begin() + 3, part.end(), isDigit);
    });
}

std::vector<DiskDrive> readDiskDrives(const std::string& root) {
    const std::string block = below(root, "/sys/block");
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(block, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end(), naturalLess);

    std::vector<DiskDrive> disks;
    for (const auto& name : names) {
        const std::string device = block + "/" + name + "/device";
        // Virtual block devices (loop, ram, zram, dm, md) have no device behind them.
        if (!std::filesystem::exists(device, error)) {
            continue;
        }
        DiskDrive disk;
        disk.name = name;
        disk.devicePath = resolvedBelow(below(root, "/sys/devices"), device);
        disk.model = diskModel(readFile(device + "/vendor"), readFile(device + "/model"));
        if (!disk.model) {
            if (const auto bus = linkName(device + "/subsystem")) {
                disk.model = busDiskModel(*bus);
            }
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::optional<DiskController> readDiskController(const std::string& root, std::string_view devicePath) {
    // Only known disks are looked up, so an id cannot lead anywhere else in the tree.
    const auto disks = readDiskDrives(root);
    if (devicePath.empty() || std::none_of(disks.begin(), disks.end(), [&](const DiskDrive& disk) {
            return disk.devicePath == devicePath;
        })) {
        return std::nullopt;
    }
    const std::string devices = below(root, "/sys/devices/");
    DiskController controller;
    if (const auto function = pciFunctionOf(devicePath)) {
        controller.controllerDriver = linkName(devices + *function + "/driver");
    }
    controller.ataAttached = isAtaAttached(devicePath);
    controller.deviceDriver = linkName(devices + std::string(devicePath) + "/driver");
    return controller;
}

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// False when the child did not exit with status 0. A parent that ignores
// SIGCHLD has its children reaped for it; their status is unknown then.
bool reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno == ECHILD;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> runCommand(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) {
    if (argv.empty()) {
        return std::nullopt;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors other parts of the agent opened without close-on-exec stay ours.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> arguments;
    for (const auto& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (spawned != 0) {
        return std::nullopt;
    }

    constexpr std::size_t kMaximumOutput = 16 * 1024 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string output;
    bool complete = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waiting{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[8192];
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            complete = count == 0;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(count));
        if (output.size() > kMaximumOutput) {
            break;
        }
    }
    if (!complete) {
        ::kill(pid, SIGKILL);
        reap(pid);
        return std::nullopt;
    }
    if (!reap(pid)) {
        return std::nullopt;
    }
    return output;
}

std::vector<ServiceEntry> runningServices(const CommandRunner& run) {
    auto listed = run({"systemctl", "--no-pager", "list-units", "--type=service", "--state=running",
                       "--no-legend", "--plain"});
    if (!listed) {
        return {};
    }
    const auto units = parseServiceUnits(*listed);
    if (units.empty()) {
        return {};
    }
    std::vector<std::string> show{"systemctl", "--no-pager", "show", "-p",          "Id",
                                  "-p",        "MainPID",    "-p",   "Description", "--"};
    show.insert(show.end(), units.begin(), units.end());
    auto shown = run(show);
    return shown ? parseSystemctlShow(*shown) : std::vector<ServiceEntry>{};
}

}  // namespace Platform::LinuxManagement
