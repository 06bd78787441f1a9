/*
 * Runs a ZooKeeper server as a child Java process and, separately, a TCP relay that can make a
 * server unreachable. The server's constructor picks a port, writes the configuration into a
 * temporary directory and calls start(), which returns only once probe() has had a proper answer.
 * A positive pid_ marks a child that still has to be stopped and reaped; start() and stop() both
 * rely on it. The relay does its forwarding on one thread, which other threads steer only through
 * the atomic cut_ and stopping_ flags.
 */
#include "ZooKeeperServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ZkTree.hpp"

extern char** environ;

namespace Testing {

namespace {

constexpr const char* javaDirectory = "/usr/share/java";

// Takes the port in host byte order; port 0 lets the kernel choose one at bind.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Returns a connected descriptor that the caller must close, or -1 on failure.
int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds to port 0, reads the kernel's choice back with getsockname, and closes the socket so that
// the server can bind that number itself.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

ZooKeeperServer::ZooKeeperServer(ZooKeeperServerOptions options) : options_(options), port_(freePort()) {
    std::filesystem::create_directories(directory_.file("data"));
    // log4j finds this file through the class path, on which start() puts the directory first.
    writeFile(directory_.file("log4j.properties"),
              "log4j.rootLogger=WARN, FILE\n"
              "log4j.appender.FILE=org.apache.log4j.FileAppender\n"
              "log4j.appender.FILE.File=" +
                  directory_.file("server.log") +
                  "\n"
                  "log4j.appender.FILE.layout=org.apache.log4j.PatternLayout\n"
                  "log4j.appender.FILE.layout.ConversionPattern=%d %p %c: %m%n\n");
    // Written once and reused by later starts, which is why a restart keeps its port and data
    // directory.
    writeConfig();
    start();
}

ZooKeeperServer::~ZooKeeperServer() {
    // No exception may leave a destructor. directory_ is destroyed after this body, so the server
    // is stopped before its files are removed.
    try {
        stop();
    } catch (...) {
    }
}

std::string ZooKeeperServer::connectString() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void ZooKeeperServer::writeConfig() const {
    // srvr has to stay on the whitelist, since probe() depends on its answer. The admin server is
    // turned off because it would listen on a port of its own, which could clash with other
    // programs.
    std::string config = "tickTime=" + std::to_string(options_.tickTimeMs) + "\n" +
                         "dataDir=" + directory_.file("data") + "\n" + "clientPort=" + std::to_string(port_) +
                         "\n" +
                         "clientPortAddress=127.0.0.1\n"
                         "admin.enableServer=false\n"
                         "4lw.commands.whitelist=ruok,srvr,stat\n";
    if (options_.maxSessionTimeoutMs > 0) {
        config += "maxSessionTimeout=" + std::to_string(options_.maxSessionTimeoutMs) + "\n";
    }
    writeFile(directory_.file("zoo.cfg"), config);
}

// "srvr" answered with the server's mode; every step has a time limit, since a
// probe sent while the database loads may otherwise hang.
bool ZooKeeperServer::probe() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    bool ready = false;
    const sockaddr_in address = loopback(port_);
    // One deadline covers connecting, sending and reading together, so a probe takes about a
    // second at most, not a second for each step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto waitFor = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd entry {
            fd, events, 0
        };
        // The check for time left must come first: a negative timeout would make poll wait
        // forever.
        return left.count() > 0 && ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EINPROGRESS) {
        // A non-blocking connect ends later; once the socket is writable, SO_ERROR tells whether
        // it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (waitFor(POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
            ::send(fd, "srvr", 4, MSG_NOSIGNAL) == 4) {
            std::string answer;
            char buffer[512];
            // The answer may come in pieces, so reading goes on until the server closes the
            // connection or time runs out. Text without "Mode:" counts as not ready.
            while (waitFor(POLLIN)) {
                const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
                if (count <= 0) {
                    break;
                }
                answer.append(buffer, static_cast<std::size_t>(count));
            }
            ready = answer.find("Mode:") != std::string::npos;
        }
    }
    ::close(fd);
    return ready;
}

void ZooKeeperServer::start() {
    // A second start must not replace pid_, or the first child could no longer be stopped.
    if (pid_ > 0) {
        return;
    }
    const std::string classPath = directory_.path() + ":" + javaDirectory +
                                  "/zookeeper.jar:" + javaDirectory + "/slf4j-log4j12.jar:" + javaDirectory +
                                  "/log4j-1.2.jar";
    std::vector<std::string> args{"java", "-cp", classPath,
                                  "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                  directory_.file("zoo.cfg")};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string output = directory_.file("server.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps the output of earlier starts. The actions run in order, so descriptor 1 is
    // already this file when it is duplicated onto 2.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid_, "java", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // pid_ is not dependable after a failed spawn; -1 keeps stop() from signalling some other
        // process.
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start java: ") + std::strerror(rc));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!probe()) {
        int status = 0;
        // Notices a server that died early, for example over a bad configuration, instead of
        // probing for the full 60 seconds.
        const bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (exited || std::chrono::steady_clock::now() >= deadline) {
            // waitpid has already reaped the child, so its PID may be reused; clearing pid_ turns
            // the stop() below into a no-op. After a timeout the child still runs and stop() ends
            // it, which matters because the destructor does not run when the constructor throws.
            if (exited) {
                pid_ = -1;
            }
            stop();
            throw std::runtime_error("the ZooKeeper server did not start: " + readFile(output) +
                                     (fileExists(directory_.file("server.log"))
                                          ? readFile(directory_.file("server.log"))
                                          : std::string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ZooKeeperServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // waitpid returns 0 while the child still runs. After 20 seconds SIGKILL follows, and then a
    // blocking wait is enough, as that signal cannot be ignored.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

void ZooKeeperServer::restartEmpty() {
    // The server has to be down before its data goes, or it could write into the directory being
    // removed. Only "data" is emptied; zoo.cfg stays for start().
    stop();
    std::filesystem::remove_all(directory_.file("data"));
    std::filesystem::create_directories(directory_.file("data"));
    start();
}

void ZooKeeperServer::set(const std::string& path, const std::string& data) {
    // The temporary session lives until the end of this statement. It connects to the server's own
    // port, not through a relay, so the tree can be edited while a relay is cut.
    OrbelZkTree::Session(connectString()).set(path, data);
}

void ZooKeeperServer::mkdir(const std::string& path) {
    OrbelZkTree::Session(connectString()).mkdir(path);
}

void ZooKeeperServer::remove(const std::string& path) {
    OrbelZkTree::Session(connectString()).remove(path);
}

std::optional<std::string> ZooKeeperServer::get(const std::string& path) const {
    return OrbelZkTree::Session(connectString()).get(path);
}

std::vector<std::string> ZooKeeperServer::children(const std::string& path) const {
    return OrbelZkTree::Session(connectString()).children(path);
}

// Listens before the thread exists, so connectString() is usable at once and early clients wait in
// the backlog.
ZooKeeperRelay::ZooKeeperRelay(int targetPort) : targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) {
            ::close(listener_);
        }
        throw std::runtime_error("cannot listen for the relay");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because run() uses the listener straight away.
    thread_ = std::thread([this] { run(); });
}

ZooKeeperRelay::~ZooKeeperRelay() {
    // run() looks at the flag each round, and its poll waits 100 ms at most. The listener is
    // closed only after the join, since the thread polls it until then.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string ZooKeeperRelay::connectString() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void ZooKeeperRelay::run() {
    struct Pair {
        int client;
        int server;
    };
    std::vector<Pair> pairs;
    auto closePair = [](const Pair& pair) {
        ::close(pair.client);
        ::close(pair.server);
    };
    while (!stopping_) {
        // Drops the existing connections. The listener stays open while cut, so new clients are
        // accepted and closed at once further down.
        if (cut_) {
            for (const auto& pair : pairs) {
                closePair(pair);
            }
            pairs.clear();
        }
        // Rebuilt each round: entry 0 is the listener, and pair i has its client at 1 + 2i and its
        // server at 2 + 2i, so pair 1 uses entries 3 and 4.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const auto& pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.server, POLLIN, 0});
        }
        // A timeout or an interrupted poll leads back to the top, where both flags are read again.
        if (::poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        // Survivors go into a second vector because erasing from pairs here would shift the
        // indexes that match fds.
        std::vector<Pair> kept;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            bool open = true;
            for (int side = 0; side < 2 && open; ++side) {
                const pollfd& entry = fds[1 + 2 * i + static_cast<std::size_t>(side)];
                // Hang-ups and errors also set revents; recv then returns 0 or -1, which closes
                // the pair.
                if (entry.revents == 0) {
                    continue;
                }
                const int to = side == 0 ? pairs[i].server : pairs[i].client;
                char buffer[16384];
                const ssize_t count = ::recv(entry.fd, buffer, sizeof buffer, 0);
                // End of stream, an error or a short send on either side ends both connections, so
                // neither peer is left with half a link.
                open =
                    count > 0 && ::send(to, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL) == count;
            }
            if (open) {
                kept.push_back(pairs[i]);
            } else {
                closePair(pairs[i]);
            }
        }
        pairs.swap(kept);
        // Done after the pairs, because a new connection has no entry in this round's fds.
        if (fds[0].revents & POLLIN) {
            const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                // Both a cut relay and an unreachable server give -1, and the client sees its new
                // connection close.
                const int upstream = cut_ ? -1 : connectLoopback(targetPort_);
                if (upstream < 0) {
                    ::close(accepted);
                } else {
                    pairs.push_back({accepted, upstream});
                }
            }
        }
    }
    for (const auto& pair : pairs) {
        closePair(pair);
    }
}

}  // namespace Testing
