/*
 * Decides whether anyone besides root and one given user could change what a path leads to,
 * judging the entries met on the way and not just the final one. The walk keeps a queue of pending
 * components and the folder resolved so far. A name taken from the queue is joined to that folder
 * and examined without following it; it then becomes the resolved folder or, if it is a symbolic
 * link, its target's components go to the front of the queue. The first entry that fails ends the
 * walk with a reason. Queue, link count and last link belong to a single run, so each check builds
 * a new walk.
 */
#include "platform/FileTrust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "platform/System.hpp"

namespace Platform {

namespace {

// As many as the kernel follows in one lookup.
constexpr int maxLinks = 40;
constexpr std::size_t maxPathBytes = PATH_MAX;

// The components of `path` in order, without empty ones and ".".
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    // The bound is inclusive because a trailing slash leaves start equal to the size, which yields
    // nothing and ends the loop on the next step. "/a//b/" gives "a" and "b"; ".." is kept, since
    // only the walk knows what it leads to.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            std::string name = path.substr(start, end - start);
            if (name != ".") {
                components.push_back(std::move(name));
            }
        }
        start = end + 1;
    }
    return components;
}

// The root already ends in a slash, so it gets none added: "/" and "etc" give "/etc", not "//etc".
std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so a ".." at the root stays there as it
// does in the kernel.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

class Walk {
public:
    explicit Walk(std::uint32_t trustedUser) : trustedUser_(trustedUser) {}

    WriteAccess run(const std::string& path) {
        if (path.empty()) {
            return refused("the path is empty");
        }
        if (path.size() > maxPathBytes) {
            return refused("the path is longer than " + std::to_string(maxPathBytes) + " bytes");
        }
        if (path.front() != '/') {
            char folder[PATH_MAX];
            if (::getcwd(folder, sizeof folder) == nullptr) {
                return refused("the current folder cannot be found: " + systemErrorText(errno));
            }
            // Each call inserts at the front, so the path goes in first and the current folder
            // then lands ahead of it.
            prepend(componentsOf(path));
            prepend(componentsOf(folder));
        } else {
            prepend(componentsOf(path));
        }

        std::string reason;
        // The root has no component of its own in the queue, so it is checked here, while the
        // queue still tells whether anything lies below it.
        if (!examine("/", reason)) {
            return refused(reason);
        }
        std::string resolved = "/";
        while (!pending_.empty()) {
            const std::string name = std::move(pending_.front());
            // The name must leave the queue before examine runs, because examine takes an empty
            // queue to mean that this is the last component.
            pending_.pop_front();
            if (name == "..") {
                // The folders above were examined on the way down.
                resolved = parentOf(resolved);
                continue;
            }
            const std::string current = joined(resolved, name);
            if (current.size() > maxPathBytes) {
                return refused("the path through " + lastLink_ + " is longer than " +
                               std::to_string(maxPathBytes) + " bytes");
            }
            if (!examine(current, reason)) {
                return refused(reason);
            }
            // The resolved folder stays the one holding the link, so a relative target starts
            // there. For /etc/x -> ../run/y the queue becomes "..", "run", "y" and the walk goes
            // from /etc to / and on to /run/y.
            if (isLink_) {
                bool absolute = false;
                if (!follow(current, reason, absolute)) {
                    return refused(reason);
                }
                if (absolute) {
                    // The root was examined already.
                    resolved = "/";
                }
                continue;
            }
            resolved = current;
        }
        return {true, {}};
    }

private:
    // Root can change any entry whatever its owner, so refusing root's files would gain nothing.
    bool trusted(std::uint32_t user) const { return user == 0 || user == trustedUser_; }

    WriteAccess refused(const std::string& reason) const {
        if (lastLink_.empty()) {
            return {false, reason};
        }
        return {false, reason + " (reached through the symbolic link " + lastLink_ + ")"};
    }

    void prepend(const std::vector<std::string>& components) {
        pending_.insert(pending_.begin(), components.begin(), components.end());
    }

    // Whether the entry at `path` (not followed) keeps others out; the next
    // components still pending tell whether it is a folder on the way.
    bool examine(const std::string& path, std::string& reason) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            const int error = errno;
            reason = path +
                     (error == ENOENT ? " does not exist" : " cannot be examined: " + systemErrorText(error));
            return false;
        }
        // Set on each successful lstat; run reads it right after examine returns, before another
        // entry overwrites it.
        isLink_ = S_ISLNK(status.st_mode);
        // Ownership comes before the mode bits and counts for links too: an owner can grant write
        // access again at will.
        if (!trusted(status.st_uid)) {
            reason = path + " is owned by uid " + std::to_string(status.st_uid);
            return false;
        }
        if (isLink_) {
            // A link's own mode means nothing: it cannot be changed, only replaced in its folder.
            return true;
        }
        const bool onTheWay = !pending_.empty();
        if (onTheWay && !S_ISDIR(status.st_mode)) {
            reason = path + " is not a folder";
            return false;
        }
        // Others may add names to a sticky folder but cannot touch the trusted entries in it.
        const bool stickyFolder = onTheWay && (status.st_mode & S_ISVTX) != 0;
        // The sticky bit excuses only a folder being passed through. With mode 1777, /tmp is
        // accepted on the way to /tmp/a but refused when it is itself the end of the path.
        if ((status.st_mode & S_IWOTH) != 0 && !stickyFolder) {
            reason = path + " is writable by others";
            return false;
        }
        if ((status.st_mode & S_IWGRP) != 0 && !stickyFolder) {
            reason = path + " is writable by group " + std::to_string(status.st_gid);
            return false;
        }
        return true;
    }

    // Puts the target of the link at `path` in front of what is pending.
    bool follow(const std::string& path, std::string& reason, bool& absolute) {
        // Forty links are followed and the forty-first is refused, which also ends a cycle such as
        // a link to itself.
        if (++links_ > maxLinks) {
            reason = "more than " + std::to_string(maxLinks) + " symbolic links on the way to " + path;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0) {
            reason = path + " cannot be examined: " + systemErrorText(errno);
            return false;
        }
        // readlink cuts a long target without an error and adds no NUL, so a completely filled
        // buffer has to count as too long.
        if (static_cast<std::size_t>(length) >= sizeof target) {
            reason =
                path + " is a symbolic link to a path longer than " + std::to_string(maxPathBytes) + " bytes";
            return false;
        }
        const std::string text(target, static_cast<std::size_t>(length));
        if (text.empty()) {
            reason = path + " is an empty symbolic link";
            return false;
        }
        lastLink_ = path + " -> " + text;
        prepend(componentsOf(text));
        absolute = text.front() == '/';
        return true;
    }

    std::uint32_t trustedUser_;
    // Components still to be resolved, next one first; link targets are put in front of the rest.
    std::deque<std::string> pending_;
    bool isLink_ = false;
    int links_ = 0;
    std::string lastLink_;  // "link -> target" of the link followed last
};

}  // namespace

WriteAccess checkOnlyTrustedCanWrite(const std::string& path, std::uint32_t trustedUser) {
    return Walk(trustedUser).run(path);
}

// Without a given user, the effective user of this process is the one accepted besides root.
WriteAccess checkOnlyTrustedCanWrite(const std::string& path) {
    return checkOnlyTrustedCanWrite(path, ::geteuid());
}

}  // namespace Platform
