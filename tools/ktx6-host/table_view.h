// The readable view of one snapshot: both incoming lines, cabinet climate,
// active alarms, the 48 circuits and the bus counters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "standin/bus.h"
#include "tools/ktx6-host/alarm_log.h"
#include "tools/ktx6-host/polled.h"

namespace ktx6host {

struct TableStatus {
    std::uint32_t data_id = 0;
    unsigned long round = 0;          // rounds started
    std::string link;                 // how the instrument is reached
    std::string last_outcome = "ok";  // of the last round
    standin::BusCounters counters;
    standin::RoundTimes times;
    std::vector<AlarmState> alarms;   // active, as the plug-in's checks left them
    std::size_t alarm_checks = 0;     // checks made in the last round
};

// The number as the table shows it: integers whole, others to two decimals.
std::string format_number(double value);

std::string render_table(const Json::Value& snapshot, const TableStatus& status);

// "requests 31, replies 31, ..." for the stats line and the table.
std::string counters_text(const standin::BusCounters& c);

// --output table: each device's table after each pass; on a terminal
// (`redraw`) drawn over the last one from the top of the screen.
std::unique_ptr<Output> make_table_output(FILE* out, bool redraw);

}  // namespace ktx6host
