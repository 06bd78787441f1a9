// A Kafka protocol peer on loopback for tests and demos, built on librdkafka's
// in-memory mock cluster. Messages live in memory until the peer stops.
//
//   orbel-kafka-peer [--brokers N] [--topic NAME[:PARTITIONS]]... [--detached]
//
// Prints "BOOTSTRAP host:port,..." once ready, then reads commands on
// standard input, one per line, answering "OK ..." or "ERROR ...":
//   down [ID|all]     take brokers down (default all)
//   up [ID|all]       bring brokers up again
//   topic NAME [N]    create a topic with N partitions (default 1)
//   quit              stop
// SIGUSR1 takes all brokers down, SIGUSR2 brings them up, SIGTERM and SIGINT
// stop the peer. End of input stops it too, so that a peer whose parent died
// does not linger; with --detached it ignores standard input and waits for a
// signal.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The handler sets these flags and the loop in main acts on them. They are flags, not counters, so
// two SIGUSR1 that arrive before the loop looks take the brokers down once.
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t downRequested = 0;
volatile std::sig_atomic_t upRequested = 0;

// Only stores a flag, because neither librdkafka calls nor stream output may be used inside a
// signal handler.
void onSignal(int signal) {
    if (signal == SIGUSR1) {
        downRequested = 1;
    } else if (signal == SIGUSR2) {
        upRequested = 1;
    } else {
        stopRequested = 1;
    }
}

// main creates and destroys both pointers; the methods need cluster to be set. The mock cluster
// numbers its brokers from 1, so brokers has to equal the count the cluster was created with.
struct Peer {
    rd_kafka_t* handle = nullptr;
    rd_kafka_mock_cluster_t* cluster = nullptr;
    int brokers = 1;

    // Applies `up` to one broker id or, with id 0, to all.
    std::string setBrokers(bool up, int id) {
        // With 3 brokers, id 0 gives the range 1 to 3, id 2 gives 2 to 2, and id 4 is refused
        // because last exceeds brokers.
        const int first = id == 0 ? 1 : id;
        const int last = id == 0 ? brokers : id;
        if (first < 1 || last > brokers) {
            return "ERROR no broker " + std::to_string(id);
        }
        // The first error ends the loop, and brokers already switched stay switched.
        for (int broker = first; broker <= last; ++broker) {
            rd_kafka_resp_err_t error = up ? rd_kafka_mock_broker_set_up(cluster, broker)
                                           : rd_kafka_mock_broker_set_down(cluster, broker);
            if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
                return std::string("ERROR ") + rd_kafka_err2str(error);
            }
        }
        return std::string("OK ") + (up ? "up" : "down");
    }

    std::string createTopic(const std::string& name, int partitions) {
        // The replication factor of 1 lets this work with a single broker, whatever the partition
        // count.
        rd_kafka_resp_err_t error = rd_kafka_mock_topic_create(cluster, name.c_str(), partitions, 1);
        if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
            return std::string("ERROR ") + rd_kafka_err2str(error);
        }
        return "OK topic " + name;
    }

    std::string command(const std::string& line) {
        std::istringstream words(line);
        std::string verb;
        std::string argument;
        words >> verb >> argument;
        if (verb == "down" || verb == "up") {
            int id = 0;
            if (!argument.empty() && argument != "all") {
                // atoi returns 0 for text that is no number, and setBrokers takes 0 as all
                // brokers. Without the check below, "down x" would take down the whole cluster.
                id = std::atoi(argument.c_str());
                if (id <= 0) {
                    return "ERROR bad broker id " + argument;
                }
            }
            return setBrokers(verb == "up", id);
        }
        if (verb == "topic" && !argument.empty()) {
            int partitions = 1;
            // With no third word partitions keeps its 1, and with an unreadable one it becomes 0,
            // which the next line turns into 1.
            words >> partitions;
            return createTopic(argument, partitions > 0 ? partitions : 1);
        }
        if (verb == "quit") {
            // Uses the same flag as the signals, so main still prints this answer, and answers
            // lines already read, before its loop ends.
            stopRequested = 1;
            return "OK quit";
        }
        return "ERROR unknown command: " + line;
    }
};

void reply(const std::string& text) {
    // std::endl flushes, which a parent waiting on a pipe needs to see each answer at once.
    std::cout << text << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    Peer peer;
    std::vector<std::pair<std::string, int>> topics;
    bool detached = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--brokers" && i + 1 < argc) {
            peer.brokers = std::atoi(argv[++i]);
        } else if (arg == "--detached") {
            detached = true;
        } else if (arg == "--topic" && i + 1 < argc) {
            std::string topic = argv[++i];
            int partitions = 1;
            // "orders:3" gives topic orders with 3 partitions; "orders" and "orders:x" both give
            // 1. The count is read before erase cuts it off.
            if (auto colon = topic.find(':'); colon != std::string::npos) {
                partitions = std::atoi(topic.c_str() + colon + 1);
                topic.erase(colon);
            }
            topics.emplace_back(topic, partitions > 0 ? partitions : 1);
        } else {
            std::cerr << "usage: " << argv[0] << " [--brokers N] [--topic NAME[:PARTITIONS]]... [--detached]" << std::endl;
            return 2;
        }
    }
    if (peer.brokers < 1) {
        std::cerr << "--brokers must be at least 1" << std::endl;
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Installed before the cluster exists, so a signal during startup is remembered and handled
    // once the loop runs.
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    char error[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", error, sizeof error);
    // On success the handle takes ownership of conf, so conf is not destroyed here. Nothing is
    // produced through this handle; it only carries the mock cluster.
    peer.handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    if (peer.handle == nullptr) {
        std::cerr << "cannot create the mock cluster's handle: " << error << std::endl;
        return 1;
    }
    peer.cluster = rd_kafka_mock_cluster_new(peer.handle, peer.brokers);
    if (peer.cluster == nullptr) {
        std::cerr << "cannot create the mock cluster" << std::endl;
        rd_kafka_destroy(peer.handle);
        return 1;
    }
    for (const auto& [name, partitions] : topics) {
        const std::string result = peer.createTopic(name, partitions);
        if (result.rfind("OK", 0) != 0) {
            std::cerr << result << std::endl;
            return 1;
        }
    }
    // Printed after the topics are created, so a parent that waits for this line finds them in
    // place.
    reply(std::string("BOOTSTRAP ") + rd_kafka_mock_cluster_bootstraps(peer.cluster));

    std::string pending;
    bool inputOpen = !detached;
    while (!stopRequested) {
        if (downRequested) {
            // Cleared before the work, so that a signal arriving during setBrokers is kept for the
            // next turn.
            downRequested = 0;
            reply(peer.setBrokers(false, 0));
        }
        if (upRequested) {
            upRequested = 0;
            reply(peer.setBrokers(true, 0));
        }
        struct pollfd input {STDIN_FILENO, POLLIN, 0};
        // The timeout limits how long a flag set just before the call goes unnoticed. With
        // --detached no descriptor is watched and the call is a plain 200 ms wait.
        int ready = ::poll(&input, inputOpen ? 1 : 0, 200);
        if (ready > 0 && (input.revents & (POLLERR | POLLNVAL))) {
            break;
        }
        if (ready <= 0 || !(input.revents & (POLLIN | POLLHUP))) {
            continue;
        }
        char buffer[1024];
        // A hangup also leads here, so commands still in the pipe are read before a count of 0
        // ends the loop.
        ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        // One read may bring several commands or part of one. From "down 1\nup" the first is run
        // and "up" stays in pending until its newline comes.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                reply(peer.command(line));
            }
        }
    }
    // The cluster was built on the handle, so it goes first.
    rd_kafka_mock_cluster_destroy(peer.cluster);
    rd_kafka_destroy(peer.handle);
    return 0;
}
