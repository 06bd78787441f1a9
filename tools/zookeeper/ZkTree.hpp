#pragma once
// Synchronous znode editing over ZooKeeper's C client, shared by the
// orbel-zk-tree tool and the test fixture.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef struct _zhandle zhandle_t;

namespace OrbelZkTree {

// One session; every operation throws std::runtime_error on failure.
class Session {
public:
    // Waits up to `timeout` for the session to connect.
    explicit Session(const std::string& server, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Creates the znode (and missing parents) or replaces its data.
    void set(const std::string& path, const std::string& data);
    // Creates the znode and missing parents with empty data; an existing one stays.
    void mkdir(const std::string& path);
    // Deletes the znode and everything below it; a missing one is no error.
    void remove(const std::string& path);
    // The data, or nullopt when the znode does not exist.
    std::optional<std::string> get(const std::string& path);
    std::vector<std::string> children(const std::string& path);

private:
    void createParents(const std::string& path);
    bool create(const std::string& path, const std::string& data);

    zhandle_t* handle_ = nullptr;
};

}  // namespace OrbelZkTree
