/*
 * Runs the peer program as a child process and talks to it over two pipes, one line for a command
 * and one for its answer. The constructor waits for the peer's first line, which carries the
 * bootstrap address, so commands can follow at once; stop ends the child and closes the pipes.
 * Reading a topic back is separate from this and uses a librdkafka consumer of its own.
 */
#include "KafkaPeer.hpp"

#include <fcntl.h>
#include <librdkafka/rdkafkacpp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

// POSIX leaves this declaration to the program. It hands the environment of the test on to the
// peer.
extern char** environ;

namespace Testing {

KafkaPeer::KafkaPeer(const std::vector<std::string>& topics, int brokers) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the child from inheriting the original pipe ends. The copies that dup2
    // puts on 0 and 1 lack the flag and survive.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args{ORBEL_KAFKA_PEER_BINARY, "--brokers", std::to_string(brokers)};
    for (const auto& topic : topics) {
        args.push_back("--topic");
        args.push_back(topic);
    }
    // Points into the strings of `args`, which must not change until the spawn. The list has to
    // end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // As the child's ends are closed here, a read reports the end of output once the peer is gone.
    toPeer_ = input[1];
    fromPeer_ = output[0];
    // posix_spawn returns the error number, so the message uses rc and not errno.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start the Kafka peer: ") + std::strerror(rc));
    }
    const std::string first = readLine();
    if (first.rfind("BOOTSTRAP ", 0) != 0) {
        // Needed here because the destructor does not run when a constructor throws.
        stop();
        throw std::runtime_error("the Kafka peer did not start: " + first);
    }
    // 10 is the length of "BOOTSTRAP " with its space.
    bootstrap_ = first.substr(10);
}

KafkaPeer::~KafkaPeer() { stop(); }

std::string KafkaPeer::readLine() {
    // One limit for the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // A read may bring part of a line or more than one. From "OK\nOK 2" this returns "OK" and
        // leaves "OK 2" for the next call.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("the Kafka peer did not answer");
        }
        struct pollfd fd {fromPeer_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            // Time-outs and interrupted waits go round again, and the deadline check ends the
            // loop.
            continue;
        }
        char buffer[512];
        ssize_t count = ::read(fromPeer_, buffer, sizeof buffer);
        if (count <= 0) {
            throw std::runtime_error("the Kafka peer closed its output");
        }
        buffered_.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string KafkaPeer::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(toPeer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot talk to the Kafka peer");
    }
    // Reads one line for each command, which keeps answers paired with their commands.
    std::string answer = readLine();
    if (answer.rfind("OK", 0) != 0) {
        throw std::runtime_error("the Kafka peer refused '" + line + "': " + answer);
    }
    return answer;
}

int KafkaPeer::stop() {
    // Makes a second call harmless, such as the destructor after an explicit stop.
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // After waitpid the system may give this number to another process, so it must not be
    // signalled again.
    pid_ = -1;
    ::close(toPeer_);
    ::close(fromPeer_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> consumeMessages(const std::string& bootstrap, const std::string& topicName, std::size_t count,
                                         std::chrono::milliseconds timeout) {
    std::string error;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("metadata.broker.list", bootstrap, error);
    conf->set("log_level", "3", error);
    std::unique_ptr<RdKafka::Consumer> consumer(RdKafka::Consumer::create(conf.get(), error));
    if (!consumer) {
        throw std::runtime_error("cannot create a consumer: " + error);
    }
    // Declared after the consumer and so destroyed before it, the order librdkafka needs.
    std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(consumer.get(), topicName, nullptr, error));
    if (!topic || consumer->start(topic.get(), 0, RdKafka::Topic::OFFSET_BEGINNING) != RdKafka::ERR_NO_ERROR) {
        throw std::runtime_error("cannot consume " + topicName);
    }
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // On time-out the messages read so far are returned without an error, so callers have to check
    // the count.
    while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::unique_ptr<RdKafka::Message> message(consumer->consume(topic.get(), 0, 200));
        // Time-outs and other events also arrive as messages with an error code and are skipped.
        if (message && message->err() == RdKafka::ERR_NO_ERROR) {
            messages.emplace_back(static_cast<const char*>(message->payload()), message->len());
        }
    }
    consumer->stop(topic.get(), 0);
    return messages;
}

}  // namespace Testing
