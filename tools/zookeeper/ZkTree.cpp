/*
 * Reads, writes and deletes ZooKeeper nodes through one handle, opened by the constructor and
 * closed by the destructor. Writing creates the ancestors first and then tries to create the node
 * before overwriting it. Removal works from the leaves up, because ZooKeeper refuses to delete a
 * node that has children. A missing node is a normal result when reading, listing or deleting;
 * other failures become std::runtime_error.
 */
#include "ZkTree.hpp"

#include <zookeeper/zookeeper.h>

#include <stdexcept>
#include <thread>

namespace OrbelZkTree {

namespace {

// The library would otherwise print its diagnostics on the terminal; failures
// are reported by the callers through exceptions.
void discardLibraryLog(const char*) {}

void ignoreEvents(zhandle_t*, int, int, const char*, void*) {}

[[noreturn]] void fail(const std::string& what, const std::string& path, int rc) {
    throw std::runtime_error(what + " " + path + ": " + zerror(rc));
}

void checkPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path.back() == '/')) {
        throw std::runtime_error("invalid znode path '" + path + "'");
    }
}

}  // namespace

Session::Session(const std::string& server, std::chrono::milliseconds timeout) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    // Returns before the connection is made, hence the wait below. The 30000 is the session
    // timeout in milliseconds asked of the server, separate from the timeout parameter.
    handle_ = zookeeper_init2(server.c_str(), ignoreEvents, 30000, nullptr, nullptr, 0, discardLibraryLog);
    if (handle_ == nullptr) {
        throw std::runtime_error("cannot open a ZooKeeper session to " + server);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (zoo_state(handle_) != ZOO_CONNECTED_STATE) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The destructor does not run when a constructor throws, so the handle is closed here.
            zookeeper_close(handle_);
            handle_ = nullptr;
            throw std::runtime_error("no ZooKeeper session with " + server);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Session::~Session() {
    if (handle_ != nullptr) {
        zookeeper_close(handle_);
    }
}

bool Session::create(const std::string& path, const std::string& data) {
    const int rc = zoo_create(handle_, path.c_str(), data.data(), static_cast<int>(data.size()),
                              &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
    // An existing node is reported, not thrown: set then overwrites it, while createParents and
    // mkdir leave it alone.
    if (rc == ZNODEEXISTS) {
        return false;
    }
    if (rc != ZOK) {
        fail("cannot create", path, rc);
    }
    return true;
}

void Session::createParents(const std::string& path) {
    // The search starts after the leading slash. "/a/b/c" creates "/a" and then "/a/b"; the last
    // node is left to the caller.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        create(path.substr(0, slash), "");
    }
}

void Session::set(const std::string& path, const std::string& data) {
    checkPath(path);
    createParents(path);
    if (create(path, data)) {
        return;
    }
    // Version -1 matches any version, so the last writer wins.
    const int rc = zoo_set(handle_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
    if (rc != ZOK) {
        fail("cannot set", path, rc);
    }
}

void Session::mkdir(const std::string& path) {
    checkPath(path);
    createParents(path);
    if (path != "/") {
        create(path, "");
    }
}

void Session::remove(const std::string& path) {
    checkPath(path);
    for (const auto& child : children(path)) {
        // The root is replaced by an empty prefix, as "/" + "/" + child would give an invalid
        // path.
        remove((path == "/" ? "" : path) + "/" + child);
    }
    if (path == "/" || path == "/zookeeper") {
        return;
    }
    const int rc = zoo_delete(handle_, path.c_str(), -1);
    // A node that is already gone counts as deleted, also when another client removed it after the
    // listing.
    if (rc != ZOK && rc != ZNONODE) {
        fail("cannot delete", path, rc);
    }
}

std::optional<std::string> Session::get(const std::string& path) {
    checkPath(path);
    for (;;) {
        struct Stat stat {};
        int rc = zoo_exists(handle_, path.c_str(), 0, &stat);
        if (rc == ZNONODE) {
            return std::nullopt;
        }
        if (rc != ZOK) {
            fail("cannot read", path, rc);
        }
        // One byte more than announced tells whether the data grew meanwhile.
        std::string buffer(static_cast<std::size_t>(stat.dataLength) + 1, '\0');
        int length = static_cast<int>(buffer.size());
        rc = zoo_get(handle_, path.c_str(), 0, buffer.data(), &length, &stat);
        if (rc == ZNONODE) {
            return std::nullopt;
        }
        if (rc != ZOK) {
            fail("cannot read", path, rc);
        }
        // A length of -1 means the node holds no data at all, which is returned as an empty
        // string.
        if (length < 0) {
            return std::string();
        }
        // For 5 announced bytes the buffer has 6. A length up to 5 is the whole value; 6 may be
        // cut short, so the loop asks for the size again.
        if (length < static_cast<int>(buffer.size())) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
    }
}

std::vector<std::string> Session::children(const std::string& path) {
    checkPath(path);
    struct String_vector names {};
    const int rc = zoo_get_children(handle_, path.c_str(), 0, &names);
    if (rc == ZNONODE) {
        return {};
    }
    if (rc != ZOK) {
        fail("cannot list", path, rc);
    }
    std::vector<std::string> result;
    for (int i = 0; i < names.count; ++i) {
        // Copies each name, since the vector's memory is freed below.
        result.emplace_back(names.data[i]);
    }
    deallocate_String_vector(&names);
    return result;
}

}  // namespace OrbelZkTree
