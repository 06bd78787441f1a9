/*
 * Turns the text of kernel files into plain structs and supplies the file, directory and clock
 * access around that. Parsing consumes a string_view from the front: a line is cut off the text,
 * words are cut off the line, and a word counts as a number only when all of it converts. Lines or
 * files that fail this are dropped or reported as nullopt. Reading is separate: the readInto
 * overloads fill a caller's buffer, whose text can then go to a parser. Nothing is kept between
 * calls except what a caller's buffer or open directory holds.
 */
#include "platform/linux/PerfReaders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/linux/ManagementReaders.hpp"

namespace Platform::LinuxPerf {

namespace {

// '\n' is deliberately not a space here. A parser that takes words from a whole file instead of
// from nextLine must strip the final newline itself, or it sticks to the last word.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Splits off the next line; false at the end of the text.
bool nextLine(std::string_view& text, std::string_view& line) {
    // An empty line in the middle of the text still returns true with an empty `line`; only
    // exhausted text ends the loop.
    if (text.empty()) {
        return false;
    }
    const auto end = text.find('\n');
    line = text.substr(0, end);
    // A last line without '\n' needs its own case: npos + 1 wraps to 0, so nothing would be
    // removed and the caller would loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return true;
}

// The next space-separated word of `text`, consumed; empty at the end.
std::string_view nextWord(std::string_view& text) {
    // The result is a view into the caller's text, so it lives only as long as that text. The
    // separator after the word stays in `text` and is skipped by the next call.
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    std::size_t end = at;
    while (end < text.size() && !isSpace(text[end])) {
        ++end;
    }
    const auto word = text.substr(at, end - at);
    text.remove_prefix(end);
    return word;
}

template <typename Integer>
std::optional<Integer> toInteger(std::string_view word) {
    Integer value{};
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops at the first foreign character and reports success, so the end must be
    // compared too: "12kB" is rejected, not read as 12. Out-of-range numbers are rejected, as is
    // "-1" for an unsigned type.
    if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return value;
}

template <typename Integer>
std::optional<Integer> nextInteger(std::string_view& text) {
    // The word is consumed even when it is no number, so a following call continues behind it.
    return toInteger<Integer>(nextWord(text));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// "Key:   123 kB" lines; the number in the unit written.
std::optional<std::uint64_t> keyValue(std::string_view line, std::string_view key) {
    // The colon must follow the key directly, so "Cached" matches "Cached:  12 kB" and gives 12,
    // but a longer key that merely begins with "Cached" does not match.
    if (!startsWith(line, key) || line.size() <= key.size() || line[key.size()] != ':') {
        return std::nullopt;
    }
    line.remove_prefix(key.size() + 1);
    return nextInteger<std::uint64_t>(line);
}

}  // namespace

ProcStat parseProcStat(std::string_view text) {
    ProcStat stat;
    std::string_view line;
    while (nextLine(text, line)) {
        const auto key = nextWord(line);
        // The size test leaves out the total line, whose key is just "cpu"; it falls through the
        // other branches and is ignored.
        if (key.size() > 3 && startsWith(key, "cpu")) {
            const auto number = toInteger<int>(key.substr(3));
            if (!number || *number < 0) {
                continue;
            }
            // Starts at zero so that columns an older kernel does not write read as 0: a line with
            // seven numbers gives steal = 0. Columns after the eighth are not read; they hold
            // guest time, which Linux already counts in user and nice.
            std::uint64_t fields[8]{};
            int count = 0;
            bool bad = false;
            while (count < 8) {
                const auto word = nextWord(line);
                if (word.empty()) {
                    break;
                }
                const auto value = toInteger<std::uint64_t>(word);
                if (!value) {
                    // One garbled word drops the whole CPU line, because a half-filled entry would
                    // look like counters that fell back to zero.
                    bad = true;
                    break;
                }
                fields[count++] = *value;
            }
            // Kernels before 2.6 write four fields; fewer is a cut line.
            if (bad || count < 4) {
                continue;
            }
            CpuTicks cpu;
            cpu.cpu = *number;
            cpu.user = fields[0];
            cpu.nice = fields[1];
            cpu.system = fields[2];
            cpu.idle = fields[3];
            cpu.iowait = fields[4];
            cpu.irq = fields[5];
            cpu.softirq = fields[6];
            cpu.steal = fields[7];
            stat.cpus.push_back(cpu);
        } else if (key == "procs_running") {
            stat.procsRunning = nextInteger<std::int64_t>(line);
        } else if (key == "ctxt") {
            stat.contextSwitches = nextInteger<std::uint64_t>(line);
        } else if (key == "btime") {
            stat.bootTime = nextInteger<std::int64_t>(line);
        }
    }
    return stat;
}

MemInfo parseMeminfo(std::string_view text) {
    MemInfo info;
    // Maps each key to the member it fills, so another figure needs only a member and a row here.
    // Keys absent from the text leave their member nullopt, which keeps "missing" apart from a
    // real 0.
    const std::pair<std::string_view, std::optional<std::uint64_t> MemInfo::*> keys[]{
        {"MemTotal", &MemInfo::memTotal},
        {"MemFree", &MemInfo::memFree},
        {"MemAvailable", &MemInfo::memAvailable},
        {"Buffers", &MemInfo::buffers},
        {"Cached", &MemInfo::cached},
        {"SReclaimable", &MemInfo::sReclaimable},
        {"Committed_AS", &MemInfo::committedAs},
        {"CommitLimit", &MemInfo::commitLimit},
        {"SwapTotal", &MemInfo::swapTotal},
        {"SwapFree", &MemInfo::swapFree},
    };
    std::string_view line;
    while (nextLine(text, line)) {
        for (const auto& [key, member] : keys) {
            if (auto value = keyValue(line, key)) {
                info.*member = value;
                break;
            }
        }
    }
    return info;
}

std::optional<std::uint64_t> kilobytesToBytes(std::optional<std::uint64_t> kilobytes) {
    // Beyond 2^53 bytes (8 PiB) a figure is garbage, and it would no longer be exact as a double.
    constexpr std::uint64_t limit = (std::uint64_t{1} << 53) / 1024;
    // The limit itself is still accepted: 2^43 kB becomes exactly 2^53 bytes. Checking before
    // multiplying also rules out overflow.
    if (!kilobytes || *kilobytes > limit) {
        return std::nullopt;
    }
    return *kilobytes * 1024;
}

std::optional<std::uint64_t> sumOfKilobytes(std::initializer_list<std::optional<std::uint64_t>> kilobytes) {
    std::uint64_t total = 0;
    // One missing part voids the whole sum, since a partial total would pass for a real one. Parts
    // of 1 and 2 kB give 3072; an empty list gives 0.
    for (const auto& part : kilobytes) {
        const auto bytes = kilobytesToBytes(part);
        if (!bytes) {
            return std::nullopt;
        }
        total += *bytes;  // a few parts of at most 2^53 each cannot overflow
    }
    return total;
}

VmStat parseVmstat(std::string_view text) {
    VmStat stat;
    std::string_view line;
    while (nextLine(text, line)) {
        const auto key = nextWord(line);
        // Each figure stays nullopt when its line is absent or holds no number.
        if (key == "pswpin") {
            stat.pswpin = nextInteger<std::uint64_t>(line);
        } else if (key == "pswpout") {
            stat.pswpout = nextInteger<std::uint64_t>(line);
        }
    }
    return stat;
}

std::vector<DiskStats> parseDiskstats(std::string_view text) {
    std::vector<DiskStats> disks;
    std::string_view line;
    while (nextLine(text, line)) {
        // These two calls consume the major and minor device numbers, which are not kept, and
        // leave `line` at the device name.
        if (!nextInteger<std::uint32_t>(line) || !nextInteger<std::uint32_t>(line)) {
            continue;
        }
        DiskStats disk;
        const auto name = nextWord(line);
        // The order is the column order of the file, as the loop below fills the members one after
        // another. Further columns, which newer kernels append, are not read.
        std::uint64_t* fields[]{&disk.readsCompleted, &disk.readsMerged,     &disk.sectorsRead,
                                &disk.msReading,      &disk.writesCompleted, &disk.writesMerged,
                                &disk.sectorsWritten, &disk.msWriting,       &disk.iosInProgress,
                                &disk.ioTicksMs,      &disk.weightedMs};
        bool complete = !name.empty();
        for (auto* field : fields) {
            const auto value = nextInteger<std::uint64_t>(line);
            if (!value) {
                complete = false;
                break;
            }
            *field = *value;
        }
        // `disk` belongs to this line alone, so one that was cut off halfway is simply discarded
        // with the values already written to it.
        if (complete) {
            disk.name = std::string(name);
            disks.push_back(std::move(disk));
        }
    }
    return disks;
}

std::vector<std::string> readWholeDisks(const std::string& root) {
    // The same rule and order as readDiskDrives, without reading model files.
    const std::string block = below(root, "/sys/block");
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep this from throwing on a directory that cannot be read. The
    // list is then empty, or holds the names gathered before the error.
    for (std::filesystem::directory_iterator it(block, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end(), LinuxManagement::naturalLess);
    std::vector<std::string> disks;
    for (auto& name : names) {
        // Entries without a "device" link, such as loop devices, are not counted as whole disks.
        // An error during the check also counts as absent.
        if (!std::filesystem::exists(block + "/" + name + "/device", error)) {
            continue;
        }
        // Must come after the check above, because the sysfs path needs the '!' spelling:
        // "cciss!c0d0" is looked up as such and returned as "cciss/c0d0".
        std::replace(name.begin(), name.end(), '!', '/');
        disks.push_back(std::move(name));
    }
    return disks;
}

std::string unescapeMountField(std::string_view field) {
    std::string result;
    result.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three more characters after the backslash; a shorter or non-octal
        // sequence is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto digits = field.substr(i + 1, 3);
            if (digits.size() == 3 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // Each octal digit carries three bits: \040 gives 0 << 6 | 4 << 3 | 0 = 32, a
                // space.
                result.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                                   (digits[2] - '0')));
                // Skips the digits; the loop's own increment passes the backslash.
                i += 3;
                continue;
            }
        }
        result.push_back(field[i]);
    }
    return result;
}

std::vector<MountedFileSystem> parseLocalFileSystems(std::string_view mountinfo) {
    // `id` and `parent` are views into `mountinfo` and so must not outlive this call; the other
    // fields are unescaped copies.
    struct Mount {
        std::string_view id, parent;
        std::string mountPoint, source, type;
    };
    std::vector<Mount> mounts;
    std::string_view line;
    while (nextLine(mountinfo, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::string_view words[5];
        for (auto& word : words) {
            word = nextWord(line);
        }
        if (words[4].empty()) {
            continue;
        }
        std::string_view word;
        // The number of optional fields varies, so the type can only be found behind the "-"
        // separator. A line that ends before it leaves `word` empty and is dropped below.
        do {
            word = nextWord(line);
        } while (!word.empty() && word != "-");
        const auto type = nextWord(line);
        if (word != "-") {
            continue;
        }
        mounts.push_back({words[0], words[1], unescapeMountField(words[4]),
                          unescapeMountField(nextWord(line)), std::string(type)});
    }
    std::vector<MountedFileSystem> systems;
    for (const auto& mount : mounts) {
        // A later mount on the same mount point hides this one: df and statvfs see only the top one.
        const bool hidden = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& other) {
            // Being stacked on top takes both conditions. With mount 30 on /mnt, a mount 41 whose
            // parent is 30 and whose mount point is also /mnt hides it; one on /mnt/sub has the
            // same parent but hides nothing.
            return &other != &mount && other.parent == mount.id && other.mountPoint == mount.mountPoint;
        });
        // Hidden mounts are passed over before sources are compared, so a source whose first mount
        // is covered can still be listed by a later visible one.
        if (hidden || !startsWith(mount.source, "/dev/") ||
            std::any_of(systems.begin(), systems.end(),
                        [&](const MountedFileSystem& known) { return known.source == mount.source; })) {
            continue;
        }
        systems.push_back({mount.source, mount.mountPoint, mount.type});
    }
    return systems;
}

SpaceInfo spaceFromStatvfs(std::uint64_t blocks, std::uint64_t freeBlocks, std::uint64_t fragmentSize) {
    // Saturates at UINT64_MAX instead of wrapping. The zero test comes first to avoid dividing by
    // zero; a fragment size of 0 gives 0 bytes.
    const auto bytes = [&](std::uint64_t count) {
        return fragmentSize != 0 && count > UINT64_MAX / fragmentSize ? UINT64_MAX : count * fragmentSize;
    };
    // Capping free at the total keeps "used = total - free" from wrapping: 100 blocks with 120
    // free, at 4096 bytes, give 409600 for both.
    return SpaceInfo{bytes(blocks), bytes(std::min(freeBlocks, blocks))};
}

std::optional<SpaceInfo> statvfsSpace(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // f_blocks and f_bfree are counted in units of f_frsize, not f_bsize, which can differ.
    return spaceFromStatvfs(info.f_blocks, info.f_bfree, info.f_frsize);
}

std::vector<NetDevStats> parseNetDev(std::string_view text) {
    std::vector<NetDevStats> interfaces;
    std::string_view line;
    while (nextLine(text, line)) {
        // Cut at the colon rather than at a space, since the first number may follow it directly,
        // as in "eth0:123".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;  // the two header lines
        }
        auto name = line.substr(0, colon);
        while (!name.empty() && isSpace(name.front())) {
            name.remove_prefix(1);
        }
        if (name.empty() || name.find('|') != std::string_view::npos) {
            continue;
        }
        line.remove_prefix(colon + 1);
        // Eight receive columns come first, then eight transmit columns, so transmit figures start
        // at index 8. All sixteen must parse, although only bytes, packets, errors and drops of
        // each direction are kept.
        std::uint64_t fields[16]{};
        bool complete = true;
        for (auto& field : fields) {
            const auto value = nextInteger<std::uint64_t>(line);
            if (!value) {
                complete = false;
                break;
            }
            field = *value;
        }
        if (!complete) {
            continue;
        }
        NetDevStats stats;
        stats.name = std::string(name);
        stats.rxBytes = fields[0];
        stats.rxPackets = fields[1];
        stats.rxErrors = fields[2];
        stats.rxDropped = fields[3];
        stats.txBytes = fields[8];
        stats.txPackets = fields[9];
        stats.txErrors = fields[10];
        stats.txDropped = fields[11];
        interfaces.push_back(std::move(stats));
    }
    return interfaces;
}

std::int64_t bandwidthFromSpeed(std::string_view speedFile) {
    // The file ends in a newline, which toInteger would refuse.
    while (!speedFile.empty() && (isSpace(speedFile.back()) || speedFile.back() == '\n')) {
        speedFile.remove_suffix(1);
    }
    const auto mbits = toInteger<std::int64_t>(speedFile);
    // Links without a carrier report -1; anything absurd is as good as unknown.
    if (!mbits || *mbits <= 0 || *mbits > 100'000'000) {
        return 0;
    }
    // A speed of 1000 gives 1,000,000,000. The upper bound checked above keeps the product at
    // 10^14 or less, well inside the type.
    return *mbits * 1'000'000;
}

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
    // The process name may itself contain spaces and parentheses, so words cannot be counted from
    // the start. Taking the last ")" as its end reads "12 (a) b) S 1 ..." as the name "a) b", with
    // the fields beginning at "S".
    const auto open = text.find('(');
    // memrchr rather than rfind: the name is near the front of a long line, and
    // this runs for every process at every collection.
    const void* last = text.empty() ? nullptr : ::memrchr(text.data(), ')', text.size());
    const auto close = last == nullptr
                           ? std::string_view::npos
                           : static_cast<std::size_t>(static_cast<const char*>(last) - text.data());
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat stat;
    auto head = text.substr(0, open);
    const auto pid = nextInteger<std::int32_t>(head);
    if (!pid || *pid <= 0) {
        return std::nullopt;
    }
    stat.pid = *pid;
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    auto rest = text.substr(close + 1);
    // Fields 3 (state) to 22 (starttime) of proc(5).
    std::string_view fields[20];
    // The index is the field number minus 3: ppid, field 4, is at 1; utime and stime, 14 and 15,
    // at 11 and 12; the thread count, 20, at 17; the start time, 22, at 19.
    for (auto& field : fields) {
        field = nextWord(rest);
        if (field.empty()) {
            return std::nullopt;
        }
    }
    const auto ppid = toInteger<std::int64_t>(fields[1]);
    const auto utime = toInteger<std::uint64_t>(fields[11]);
    const auto stime = toInteger<std::uint64_t>(fields[12]);
    const auto threads = toInteger<std::int64_t>(fields[17]);
    auto start = fields[19];
    // If the text ends right after this field, the newline is still attached, because nextWord
    // does not split at it.
    while (!start.empty() && start.back() == '\n') {
        start.remove_suffix(1);
    }
    const auto startTime = toInteger<std::uint64_t>(start);
    // All or nothing: a partly read process would carry zeros that look like real times.
    if (!ppid || !utime || !stime || !threads || !startTime) {
        return std::nullopt;
    }
    stat.ppid = *ppid;
    stat.utime = *utime;
    stat.stime = *stime;
    stat.threads = *threads;
    stat.startTime = *startTime;
    return stat;
}

std::optional<ProcessMemory> parseProcessStatus(std::string_view text) {
    ProcessMemory memory;
    const std::pair<std::string_view, std::uint64_t ProcessMemory::*> keys[]{
        {"VmSize", &ProcessMemory::vmSize},
        {"VmRSS", &ProcessMemory::vmRss},
        {"RssAnon", &ProcessMemory::rssAnon},
        {"VmSwap", &ProcessMemory::vmSwap},
    };
    std::string_view line;
    while (nextLine(text, line)) {
        // A cheap test that skips most lines before any key is compared. It holds only while each
        // key in the table starts with 'V' or 'R'.
        if (line.empty() || (line[0] != 'V' && line[0] != 'R')) {
            continue;
        }
        for (const auto& [key, member] : keys) {
            // The key is matched here, apart from reading its number, to tell two cases apart: an
            // absent line leaves 0, while a line with an unusable number fails the whole parse.
            // "VmRSS:  2048 kB" stores 2,097,152.
            if (startsWith(line, key) && line.size() > key.size() && line[key.size()] == ':') {
                const auto bytes = kilobytesToBytes(keyValue(line, key));
                if (!bytes) {
                    return std::nullopt;
                }
                memory.*member = *bytes;
                break;
            }
        }
    }
    return memory;
}

std::optional<ProcessMemory> parseProcessStatm(std::string_view text, std::uint64_t pageSize) {
    // Also guards the division for the limit below.
    if (pageSize == 0) {
        return std::nullopt;
    }
    // The limit of meminfo figures: beyond 2^53 bytes a count is garbage.
    const std::uint64_t limit = (std::uint64_t{1} << 53) / pageSize;
    // Only one newline is removed; without this the seventh number would not parse.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::uint64_t pages[7]{};
    for (auto& count : pages) {
        const auto value = nextInteger<std::uint64_t>(text);
        if (!value || *value > limit) {
            return std::nullopt;
        }
        count = *value;
    }
    // An eighth word means the text does not have the expected layout, so none of it is used.
    if (!nextWord(text).empty()) {
        return std::nullopt;
    }
    // With 4096-byte pages, resident 500 and shared 120 give an rssAnon of 380 pages, or 1,556,480
    // bytes. The limit above keeps these products from overflowing.
    const std::uint64_t size = pages[0], resident = pages[1], shared = pages[2];
    ProcessMemory memory;
    memory.vmSize = size * pageSize;
    memory.vmRss = resident * pageSize;
    // The kernel writes resident as shared + anonymous; more shared is a garbled file.
    memory.rssAnon = (resident - std::min(shared, resident)) * pageSize;
    return memory;
}

ProcessIo parseProcessIo(std::string_view text) {
    ProcessIo io;
    const std::pair<std::string_view, std::uint64_t ProcessIo::*> keys[]{
        {"rchar", &ProcessIo::rchar},
        {"wchar", &ProcessIo::wchar},
        {"syscr", &ProcessIo::syscr},
        {"syscw", &ProcessIo::syscw},
    };
    std::string_view line;
    while (nextLine(text, line)) {
        for (const auto& [key, member] : keys) {
            // Missing or unreadable figures stay 0, and the caller cannot tell them from a true
            // zero.
            if (auto value = keyValue(line, key)) {
                io.*member = *value;
                break;
            }
        }
    }
    return io;
}

int readInto(const std::string& path, std::string& buffer) {
    // AT_FDCWD makes openat behave like open: relative paths start at the working directory.
    return readInto(AT_FDCWD, path.c_str(), buffer);
}

int readInto(int directory, const char* path, std::string& buffer) {
    // Cleared before opening, so that a failed open does not leave the previous file's text
    // behind.
    buffer.clear();
    const int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // Read on the stack and copy what came: growing the string first would
    // zero 4 KiB for files that mostly hold a few hundred bytes.
    char chunk[4096];
    int error = 0;
    while (true) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved at once, because the close below may overwrite errno.
            error = errno;
            break;
        }
        // At the end of the file `got` is 0, which appends nothing and counts as a short read. A
        // file of exactly 4096 bytes therefore takes a second read to finish.
        buffer.append(chunk, static_cast<std::size_t>(got));
        // proc, sysfs and regular files fill the whole buffer while they
        // have more, so a short read is the end; it saves a system call per file.
        if (static_cast<std::size_t>(got) < sizeof chunk) {
            break;
        }
    }
    ::close(fd);
    if (error != 0) {
        // The part read before the error is thrown away, so a nonzero result goes with an empty
        // buffer.
        buffer.clear();
    }
    return error;
}

int readInto(int directory, const char* path, FileBuffer& buffer) {
    constexpr std::size_t kPage = 4096;
    // Only the length is reset; the storage keeps its size and old bytes, and text() shows just
    // the first length_ of them. Views taken from an earlier text() must not be used after this
    // call, which overwrites or reallocates that storage.
    buffer.length_ = 0;
    const int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    auto& storage = buffer.storage_;
    if (storage.size() < kPage) {
        storage.resize(kPage);
    }
    int error = 0;
    while (true) {
        // Always above zero: the storage starts at no less than a page and is doubled whenever a
        // read fills it, so a result of 0 can only mean the end of the file.
        const std::size_t room = storage.size() - buffer.length_;
        const auto got = ::read(fd, storage.data() + buffer.length_, room);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        buffer.length_ += static_cast<std::size_t>(got);
        // As above, a short read is the end.
        if (static_cast<std::size_t>(got) < room) {
            break;
        }
        // Reached only when the read filled the storage. A full 4096 bytes grow to 8192, the text
        // so far is kept, and the next read gets the new half.
        storage.resize(storage.size() * 2);
    }
    ::close(fd);
    if (error != 0) {
        buffer.length_ = 0;
    }
    return error;
}

OpenDirectory::OpenDirectory(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

OpenDirectory::~OpenDirectory() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<std::vector<std::int32_t>> listProcessIds(const std::string& root) {
    DIR* directory = ::opendir(below(root, "/proc").c_str());
    if (directory == nullptr) {
        return std::nullopt;
    }
    std::vector<std::int32_t> pids;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        // Skips ".", "self" and the other named entries cheaply; toInteger then refuses names that
        // only begin with a digit.
        if (!name.empty() && name[0] >= '1' && name[0] <= '9') {
            if (auto pid = toInteger<std::int32_t>(name)) {
                pids.push_back(*pid);
            }
        }
    }
    ::closedir(directory);
    // readdir promises no order. A process may also end after being listed, so opening its files
    // can still fail.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string below(const std::string& root, std::string_view path) {
    std::string base = root;
    // Expects `path` to begin with "/": root "/" and "/proc" give "/proc", and "/fixture//" gives
    // "/fixture/proc".
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + std::string(path);
}

std::int64_t monotonic100ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // One second is 10^7 units, and the rest is cut to whole units: 2 s and 345 ns give
    // 20,000,003.
    return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

std::int64_t wallFiletime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The same units, moved from the Unix epoch to that of FILETIME. This clock can be set and may
    // jump, so intervals belong to monotonic100ns.
    return Perf::FILETIME_UNIX_EPOCH + static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

std::int64_t ticksTo100ns(std::uint64_t ticks, std::int64_t ticksPerSecond) {
    // A rate of zero or less, such as the -1 of a failed sysconf, gives 0 instead of a division by
    // zero. Otherwise whole seconds and the remainder are converted apart: 250 ticks at 100 per
    // second are 20,000,000 + 5,000,000 = 25,000,000.
    if (ticksPerSecond <= 0) {
        return 0;
    }
    const auto hz = static_cast<std::uint64_t>(ticksPerSecond);
    // Split so that neither overflow nor truncation creeps in for odd rates.
    return static_cast<std::int64_t>((ticks / hz) * 10'000'000 + (ticks % hz) * 10'000'000 / hz);
}

}  // namespace Platform::LinuxPerf
