#pragma once
// Whether a file the agent acts on with its own privileges (a program it runs,
// a definition that says which program) can be changed by another user.

#include <cstdint>
#include <string>

namespace Platform {

struct WriteAccess {
    bool onlyTrusted = false;
    // When not: the first file, folder or link on the way that another user
    // could change, and how ("/opt/plugins is writable by group 1001").
    std::string reason;
};

// Walks `path` from the root, following every symbolic link (and so every
// folder of each link's target). Each file, folder and link on the way must
// belong to root or to `trustedUser`, and none may be writable by its group or
// by others. A folder with the sticky bit (such as /tmp) is the exception:
// others may add names to it but not rename or remove the trusted entries the
// path goes through, so it may be writable by anyone. A missing file, or one
// that cannot be examined, is refused too. A relative path starts at the
// current folder.
WriteAccess checkOnlyTrustedCanWrite(const std::string& path, std::uint32_t trustedUser);
// The same with the agent's effective user as the trusted one.
WriteAccess checkOnlyTrustedCanWrite(const std::string& path);

}  // namespace Platform
