// The least a collection of every built-in group can cost on this host: the
// bare reads of the /proc and /sys files those groups need, split into lines
// or fields at most, nothing parsed. bench/agent-cost.sh compares the agent
// with it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Tally {
    long files = 0;
    long bytes = 0;
    long fields = 0;
};

std::string buffer(1 << 20, '\0');

// Reads a whole file; an unreadable one (a process that just exited, an io
// file of another user) costs its open all the same.
std::string_view readFile(const char* path, Tally& tally) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
        if (used == buffer.size()) {
            break;
        }
    }
    ::close(fd);
    ++tally.files;
    tally.bytes += static_cast<long>(used);
    return {buffer.data(), used};
}

// Counting the separators stands in for the split every reader needs.
void split(std::string_view text, Tally& tally) {
    for (const char c : text) {
        if (c == ' ' || c == '\n') {
            ++tally.fields;
        }
    }
}

void readAndSplit(const char* path, Tally& tally) {
    split(readFile(path, tally), tally);
}

std::vector<std::string> entries(const char* directory, bool numericOnly) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        if (numericOnly && (name[0] < '0' || name[0] > '9')) {
            continue;
        }
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

void collect(Tally& tally) {
    for (const char* path : {"/proc/stat", "/proc/meminfo", "/proc/diskstats", "/proc/net/dev", "/proc/loadavg",
                             "/proc/vmstat"}) {
        readAndSplit(path, tally);
    }

    // statvfs of every file system mounted from a device, as disk space reports.
    const std::string mounts(readFile("/proc/self/mounts", tally));
    std::size_t start = 0;
    while (start < mounts.size()) {
        std::size_t end = mounts.find('\n', start);
        if (end == std::string::npos) {
            end = mounts.size();
        }
        const std::string_view line(mounts.data() + start, end - start);
        start = end + 1;
        const std::size_t first = line.find(' ');
        if (first == std::string_view::npos || line.empty() || line[0] != '/') {
            continue;
        }
        const std::size_t second = line.find(' ', first + 1);
        const std::string target(line.substr(first + 1, second - first - 1));
        struct statvfs info {};
        if (::statvfs(target.c_str(), &info) == 0) {
            ++tally.files;
        }
    }

    for (const auto& name : entries("/sys/block", false)) {
        const std::string base = "/sys/block/" + name;
        for (const char* file : {"/size", "/queue/rotational", "/queue/logical_block_size",
                                 "/queue/physical_block_size"}) {
            readAndSplit((base + file).c_str(), tally);
        }
    }

    for (const auto& name : entries("/sys/class/net", false)) {
        const std::string base = "/sys/class/net/" + name;
        readAndSplit((base + "/type").c_str(), tally);
        readAndSplit((base + "/speed").c_str(), tally);
    }

    for (const auto& pid : entries("/proc", true)) {
        const std::string base = "/proc/" + pid;
        readAndSplit((base + "/stat").c_str(), tally);
        readAndSplit((base + "/statm").c_str(), tally);
        readAndSplit((base + "/io").c_str(), tally);
    }
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    long collections = 200;
    if (argc == 2) {
        char* end = nullptr;
        collections = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || collections <= 0) {
            std::fprintf(stderr, "usage: %s [COLLECTIONS]\n", argv[0]);
            return 2;
        }
    } else if (argc > 2) {
        std::fprintf(stderr, "usage: %s [COLLECTIONS]\n", argv[0]);
        return 2;
    }

    // One pass first, so the page cache and dentries are as warm as they are
    // for an agent that has been running.
    Tally warm;
    collect(warm);

    Tally tally;
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (long i = 0; i < collections; ++i) {
        collect(tally);
    }
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();

    const double n = static_cast<double>(collections);
    std::printf("collections %ld\n", collections);
    std::printf("files_per_collection %.0f\n", static_cast<double>(tally.files) / n);
    std::printf("bytes_per_collection %.0f\n", static_cast<double>(tally.bytes) / n);
    std::printf("cpu_ms_per_collection %.3f\n", cpu * 1e3 / n);
    std::printf("wall_ms_per_collection %.3f\n", wall * 1e3 / n);
    return tally.fields > 0 ? 0 : 1;
}
