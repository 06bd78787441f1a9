// Reads Kafka topics from the beginning and prints their messages, so that a
// demo or a person can see what the agent published without installing kcat.
//
//   orbel-kafka-read --bootstrap ADDR --topic T [--topic T2 ...]
//                    [--idle-ms N] [--max N] [--pretty]
//
// Every partition is assigned explicitly (no group subscription), so nothing
// depends on a group rebalance and no offsets are committed: reading twice
// shows the same messages.
#include <librdkafka/rdkafka.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

// Only sets the flag; the loops below test it, so an interrupted run still closes the consumer.
void onSignal(int) {
    stopRequested = 1;
}

void usage(const char* program) {
    std::cerr << "usage: " << program
              << " --bootstrap HOST:PORT --topic T [--topic T2 ...] [--idle-ms N] [--max N] [--pretty]\n"
                 "Prints every message of the topics from the beginning, one a line (with --pretty as\n"
                 "indented JSON under a \"== TOPIC partition P offset O\" header), and exits after\n"
                 "N ms without a new message (default 3000) or after --max messages.\n";
}

// Accepts a text only if all of it is a non-negative decimal number: "250" passes, while "", "12x"
// and "-1" fail. value is overwritten even on failure, so callers must not go on with it.
bool parseCount(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0;
}

// A payload that is not JSON is still shown, on one line, so that a broken
// message is visible rather than silently skipped.
std::string oneLine(const std::string& payload) {
    std::string line;
    line.reserve(payload.size());
    for (char c : payload) {
        // Backslashes are not escaped, so a payload that holds a literal "\n" prints the same as
        // one with a real line break.
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
    return line;
}

void printMessage(const rd_kafka_message_t* message, bool pretty) {
    // The payload has no terminating zero, so its length comes from len. A message without a
    // payload becomes an empty string, which is not JSON and prints as an empty line.
    const std::string payload(static_cast<const char*>(message->payload), message->payload ? message->len : 0);
    // The false turns off exceptions: a parse error gives a discarded value, which is tested
    // below.
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (pretty) {
        std::cout << "== " << rd_kafka_topic_name(message->rkt) << " partition " << message->partition << " offset "
                  << message->offset << "\n";
        if (document.is_discarded()) {
            std::cout << payload << "\n";
        } else {
            std::cout << document.dump(2) << "\n";
        }
    } else if (document.is_discarded()) {
        std::cout << oneLine(payload) << "\n";
    } else {
        // The text is written anew from the parsed value: spacing is dropped and object keys come
        // out sorted, so it may differ from the bytes in the topic.
        std::cout << document.dump() << "\n";
    }
    std::cout.flush();
}

// Number of partitions of a topic, 0 when the broker does not know it (a
// topic nobody wrote to yet simply has no messages to show).
int partitionCount(rd_kafka_t* handle, const std::string& topic) {
    rd_kafka_topic_t* topicHandle = rd_kafka_topic_new(handle, topic.c_str(), nullptr);
    if (topicHandle == nullptr) {
        return 0;
    }
    int count = 0;
    // The cluster may still be electing leaders right after it starts.
    for (int attempt = 0; attempt < 5 && !stopRequested; ++attempt) {
        const rd_kafka_metadata_t* metadata = nullptr;
        // The 0 limits the request to this topic. Each attempt may block for 5 seconds, so five
        // failing ones can take about 25 seconds per topic.
        rd_kafka_resp_err_t error = rd_kafka_metadata(handle, 0, topicHandle, &metadata, 5000);
        if (error == RD_KAFKA_RESP_ERR_NO_ERROR && metadata != nullptr) {
            rd_kafka_resp_err_t topicError = RD_KAFKA_RESP_ERR_NO_ERROR;
            if (metadata->topic_cnt == 1) {
                topicError = metadata->topics[0].err;
                count = metadata->topics[0].partition_cnt;
            }
            // The error and the count were copied out above because this call frees the structure
            // they came from. It is needed on each successful attempt.
            rd_kafka_metadata_destroy(metadata);
            if (topicError == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
                std::cerr << "orbel-kafka-read: topic " << topic << " does not exist (yet)\n";
                break;
            }
            // A topic that reports no partitions yet leads to another attempt.
            if (count > 0) {
                break;
            }
        } else {
            std::cerr << "orbel-kafka-read: metadata for " << topic << ": " << rd_kafka_err2str(error) << "\n";
        }
    }
    rd_kafka_topic_destroy(topicHandle);
    return count;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string bootstrap;
    std::vector<std::string> topics;
    long idleMs = 3000;
    long maxMessages = 0;
    bool pretty = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--bootstrap" && hasValue) {
            bootstrap = argv[++i];
        } else if (arg == "--topic" && hasValue) {
            topics.emplace_back(argv[++i]);
        } else if (arg == "--idle-ms" && hasValue) {
            if (!parseCount(argv[++i], idleMs)) {
                usage(argv[0]);
                return 2;
            }
        } else if (arg == "--max" && hasValue) {
            if (!parseCount(argv[++i], maxMessages)) {
                usage(argv[0]);
                return 2;
            }
        } else if (arg == "--pretty") {
            pretty = true;
        } else if (arg == "-h" || arg == "--help") {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (bootstrap.empty() || topics.empty()) {
        usage(argv[0]);
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    char error[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // rd_kafka_assign needs a consumer with a group.id, so one is set although no group is
    // subscribed to. Turning off topic creation keeps a mistyped name from creating a topic.
    const std::pair<const char*, const char*> settings[] = {
        {"bootstrap.servers", bootstrap.c_str()},
        {"group.id", "orbel-kafka-read"},
        {"enable.auto.commit", "false"},
        {"enable.auto.offset.store", "false"},
        {"allow.auto.create.topics", "false"},
        {"log_level", "3"},
    };
    for (const auto& [name, value] : settings) {
        if (rd_kafka_conf_set(conf, name, value, error, sizeof error) != RD_KAFKA_CONF_OK) {
            std::cerr << "orbel-kafka-read: " << name << ": " << error << "\n";
            // conf belongs to this function until rd_kafka_new succeeds and takes it over.
            rd_kafka_conf_destroy(conf);
            return 1;
        }
    }
    rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
    if (handle == nullptr) {
        std::cerr << "orbel-kafka-read: cannot create the consumer: " << error << "\n";
        return 1;
    }

    // The 8 is only an initial capacity; the list grows as needed.
    rd_kafka_topic_partition_list_t* assignment = rd_kafka_topic_partition_list_new(8);
    for (const std::string& topic : topics) {
        const int partitions = partitionCount(handle, topic);
        for (int partition = 0; partition < partitions; ++partition) {
            // The call returns the new entry, so its start offset can be set in place. Topics with
            // 2 and 3 partitions give five entries, each starting at its oldest message.
            rd_kafka_topic_partition_list_add(assignment, topic.c_str(), partition)->offset =
                RD_KAFKA_OFFSET_BEGINNING;
        }
    }

    int status = 0;
    long printed = 0;
    // When no topic has partitions there is nothing to wait for, and the program ends at once with
    // status 0.
    if (assignment->cnt > 0) {
        rd_kafka_resp_err_t assignError = rd_kafka_assign(handle, assignment);
        if (assignError != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::cerr << "orbel-kafka-read: assign: " << rd_kafka_err2str(assignError) << "\n";
            status = 1;
        }
        using Clock = std::chrono::steady_clock;
        // Started after the metadata requests, so that their waiting time does not count as idle
        // time.
        auto lastActivity = Clock::now();
        // A maxMessages of 0 means no limit. An idleMs of 0 ends the loop before the first poll,
        // since the elapsed time is never below zero.
        while (status == 0 && !stopRequested && (maxMessages == 0 || printed < maxMessages) &&
               Clock::now() - lastActivity < std::chrono::milliseconds(idleMs)) {
            // The short wait lets the loop recheck the stop flag and the idle time about ten times
            // a second when no messages come.
            rd_kafka_message_t* message = rd_kafka_consumer_poll(handle, 100);
            if (message == nullptr) {
                continue;
            }
            if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
                printMessage(message, pretty);
                ++printed;
                lastActivity = Clock::now();
            } else if (message->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
                std::cerr << "orbel-kafka-read: " << rd_kafka_message_errstr(message) << "\n";
            }
            // Messages that carry an error are owned here too and have to be freed before the
            // consumer is closed.
            rd_kafka_message_destroy(message);
        }
    }
    // rd_kafka_assign works on its own copy, so the list is still ours to free.
    rd_kafka_topic_partition_list_destroy(assignment);
    rd_kafka_consumer_close(handle);
    rd_kafka_destroy(handle);
    return status;
}
