#pragma once
// A blocking line-oriented TCP client in which every operation has its own
// deadline; when a deadline passes the socket is closed and the operation fails.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace System::Groups::Virtualization {

class TcpLineClient {
public:
    // A line longer than maxLineBytes (line feed included) fails readLine
    // with boost::asio::error::message_size.
    explicit TcpLineClient(std::size_t maxLineBytes);
    ~TcpLineClient();
    TcpLineClient(const TcpLineClient&) = delete;
    TcpLineClient& operator=(const TcpLineClient&) = delete;

    // Resolution is not bounded by the deadline; the connection attempts are.
    // Throws boost::system::system_error.
    void connect(const std::string& host, const std::string& service, std::chrono::milliseconds timeout);
    // Sends text and one line feed.
    void writeLine(const std::string& text, std::chrono::milliseconds timeout);
    // The next line without its line feed; a partial line at the end of the
    // stream is returned once, after that end-of-file is thrown.
    std::string readLine(std::chrono::milliseconds timeout);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace System::Groups::Virtualization
