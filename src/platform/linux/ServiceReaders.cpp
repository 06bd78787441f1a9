/*
 * Lists the processes that belong to systemd services and gives each one its service's readable
 * name. readRunningServices() picks the cgroup hierarchy, and CgroupWalk descends it, handing the
 * nearest enclosing service down from directory to directory and recording one entry per process.
 * Each distinct unit is then looked up in the unit directories, where its Description, with
 * specifiers expanded, becomes the display name; the unit name stands in when there is none. Host
 * paths are taken below `root`. What cannot be opened or read is skipped without an error, so a
 * result may be partial or empty.
 */
#include "platform/linux/ServiceReaders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "platform/linux/HostFiles.hpp"

namespace Platform::LinuxManagement {

namespace {

constexpr std::string_view kServiceSuffix = ".service";
constexpr std::size_t kMaximumProcsFile = 4 * 1024 * 1024;
constexpr std::size_t kMaximumUnitFile = 64 * 1024;

bool isServiceName(std::string_view name) {
    // Strictly longer than the suffix, so a bare ".service" is not a service name.
    return name.size() > kServiceSuffix.size() &&
           name.substr(name.size() - kServiceSuffix.size()) == kServiceSuffix;
}

// The per-user service manager runs as a system service; the units below it
// are the user's, found in the user unit directories.
bool isUserManager(std::string_view name) {
    return isServiceName(name) && name.substr(0, 5) == "user@";
}

// systemd prefixes a cgroup name with "_" when it could clash with the
// kernel's own file names ("cpu.service" becomes "_cpu.service").
std::string_view unitOfCgroup(std::string_view name) {
    if (!name.empty() && name.front() == '_') {
        name.remove_prefix(1);
    }
    return name;
}

// The part between "@" and the suffix; empty for a unit that is no instance.
std::string_view instanceOf(std::string_view unit) {
    const auto at = unit.find('@');
    if (at == std::string_view::npos || !isServiceName(unit)) {
        return {};
    }
    return unit.substr(at + 1, unit.size() - kServiceSuffix.size() - at - 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes systemd's escaping: "dev-sda1" becomes "dev/sda1", and "a\x2db" becomes "a-b" (2 * 16 +
// 13 = 45). An incomplete or invalid escape is kept as it stands.
std::string unescapedInstance(std::string_view instance) {
    std::string text;
    for (std::size_t i = 0; i < instance.size(); ++i) {
        if (instance[i] == '-') {
            text.push_back('/');
        } else if (instance[i] == '\\' && i + 3 < instance.size() && instance[i + 1] == 'x' &&
                   hexValue(instance[i + 2]) >= 0 && hexValue(instance[i + 3]) >= 0) {
            text.push_back(static_cast<char>(hexValue(instance[i + 2]) * 16 + hexValue(instance[i + 3])));
            i += 3;
        } else {
            text.push_back(instance[i]);
        }
    }
    return text;
}

// systemd joins a line ending in an unescaped backslash with the next one.
bool endsInContinuation(std::string_view line) {
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') {
        ++backslashes;
    }
    // Backslashes escape each other in pairs, so only an odd number leaves one free to continue
    // the line.
    return backslashes % 2 == 1;
}

bool isComment(std::string_view line) {
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

}  // namespace

// Returns the last Description of the [Unit] section; an empty assignment clears an earlier one.
// The loop below joins continued lines into `pending`, and `apply` interprets each joined line
// with the section that earlier headers have set.
std::optional<std::string> unitDescription(std::string_view unitFile) {
    std::optional<std::string> description;
    std::string section;
    const auto apply = [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || isComment(line)) {
            return;
        }
        if (line.front() == '[') {
            // A malformed header makes systemd refuse the file; nothing after it counts.
            section = line.back() == ']' ? std::string(line.substr(1, line.size() - 2)) : std::string("[");
            return;
        }
        const auto equals = line.find('=');
        if (section != "Unit" || equals == std::string_view::npos ||
            trim(line.substr(0, equals)) != "Description") {
            return;
        }
        const auto value = trim(line.substr(equals + 1));
        description = value.empty() ? std::nullopt : std::optional<std::string>(value);
    };

    std::string pending;
    bool continuing = false;
    for (auto line : lines(unitFile)) {
        // Comment lines inside a continued line are dropped, as systemd does.
        if (continuing && isComment(trim(line))) {
            continue;
        }
        if (!continuing) {
            pending.clear();
        }
        pending.append(line);
        // The carriage return goes first; otherwise it would hide a continuation backslash in a
        // file with CRLF line ends.
        if (!pending.empty() && pending.back() == '\r') {
            pending.pop_back();
        }
        continuing = endsInContinuation(pending);
        if (continuing) {
            // The backslash becomes a space, so "Description=Web\" followed by "server" reads
            // "Description=Web server". The space also keeps backslashes before the join out of
            // the next count.
            pending.back() = ' ';
            continue;
        }
        apply(pending);
    }
    // The text ended in the middle of a continuation; what was joined so far still counts.
    if (continuing) {
        apply(pending);
    }
    return description;
}

std::string expandSpecifiers(std::string_view text, std::string_view unit) {
    const auto instance = instanceOf(unit);
    std::string expanded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone '%' at the end has no letter to look at and is copied.
        if (text[i] != '%' || i + 1 == text.size()) {
            expanded.push_back(text[i]);
            continue;
        }
        switch (text[i + 1]) {
            case 'i':
                expanded.append(instance);
                break;
            case 'I':
                expanded.append(unescapedInstance(instance));
                break;
            case '%':
                expanded.push_back('%');
                break;
            default:
                expanded.append(text.substr(i, 2));
        }
        ++i;
    }
    return expanded;
}

std::vector<std::int32_t> parseCgroupProcs(std::string_view text) {
    std::vector<std::int32_t> pids;
    for (auto line : lines(text)) {
        const auto trimmed = trim(line);
        // The digit check rejects signs and stray text before the conversion.
        if (trimmed.empty() ||
            !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // The kernel prints 0 for a process outside the reader's pid namespace; it names no
        // process here.
        if (auto pid = parseInteger<std::int32_t>(trimmed); pid && *pid > 0) {
            pids.push_back(*pid);
        }
    }
    return pids;
}

namespace {

// What a directory of the walk inherits from those above it. Each child gets its own copy, so one
// branch cannot affect its siblings.
struct Membership {
    std::string unit;       // the nearest enclosing service; empty when none
    bool userUnit = false;  // the service lies below a user manager
    bool belowUserManager = false;
};

struct Found {
    std::string unit;
    bool userUnit;
    std::int32_t pid;
};

// Depth-first walk over a cgroup tree that gathers its results in `found`. The directory count
// runs across the whole recursion, so one object serves one walk.
class CgroupWalk {
public:
    std::vector<Found> found;

    // The caller keeps ownership of `directory` and closes it. At the depth limit a directory's
    // own processes are still collected, but nothing below it is visited.
    void visit(int directory, unsigned depth, const Membership& membership) {
        ++directories_;
        if (!membership.unit.empty()) {
            collect(directory, membership);
        }
        if (depth == kMaximumCgroupDepth) {
            return;
        }
        // The names are read in full and the listing closed before descending, so the walk holds
        // just one descriptor per level.
        for (const auto& name : subdirectories(directory)) {
            // The count is shared, so once the limit is reached each level returns here and the
            // whole walk unwinds.
            if (directories_ >= kMaximumCgroupDirectories) {
                return;
            }
            // O_NOFOLLOW: a symlink in the tree is not a cgroup and may lead anywhere.
            const int child =
                ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A cgroup can vanish between the listing and the open; its siblings are still
            // visited.
            if (child < 0) {
                continue;
            }
            Membership inner = membership;
            const auto unit = unitOfCgroup(name);
            // Other directories, such as "foo.service/worker", keep the inherited unit, so their
            // processes count for foo.service.
            if (isServiceName(unit)) {
                inner.unit = std::string(unit);
                inner.userUnit = membership.belowUserManager;
            }
            inner.belowUserManager = membership.belowUserManager || isUserManager(unit);
            visit(child, depth + 1, inner);
            ::close(child);
        }
    }

private:
    void collect(int directory, const Membership& membership) {
        BoundedText procs;
        if (readBoundedAt(directory, "cgroup.procs", kMaximumProcsFile, procs, true) != 0) {
            return;
        }
        std::string_view text = procs.text;
        if (!procs.complete) {
            // With "1234\n56" only 1234 is kept, since 56 may be the start of a longer pid.
            // Without a newline, rfind() gives npos, npos + 1 wraps to 0, and nothing is kept.
            text = text.substr(0, text.rfind('\n') + 1);  // the last line may be cut
        }
        auto pids = parseCgroupProcs(text);
        // cgroup v1 may list a process twice.
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        for (auto pid : pids) {
            found.push_back({membership.unit, membership.userUnit, pid});
        }
    }

    static std::vector<std::string> subdirectories(int directory) {
        std::vector<std::string> names;
        // Opens the directory anew because closedir() closes the descriptor its stream was given,
        // and `directory` must stay open for the openat() calls of the walk.
        const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) {
            return names;
        }
        DIR* entries = ::fdopendir(listing);
        if (entries == nullptr) {
            ::close(listing);
            return names;
        }
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool isDirectory = entry->d_type == DT_DIR;
            // Some file systems do not fill in the entry type. The check does not follow links, so
            // a symlink to a directory is left out here as well.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status {};
                isDirectory = ::fstatat(::dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISDIR(status.st_mode);
            }
            if (isDirectory) {
                names.emplace_back(name);
            }
        }
        ::closedir(entries);
        // readdir() promises no order; sorting makes the order of the results, and which
        // directories fit under the limit, repeatable for the same tree.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::size_t directories_ = 0;
};

// The hierarchy systemd manages: the unified one on a pure cgroup v2 host,
// else its named v1 hierarchy (legacy and hybrid), else the v2 one of hybrid.
std::optional<std::string> serviceHierarchy(const std::string& root) {
    const std::string base = below(root, "/sys/fs/cgroup");
    struct stat status {};
    if (::stat((base + "/cgroup.controllers").c_str(), &status) == 0) {
        return base;
    }
    for (const char* name : {"/systemd", "/unified"}) {
        if (::stat((base + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return base + name;
        }
    }
    return std::nullopt;
}

// The order is the precedence: unitFileText() takes the first match, so a unit in /etc hides one
// of the same name in /usr/lib.
const std::vector<const char*>& systemUnitDirectories() {
    static const std::vector<const char*> directories{
        "/etc/systemd/system",    "/run/systemd/transient",        "/run/systemd/system",
        "/run/systemd/generator", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
        "/lib/systemd/system",
    };
    return directories;
}

const std::vector<const char*>& userUnitDirectories() {
    static const std::vector<const char*> directories{
        "/etc/systemd/user",
        "/usr/local/lib/systemd/user",
        "/usr/lib/systemd/user",
        "/lib/systemd/user",
    };
    return directories;
}

// The text of the first unit file found for `unit`, the instance's own before
// its template's; nullopt when none can be read. A unit masked by a link to
// /dev/null, or any other file that is not regular, ends the search unread.
std::optional<std::string> unitFileText(const std::string& root, const std::string& unit, bool userUnit) {
    std::vector<std::string> names{unit};
    if (const auto instance = instanceOf(unit); !instance.empty()) {
        names.push_back(unit.substr(0, unit.find('@') + 1) + std::string(kServiceSuffix));
    }
    for (const auto& name : names) {
        for (const char* directory : userUnit ? userUnitDirectories() : systemUnitDirectories()) {
            BoundedText file;
            const int error = readBounded(below(root, directory) + "/" + name, kMaximumUnitFile, file, true);
            if (error == ENOENT || error == ENOTDIR) {
                continue;
            }
            if (error != 0) {
                return std::nullopt;
            }
            if (!file.complete) {
                // Drops the line that may be cut, so that half a Description is never shown.
                file.text.erase(file.text.rfind('\n') + 1);
            }
            return std::move(file.text);
        }
    }
    return std::nullopt;
}

std::string displayNameOf(const std::string& root, const std::string& unit, bool userUnit) {
    if (const auto text = unitFileText(root, unit, userUnit)) {
        if (const auto description = unitDescription(*text)) {
            auto name = expandSpecifiers(*description, unit);
            // Expansion can leave nothing: "%i" is empty for a unit that is no instance, and the
            // unit name is used instead.
            if (!trim(name).empty()) {
                return name;
            }
        }
    }
    return unit;
}

}  // namespace

// Returns one entry per process rather than per service: a service with three processes appears
// three times under the same display name.
std::vector<RunningService> readRunningServices(const std::string& root) {
    const auto hierarchy = serviceHierarchy(root);
    if (!hierarchy) {
        return {};
    }
    const int top = ::open(hierarchy->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        return {};
    }
    CgroupWalk walk;
    // Starts with no unit, so processes outside a service are not collected.
    walk.visit(top, 0, {});
    ::close(top);

    // Keeps the unit files from being read again for each process. The flag is part of the key
    // because a system unit and a user unit may share a name but not a file.
    std::map<std::pair<std::string, bool>, std::string> displayNames;
    std::vector<RunningService> services;
    services.reserve(walk.found.size());
    for (auto& entry : walk.found) {
        auto known = displayNames.find({entry.unit, entry.userUnit});
        if (known == displayNames.end()) {
            known = displayNames
                        .emplace(std::pair{entry.unit, entry.userUnit},
                                 displayNameOf(root, entry.unit, entry.userUnit))
                        .first;
        }
        // The unit name can be moved out because the map key holds its own copy; the display name
        // is copied, as further processes may need it.
        services.push_back({std::move(entry.unit), known->second, entry.pid});
    }
    return services;
}

}  // namespace Platform::LinuxManagement
