#pragma once
// The local Kafka peer (tools/kafka-peer) as a test fixture, and a consumer
// that reads a topic back.

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace Testing {

class KafkaPeer {
public:
    // Starts the peer and waits for its bootstrap address.
    explicit KafkaPeer(const std::vector<std::string>& topics = {}, int brokers = 1);
    ~KafkaPeer();
    KafkaPeer(const KafkaPeer&) = delete;
    KafkaPeer& operator=(const KafkaPeer&) = delete;

    const std::string& bootstrap() const { return bootstrap_; }

    // Sends a command line ("down", "up 1", "topic name") and returns the answer.
    std::string command(const std::string& line);
    void brokersDown() { command("down"); }
    void brokersUp() { command("up"); }

    // SIGTERM, then waits; returns the exit status (or -1).
    int stop();

private:
    std::string readLine();

    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffered_;
    std::string bootstrap_;
};

// Reads the messages of partition 0 of a topic from the beginning until
// `count` have arrived or `timeout` has passed.
std::vector<std::string> consumeMessages(const std::string& bootstrap, const std::string& topic, std::size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the predicate holds or the time is up; returns its last value.
template <typename Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace Testing
