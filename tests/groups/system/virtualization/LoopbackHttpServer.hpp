#pragma once
// A scripted HTTP server on 127.0.0.1 for the metadata client tests: each
// connection gets the next scripted answer, then the connection is closed
// (or held open without further data until the client leaves).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Testing {

struct ScriptedAnswer {
    std::string bytes;
    bool holdOpen = false;  // keep the connection open and silent after the bytes
    // Sends the bytes a line at a time with this pause before each line after the first.
    std::chrono::milliseconds lineGap{0};
};

class LoopbackHttpServer {
public:
    LoopbackHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback server: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "127.0.0.1:port", the form of an endpoint setting.
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    void answer(ScriptedAnswer scripted) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(scripted));
    }
    void answer(const std::string& bytes) { answer(ScriptedAnswer{bytes, false}); }

    // The requests received, as they came on the wire.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    bool readable(int fd) const {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 20) > 0;
    }

    // Waits out the pause; false when the client closed meanwhile.
    bool pause(int client, std::chrono::milliseconds gap) {
        const auto until = std::chrono::steady_clock::now() + gap;
        char byte;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            if (readable(client) && ::recv(client, &byte, 1, 0) <= 0) {
                return false;
            }
        }
        return !stop_;
    }

    void serve() {
        while (!stop_) {
            if (!readable(listener_)) {
                continue;
            }
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        std::string request;
        char chunk[4096];
        // The request ends with an empty line and the client's extra line feed.
        while (!stop_ && request.find("\r\n\r\n\n") == std::string::npos && request.size() < 65536) {
            if (!readable(client)) {
                continue;
            }
            const auto n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            request.append(chunk, static_cast<std::size_t>(n));
        }
        ScriptedAnswer scripted{"HTTP/1.0 404 Not Found\r\n\r\n", false};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            if (!script_.empty()) {
                scripted = std::move(script_.front());
                script_.pop_front();
            }
        }
        std::size_t sent = 0;
        while (!stop_ && sent < scripted.bytes.size()) {
            std::size_t end = scripted.bytes.size();
            if (scripted.lineGap.count() > 0) {
                if (sent > 0 && !pause(client, scripted.lineGap)) {
                    return;  // the client gave up
                }
                const auto lineEnd = scripted.bytes.find('\n', sent);
                end = lineEnd == std::string::npos ? end : lineEnd + 1;
            }
            while (!stop_ && sent < end) {
                const auto n = ::send(client, scripted.bytes.data() + sent, end - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;  // the client gave up
                }
                sent += static_cast<std::size_t>(n);
            }
        }
        while (scripted.holdOpen && !stop_) {
            if (readable(client) && ::recv(client, chunk, sizeof chunk, 0) <= 0) {
                return;
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::deque<ScriptedAnswer> script_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace Testing
