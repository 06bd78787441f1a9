/*
 * Turns the producer library's callbacks into connection state and delivery outcomes. Statistics
 * are parsed from JSON and decide whether a broker is up; an error event saying that all brokers
 * are down can also end the connection, unless statistics saw one up a moment before. Changes of
 * state are stamped with the clock and passed to a listener. Delivery reports do not touch the
 * queue: they append pairs of record id and status, which the client applies after polling.
 */
#include "kafka/KafkaEvent.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "kafka/MessageRecord.hpp"
#include "json/BoundedJson.hpp"
#include "logging/LogStream.hpp"

namespace Common::Kafka {

using Logging::SeverityLevels;
using nlohmann::json;

namespace {

// Clamps instead of wrapping: -5 becomes 0, 3.9 becomes 3 and a float too large becomes the
// maximum. Anything that is not a number throws.
std::uint64_t toUnsigned(const json& value) {
    // Must come before the integer test, which is also true for unsigned values; those above the
    // signed maximum would otherwise be read as signed.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto signedValue = value.get<std::int64_t>();
        return signedValue < 0 ? 0 : static_cast<std::uint64_t>(signedValue);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Written as a negation so that NaN, for which every comparison is false, also gives 0.
        if (!(number > 0)) {
            return 0;
        }
        // As a double this literal is 2 to the power of 64, the first value that does not fit.
        // Casting it would be undefined, hence "greater or equal".
        if (number >= 18446744073709551615.0) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return static_cast<std::uint64_t>(number);
    }
    throw std::runtime_error(std::string("type must be number, but is ") + value.type_name());
}

}  // namespace

// One broker in state UP is enough. A missing key leaves the matching field at its default, while
// a value of the wrong type throws and makes the caller reject the whole reading.
StatisticsReading parseStatistics(const json& statistics) {
    StatisticsReading reading;
    if (auto brokers = statistics.find("brokers"); brokers != statistics.end()) {
        for (const auto& broker : *brokers) {
            if (broker.is_object() && broker.contains("state") &&
                broker.at("state").get<std::string>() == "UP") {
                reading.up = true;
                break;
            }
        }
    }
    if (auto count = statistics.find("msg_cnt"); count != statistics.end()) {
        reading.messageCount = toUnsigned(*count);
    }
    return reading;
}

void KafkaEvent::setConnected(bool up) {
    // Statistics settle a down event that was held back, whichever way they decide, so the flag is
    // cleared even when the state stays the same.
    downPending_.store(false);
    // exchange returns the previous value, so repeated statistics with the same result neither
    // move the timestamp nor call the listener.
    if (connected_.exchange(up) != up) {
        stateChangedAt_.store(clock());
        if (up) {
            Logging::log(SeverityLevels::Info) << "The Kafka connection is up.";
        }
        if (onConnectionChange) {
            onConnectionChange();
        }
    }
}

void KafkaEvent::onStatistics(const std::string& text) {
    json statistics;
    try {
        statistics = Json::parse(text);
        // Parsing finishes before any member is changed, so a malformed event leaves the
        // connection state and the message count as they were.
        const StatisticsReading reading = parseStatistics(statistics);
        setConnected(reading.up);
        if (reading.up) {
            lastUpStatisticsAt_.store(clock());
        }
        brokerMessageCount_.store(reading.messageCount);
    } catch (const std::exception& error) {
        if (statsWarning_.allow(hourOfDay())) {
            Logging::log(SeverityLevels::Warning)
                << "Unable to process Kafka statistics event. Keeping previous Kafka connection state. Reason: "
                << error.what();
        }
        return;
    }
    if (Logging::getLog().level() <= SeverityLevels::Fine) {
        Logging::log(SeverityLevels::Fine) << "Kafka Statistics: " << Json::dump(statistics, 3) << "\n";
    }
}

void KafkaEvent::onError(RdKafka::ErrorCode error) {
    if (error != RdKafka::ERR__ALL_BROKERS_DOWN || !connected_.load()) {
        return;
    }
    // Served in the same poll as statistics that saw a broker up, the event may be older than
    // them: the event carries no time, so the next statistics decide which fact is newer.
    const std::int64_t upAt = lastUpStatisticsAt_.load();
    // A negative upAt means no statistics have seen a broker up. With an upAt of 100, an event at
    // 101 is held back, while one at 102 takes the connection down at once.
    if (upAt >= 0 && clock() - upAt <= 1) {
        // Logs only the first event held back; the flag stays set until the next usable
        // statistics.
        if (!downPending_.exchange(true)) {
            Logging::log(SeverityLevels::Info)
                << "Kafka reported all brokers down right after statistics saw one up; the next statistics decide.";
        }
        return;
    }
    if (connected_.exchange(false)) {
        stateChangedAt_.store(clock());
        if (onConnectionChange) {
            onConnectionChange();
        }
    }
}

void KafkaEvent::event_cb(RdKafka::Event& event) {
    switch (event.type()) {
        case RdKafka::Event::EVENT_ERROR:
            onError(event.err());
            Logging::log(SeverityLevels::Info)
                << "Kafka Event (" << RdKafka::err2str(event.err()) << "): " << event.str();
            break;
        case RdKafka::Event::EVENT_STATS:
            onStatistics(event.str());
            break;
        case RdKafka::Event::EVENT_LOG:
            Logging::log(SeverityLevels::Info) << "Kafka LOG (" << static_cast<int>(event.severity())
                                               << "): " << event.fac() << "-" << event.str();
            break;
        case RdKafka::Event::EVENT_THROTTLE:
            Logging::log(SeverityLevels::Debug) << "Kafka Throttle event: " << event.throttle_time() << " ms by "
                                                << event.broker_name() << " id " << event.broker_id();
            break;
        default:
            Logging::log(SeverityLevels::Warning)
                << "Kafka UNKNOWN EVENT " << static_cast<int>(event.type()) << " ("
                << RdKafka::err2str(event.err()) << "): " << event.str();
            break;
    }
}

// A failed message is reported as Ready so that its record can be produced again, a delivered one
// as Done so that it can be removed.
void KafkaDeliveryReport::dr_cb(RdKafka::Message& message) {
    int status;
    if (message.err() != RdKafka::ERR_NO_ERROR) {
        ++failedCount;
        Logging::log(SeverityLevels::Debug)
            << "Error delivering message to topic " << message.topic_name() << ": " << message.errstr();
        status = RecordStatus::Ready;
    } else {
        ++deliveredCount;
        status = RecordStatus::Done;
    }
    // The pointer carries the record id itself and must never be dereferenced. Ids start at 1, so
    // null cannot stand for a queued record.
    if (void* opaque = message.msg_opaque(); opaque != nullptr) {
        recordOutcomes.emplace_back(reinterpret_cast<std::uintptr_t>(opaque), status);
    }
}

}  // namespace Common::Kafka
