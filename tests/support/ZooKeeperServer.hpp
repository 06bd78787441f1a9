#pragma once
// A standalone ZooKeeper server (Debian's package) on 127.0.0.1 as a test
// fixture, with helpers that edit its znode tree.

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"

namespace Testing {

struct ZooKeeperServerOptions {
    int tickTimeMs = 2000;
    // 0 keeps the server's default (20 ticks); small values make sessions expire within seconds.
    int maxSessionTimeoutMs = 0;
};

class ZooKeeperServer {
public:
    // Starts the server on a free port and waits until it answers.
    explicit ZooKeeperServer(ZooKeeperServerOptions options = {});
    // Stops the server (by its PID) and removes its data.
    ~ZooKeeperServer();
    ZooKeeperServer(const ZooKeeperServer&) = delete;
    ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

    // "127.0.0.1:PORT"
    std::string connectString() const;
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // Starts again on the same port with the same data; sessions may survive.
    void start();
    // SIGTERM and wait; no effect when stopped.
    void stop();
    // Starts on the same port with an empty data directory: every earlier
    // session is unknown to it, as after an expiry.
    void restartEmpty();

    // Tree edits through a short session of their own; they throw on failure.
    void set(const std::string& path, const std::string& data);
    void mkdir(const std::string& path);
    void remove(const std::string& path);
    std::optional<std::string> get(const std::string& path) const;
    std::vector<std::string> children(const std::string& path) const;

private:
    void writeConfig() const;
    bool probe() const;

    ZooKeeperServerOptions options_;
    TempDir directory_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A loopback TCP relay in front of a server. Cutting it makes the server
// unreachable while it keeps running, so that the server expires sessions.
class ZooKeeperRelay {
public:
    explicit ZooKeeperRelay(int targetPort);
    ~ZooKeeperRelay();
    ZooKeeperRelay(const ZooKeeperRelay&) = delete;
    ZooKeeperRelay& operator=(const ZooKeeperRelay&) = delete;

    // "127.0.0.1:PORT" of the relay.
    std::string connectString() const;
    // Drops every relayed connection and refuses new ones until restore().
    void cut() { cut_ = true; }
    void restore() { cut_ = false; }

private:
    void run();

    int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace Testing
