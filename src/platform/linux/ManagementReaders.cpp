/*
 * Turns Linux host files into the values that management queries return, and parses the two WQL
 * forms such queries come in. The functions that take text do the parsing and never touch the
 * host; the read functions fetch files below a root and pass the contents on. A file that cannot
 * be read usually becomes empty text, so the parser's fallback value is used and no error is
 * raised. Both WQL parsers pull tokens one by one from a tokenizer and give up at the first that
 * does not fit. Query text is wide while host text is UTF-8, with converters between the two.
 */
#include "platform/linux/ManagementReaders.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/linux/HostFiles.hpp"

namespace Platform::LinuxManagement {

namespace {

// Stands in for whatever cannot be converted, in both directions, so conversion never fails.
constexpr char32_t kReplacement = 0xFFFD;

// Folds only A to Z and ignores the locale; any other letter must match exactly.
wchar_t asciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return asciiLower(x) == asciiLower(y);
           });
}

// Gives one wide character per code point, which relies on the 32-bit wchar_t of Linux. The lead
// byte sets the length and the first bits, and each continuation byte adds six: C3 A9 starts with
// 3 and becomes 3 * 64 + 0x29 = 0xE9.
std::wstring wideFromUtf8(std::string_view text) {
    std::wstring result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        char32_t point = 0;
        // The smallest code point that needs this many bytes. Longer spellings of smaller ones are
        // malformed: C0 80 decodes to 0, below 0x80, and is replaced.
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
            // A stray continuation byte or an impossible lead byte: replace this one byte and try
            // again at the next.
            result.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        int taken = 1;
        // Stops at the first byte that is no continuation, leaving it for the next round: C3 41
        // gives a replacement character and then "A", so a broken character does not swallow its
        // neighbour.
        while (taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        // Besides cut-off and overlong sequences, this rejects surrogate halves and values beyond
        // the Unicode range.
        if (taken < length || point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            point = kReplacement;
        }
        result.push_back(static_cast<wchar_t>(point));
        // At least one byte was taken, so the loop always moves on.
        i += static_cast<std::size_t>(taken);
    }
    return result;
}

std::string utf8FromWide(std::wstring_view text) {
    std::string result;
    result.reserve(text.size());
    for (wchar_t c : text) {
        auto point = static_cast<char32_t>(c);
        // Neither surrogates nor values above 0x10FFFF have a valid UTF-8 form.
        if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            point = kReplacement;
        }
        if (point < 0x80) {
            result.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            // The reverse of the decoding above: 0xE9 gives C0 | 3 = C3 and 80 | 29 = A9, in
            // hexadecimal.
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

// For Text the content comes without its quotes. End and Bad carry no text.
struct Token {
    enum Kind { Word, Star, Comma, Equals, Dot, LeftBrace, RightBrace, Text, End, Bad } kind;
    std::wstring text;
};

// Splits a query into tokens. It keeps only a view, so the query text must outlive it. End and Bad
// do not advance, so once reached they are returned on every further call.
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
            // The literal runs to the very next quote, with no escape for a quote inside it.
            // Backslashes are passed on as written.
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
            // Digits may follow but not start a word, so Win32_Process is one token while an
            // unquoted 42 is Bad.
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

// Keeps the three keywords from passing as names: in "SELECT FROM x" the FROM is not taken for a
// property, and the query is refused.
bool isName(const Token& token) {
    return token.kind == Token::Word && !isKeyword(token, L"select") && !isKeyword(token, L"from") &&
           !isKeyword(token, L"where");
}

}  // namespace

// Accepts SELECT with "*" or a list of names, FROM a class, and optionally WHERE with one property
// equal to a quoted text. Whether the names exist is left to the caller. "*" is reported as an
// empty property list.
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
            // A name must follow each comma, so a list ending in a comma fails at the top of the
            // loop.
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
        // Only quoted text is accepted as a value, even for properties that hold numbers.
        if (token.kind != Token::Text) {
            return std::nullopt;
        }
        condition.value = token.text;
        query.where = std::move(condition);
        token = tokens.next();
    }
    // Whatever follows the condition, such as AND or a second condition, makes the whole query
    // fail rather than being ignored.
    if (token.kind != Token::End) {
        return std::nullopt;
    }
    return query;
}

// Accepts exactly ASSOCIATORS OF {Class.Property='value'} WHERE ResultClass = Name. The source
// value is returned as written, with its backslashes still doubled.
std::optional<WqlAssociators> parseWqlAssociators(std::wstring_view text) {
    Tokenizer tokens(text);
    WqlAssociators query;
    // Each call to next consumes a token, so the order of these tests is the grammar; || evaluates
    // them left to right and stops at the first mismatch.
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

// Turns each pair into one and leaves a single backslash alone: four in a row become two, three
// become two.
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
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        return std::string(raw.substr(1, raw.size() - 2));
    }
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Drops the backslash and keeps the character after it, whatever it is. A backslash at
            // the very end has nothing to escape and stays.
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
        // A key that appears twice keeps its last value, as it would in a shell.
        values[std::string(trim(line.substr(0, equals)))] = osReleaseValue(line.substr(equals + 1));
    }
    // An empty PRETTY_NAME counts as missing, so NAME is tried next and "Linux" is the last
    // resort.
    for (const char* key : {"PRETTY_NAME", "NAME"}) {
        if (auto it = values.find(key); it != values.end() && !it->second.empty()) {
            return it->second;
        }
    }
    return "Linux";
}

// "x86_64" and "aarch64" give "64-bit", "i686" gives "32-bit". An empty name also ends up as
// "32-bit".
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
    // uname describes the running kernel whatever the root is, so it serves only where the file
    // below the root cannot be read.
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
    // Works in two passes: this one collects the fields of each logical processor, the next groups
    // the processors into packages.
    std::vector<Processor> processors;
    bool open = false;
    for (auto line : lines(text)) {
        const auto colon = line.find(':');
        // A blank line or one without a colon ends the block, so lines that follow are ignored
        // until the next "processor" line.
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
            // emplace keeps the first value when a key is repeated within a block.
            processors.back().fields.emplace(key, std::string(trim(line.substr(colon + 1))));
        }
    }

    auto field = [](const Processor& p, std::string_view key) -> std::string {
        auto it = p.fields.find(key);
        return it == p.fields.end() ? std::string() : it->second;
    };

    std::vector<CpuinfoPackage> packages;
    // These three lists run parallel to packages: the same index means the same package, so they
    // must grow together.
    std::vector<std::string> packageIds;
    std::vector<std::set<std::string>> coreIds;
    std::vector<std::int32_t> cpuCoresField;
    for (const auto& processor : processors) {
        // Where the field is missing the id is empty, so all such processors fall into one
        // package.
        const std::string id = field(processor, "physical id");
        auto it = std::find(packageIds.begin(), packageIds.end(), id);
        std::size_t index = static_cast<std::size_t>(it - packageIds.begin());
        // Name, description and clock come from the first processor seen of a package; later ones
        // only add to its processor and core lists.
        if (it == packageIds.end()) {
            packageIds.push_back(id);
            coreIds.emplace_back();
            cpuCoresField.push_back(parseInteger<std::int32_t>(field(processor, "cpu cores")).value_or(0));
            CpuinfoPackage package;
            package.name = field(processor, "model name");
            std::string description = field(processor, "vendor_id");
            for (auto [label, key] :
                 {std::pair{"Family", "cpu family"}, {"Model", "model"}, {"Stepping", "stepping"}}) {
                // Missing parts are skipped without leaving a gap: with no vendor the text starts
                // at once, as in "Family 6 Model 8 Stepping 3".
                if (auto value = field(processor, key); !value.empty()) {
                    description += (description.empty() ? "" : " ") + std::string(label) + " " + value;
                }
            }
            package.description = description;
            // The upper bound keeps the rounded value within 32 bits; 2399.998 becomes 2400.
            if (auto mhz = parseInteger<double>(field(processor, "cpu MHz")); mhz && *mhz > 0 && *mhz < 1e9) {
                package.cpuinfoMhz = static_cast<std::int32_t>(std::lround(*mhz));
            }
            packages.push_back(std::move(package));
        }
        if (auto number = parseInteger<int>(field(processor, "processor"))) {
            packages[index].processors.push_back(*number);
        } else {
            // An unreadable number still counts as a logical processor; the -1 tells
            // readProcessors that there is no cpu folder to look in.
            packages[index].processors.push_back(-1);
        }
        if (auto core = field(processor, "core id"); !core.empty()) {
            // Threads of one core share its id, so the set counts cores: eight processors with ids
            // 0 to 3, each twice, give 4.
            coreIds[index].insert(core);
        }
    }
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const auto logical = static_cast<std::int32_t>(packages[i].processors.size());
        // Distinct core ids count first, then the "cpu cores" field, and last the number of
        // logical processors, which amounts to one thread per core.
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
        // Starts from the speed found through the model name, or else the clock from cpuinfo; the
        // loop below replaces it if cpufreq reports a maximum.
        info.maxClockSpeed = ratedSpeedMhz(package.name).value_or(package.cpuinfoMhz);
        for (int processor : package.processors) {
            if (processor < 0) {
                continue;
            }
            const auto path =
                "/sys/devices/system/cpu/cpu" + std::to_string(processor) + "/cpufreq/cpuinfo_max_freq";
            auto khz = parseInteger<std::int64_t>(readFile(below(root, path)).value_or(""));
            if (khz && *khz > 0) {
                // cpufreq reports kHz, so 3600000 becomes 3600 MHz. The clamp keeps the narrowing
                // to 32 bits in range.
                info.maxClockSpeed =
                    static_cast<std::int32_t>(std::min<std::int64_t>(*khz / 1000, INT32_MAX));
                // The first processor with a usable value speaks for the whole package.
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
        // Everything behind the first dot is the domain: "host.a.b" gives "a.b".
        if (const auto dot = line.find('.'); dot != std::string_view::npos) {
            return std::string(trim(line.substr(dot + 1)));
        }
        // Only the first line that is neither empty nor a comment counts as the host name. If it
        // has no dot, resolv.conf decides.
        break;
    }
    // resolv.conf(5): "domain" and "search" exclude each other; the last one wins.
    std::string domain;
    for (auto line : lines(resolvConf)) {
        const auto fields = words(line);
        if (fields.size() >= 2 && (fields[0] == "domain" || fields[0] == "search")) {
            // Of a search list only the first domain is used.
            domain = fields[1];
        }
    }
    return domain;
}

// A file that cannot be read counts as empty, so with neither file the domain is empty.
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
    // Nothing but padding, or no text at all as for kernel threads, means there is no command
    // line.
    if (cmdline.empty()) {
        return std::nullopt;
    }
    if (cmdline.size() > kMaximumCommandLine) {
        std::size_t cut = kMaximumCommandLine;
        // Back up over the continuation bytes of a character the cut would split.
        for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(cmdline[cut]) & 0xC0) == 0x80;
             ++step) {
            // If a three-byte character starts one byte before the cap, the byte at the cut is a
            // continuation; one step back reaches its lead byte, and the whole character is left
            // out. Three steps suffice for the longest UTF-8 character.
            --cut;
        }
        if ((static_cast<unsigned char>(cmdline[cut]) & 0xC0) == 0x80) {
            cut = kMaximumCommandLine;  // not UTF-8 here anyway
        }
        cmdline = cmdline.substr(0, cut);
    }
    std::string line(cmdline);
    // The kernel separates arguments with NULs. After this, a space inside an argument looks the
    // same as one between two.
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// Returns nullopt if the id is invalid or no such process exists, and a result without a command
// line if the process is there but has none to show.
std::optional<ProcessCommandLine> readCommandLine(const std::string& root, std::string_view pid) {
    // The id comes from query text and goes into a path, so only digits pass. Ten are enough for
    // the largest 32-bit value.
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Still needed after the digit check: 9999999999 has ten digits but does not fit.
    auto number = parseInteger<std::int32_t>(pid);
    if (!number || *number <= 0) {
        return std::nullopt;
    }
    // The path uses the parsed number, so leading zeros are gone: "007" reads /proc/7.
    const std::string directory = below(root, "/proc/" + std::to_string(*number));
    ProcessCommandLine process;
    process.pid = *number;
    // One byte past the cap tells whether the cut splits a character; the
    // rest of a long argument list is never read.
    BoundedText content;
    if (readBounded(directory + "/cmdline", kMaximumCommandLine + 1, content) == 0) {
        process.commandLine = commandLineOf(content.text);
        return process;
    }
    struct stat status {};
    // The read failed, and the folder tells the two reasons apart: it vanishes with the process.
    if (::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return process;  // running, but its command line cannot be read
    }
    return std::nullopt;
}

}  // namespace Platform::LinuxManagement
