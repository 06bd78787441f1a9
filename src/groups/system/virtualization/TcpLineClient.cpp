/*
 * Turns Boost.Asio's asynchronous operations into blocking calls with a time limit. Connecting,
 * writing and reading each pass a starter to State::run, which arms a timer, starts the operation
 * and runs the io_context on the calling thread until both handlers are done. Bytes received
 * beyond a line feed stay in the shared buffer for the next readLine, so connect comes first and
 * reads consume the stream in order.
 */
#include "groups/system/virtualization/TcpLineClient.hpp"

// Asio under C++20 with g++ 12 needs <utility> first.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <istream>

namespace System::Groups::Virtualization {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct TcpLineClient::State {
    // The limit caps the stream buffer itself, which is how an overlong line is noticed.
    explicit State(std::size_t maxLineBytes) : input(maxLineBytes) {}

    // Runs one operation to its end; the deadline (on the UTC clock) closes
    // the socket if the operation is still pending then.
    template <typename Start>
    error_code run(std::chrono::milliseconds timeout, Start start) {
        // A finished run() leaves the context stopped; without this, the next run() would return
        // at once with the operation still pending.
        io.restart();
        bool done = false;
        error_code result = asio::error::would_block;
        deadline.expires_after(timeout);
        deadline.async_wait([this, &done](const error_code&) {
            // Cancelling the timer also invokes this handler, so `done` keeps a completed
            // operation from losing its socket.
            if (!done) {
                error_code ignored;
                // Closing makes the pending operation complete with an error, which lets run()
                // return.
                socket.close(ignored);
            }
        });
        start([this, &done, &result](const error_code& error) {
            done = true;
            result = error;
            // Without the cancel, io.run() would wait out the timer: a reply after 10 ms under a
            // 10000 ms limit would still take 10 seconds.
            deadline.cancel();
        });
        io.run();
        return result;
    }

    // Declared first because the socket and the timer are built on it and must be destroyed before
    // it.
    asio::io_context io;
    tcp::socket socket{io};
    asio::system_timer deadline{io};
    asio::streambuf input;
    // The peer has closed; the reactor would not report it a second time.
    bool ended = false;
};

TcpLineClient::TcpLineClient(std::size_t maxLineBytes) : state_(std::make_unique<State>(maxLineBytes)) {}

TcpLineClient::~TcpLineClient() {
    error_code ignored;
    state_->socket.close(ignored);
}

void TcpLineClient::connect(const std::string& host, const std::string& service,
                            std::chrono::milliseconds timeout) {
    // Asio would resolve an empty host to the loopback address, so it is refused here.
    if (host.empty()) {
        throw boost::system::system_error(asio::error::host_not_found);
    }
    tcp::resolver resolver(state_->io);
    const auto endpoints = resolver.resolve(host, service);
    const auto error = state_->run(timeout, [this, &endpoints](auto finish) {
        asio::async_connect(state_->socket, endpoints,
                            [finish](const error_code& e, const tcp::endpoint&) { finish(e); });
    });
    if (error) {
        throw boost::system::system_error(error);
    }
}

void TcpLineClient::writeLine(const std::string& text, std::chrono::milliseconds timeout) {
    // The buffer only refers to this string, which stays alive because run() blocks until the
    // write has ended.
    const std::string data = text + "\n";
    const auto error = state_->run(timeout, [this, &data](auto finish) {
        asio::async_write(state_->socket, asio::buffer(data),
                          [finish](const error_code& e, std::size_t) { finish(e); });
    });
    if (error) {
        throw boost::system::system_error(error);
    }
}

std::string TcpLineClient::readLine(std::chrono::milliseconds timeout) {
    if (state_->ended && state_->input.size() == 0) {
        throw boost::system::system_error(asio::error::eof);
    }
    const auto error = state_->run(timeout, [this](auto finish) {
        // Completes without touching the socket when the buffer already holds a line feed.
        asio::async_read_until(state_->socket, state_->input, '\n',
                               [finish](const error_code& e, std::size_t) { finish(e); });
    });
    if (error == asio::error::eof) {
        state_->ended = true;
    }
    std::istream in(&state_->input);
    std::string line;
    if (!error) {
        std::getline(in, line);
        return line;
    }
    // For the stream "a\nb" followed by a close, the calls return "a", then "b" from here, and the
    // third throws end-of-file at the top.
    if (error == asio::error::eof && state_->input.size() > 0) {
        line.assign(asio::buffers_begin(state_->input.data()), asio::buffers_end(state_->input.data()));
        state_->input.consume(state_->input.size());
        return line;
    }
    // A full buffer without a line feed: the line exceeds the limit.
    if (error == asio::error::not_found) {
        throw boost::system::system_error(asio::error::message_size);
    }
    throw boost::system::system_error(error);
}

}  // namespace System::Groups::Virtualization
