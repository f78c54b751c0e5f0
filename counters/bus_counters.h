// The counters a bus keeps for each device, and the one table that names
// them: the JSON member of the stats line, the status API and MQTT's status,
// the words of the table view and the stats, and the Prometheus family with
// its help. A counter added here is counted by the transport and shown by
// every output that walks the table. Plain data, no dependencies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ktx6counters {

struct BusCounters {
    std::uint64_t requests = 0;
    std::uint64_t replies = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t exceptions = 0;
    std::uint64_t crc_errors = 0;
    std::uint64_t length_errors = 0;
    std::uint64_t link_errors = 0;
    std::uint64_t rounds_completed = 0;
    std::uint64_t rounds_abandoned = 0;
    std::uint64_t rounds_skipped = 0;
};

struct Counter {
    // Transactions on the bus, or whole rounds: the metrics list the rounds first.
    enum class Group { Bus, Round };
    const char* name;    // "crc_errors"
    const char* words;   // "crc errors"
    const char* metric;  // "bus_crc_errors_total", without the "ktx6_" prefix
    const char* help;    // the metric's HELP line
    std::uint64_t BusCounters::*field;
    Group group;
};

inline constexpr Counter kBusCounters[] = {
    {"requests", "requests", "bus_requests_total", "Modbus requests sent.",
     &BusCounters::requests, Counter::Group::Bus},
    {"replies", "replies", "bus_replies_total", "Modbus replies taken.",
     &BusCounters::replies, Counter::Group::Bus},
    {"timeouts", "timeouts", "bus_timeouts_total", "Requests with no reply in time.",
     &BusCounters::timeouts, Counter::Group::Bus},
    {"exceptions", "exceptions", "bus_exceptions_total", "Modbus exception replies.",
     &BusCounters::exceptions, Counter::Group::Bus},
    {"crc_errors", "crc errors", "bus_crc_errors_total", "Replies with a bad CRC.",
     &BusCounters::crc_errors, Counter::Group::Bus},
    {"length_errors", "length errors", "bus_length_errors_total", "Replies of the wrong length.",
     &BusCounters::length_errors, Counter::Group::Bus},
    {"link_errors", "link errors", "bus_link_errors_total", "Failures of the link itself.",
     &BusCounters::link_errors, Counter::Group::Bus},
    {"rounds_completed", "completed", "rounds_completed_total", "Rounds that read every block.",
     &BusCounters::rounds_completed, Counter::Group::Round},
    {"rounds_abandoned", "abandoned", "rounds_abandoned_total", "Rounds given up on a fault.",
     &BusCounters::rounds_abandoned, Counter::Group::Round},
    {"rounds_skipped", "skipped", "rounds_skipped_total",
     "Rounds left out while the unit is down after failed rounds.",
     &BusCounters::rounds_skipped, Counter::Group::Round},
};
inline constexpr std::size_t kBusCounterCount = sizeof kBusCounters / sizeof kBusCounters[0];

}  // namespace ktx6counters
