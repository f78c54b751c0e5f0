// The readable view of one snapshot: both incoming lines, cabinet climate,
// active alarms, the 48 circuits and the bus counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "standin/transport.h"
#include "tools/ktx6-host/alarm_log.h"

namespace ktx6host {

struct RoundTimes {
    double last_ms = 0;
    double median_ms = 0;
    double max_ms = 0;
};

struct TableStatus {
    std::uint32_t data_id = 0;
    unsigned long round = 0;          // rounds started
    std::string link;                 // how the instrument is reached
    std::string last_outcome = "ok";  // of the last round
    standin::BusCounters counters;
    RoundTimes times;
    std::vector<AlarmState> alarms;   // active, as the plug-in's checks left them
    std::size_t alarm_checks = 0;     // checks made in the last round
};

// The number as the table shows it: integers whole, others to two decimals.
std::string format_number(double value);

std::string render_table(const Json::Value& snapshot, const TableStatus& status);

// "requests 31, replies 31, ..." for the stats line and the table.
std::string counters_text(const standin::BusCounters& c);

}  // namespace ktx6host
