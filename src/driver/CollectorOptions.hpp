#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kafka/KafkaClient.hpp"
#include "metrics/MetricScheduler.hpp"
#include "zookeeper/ZooKeeperClient.hpp"

namespace Common {

class DriverTools;

// The parsed command line as the collector run sees it.
struct CollectorOptions {
    boost::program_options::variables_map values;
    boost::program_options::options_description all;
    boost::program_options::options_description visible;
};

// Waits of the collector run; the defaults are the production values, tests shorten them.
struct CollectorSettings {
    std::chrono::milliseconds kafkaRecoveryThreshold{120000};
    std::chrono::milliseconds zooKeeperRetryWait{30000};
    // The supervision loop sleeps until its next deadline or until something
    // it watches changes; this bounds each sleep as a safety net.
    std::chrono::milliseconds longestSleep{60000};
    // Spacing of repeated lost-connection lines and Kafka recoveries while no heartbeat interval is set.
    std::chrono::milliseconds unconfiguredRepeatSpacing{300000};
    ZooKeeper::ClientSettings zooKeeper;
    Kafka::KafkaClientTimings kafka;
    Metrics::SchedulerSettings scheduler;
    // Time between two scans of the plugin definitions.
    std::uint64_t pluginPollPeriodMs = 60000;
    // Called once the driver exists, before anything starts; tests add group kinds with it.
    std::function<void(DriverTools&)> prepareDriver;
};

// "\nProgram Usage:\n", the visible options, "\n".
std::string usageText(const boost::program_options::options_description& visible);

// Runs the collector; returns the process exit status (0 after an orderly
// stop, -1 when the local settings cannot be read).
int runCollector(const CollectorOptions& options, const CollectorSettings& settings = {});

// Asks a running collector to stop, as a termination signal does; safe to
// call from a signal handler.
void requestTermination(int signalNumber);

// Makes SIGINT and SIGTERM request termination.
void installTerminationHandlers();

}  // namespace Common
