// The readable view of one snapshot: the incoming feeds, cabinet climate,
// active alarms, the 48 circuits and the bus counters, or one of them
// (--view). Every column is as wide as its widest value and keeps a space.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "standin/bus.h"
#include "runner/alarm_log.h"
#include "tools/ktx6-host/options.h"
#include "runner/polled.h"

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
    // Why the values shown are not live (the last round failed, or they are
    // the history's before the first round); empty while they are.
    std::string not_live;
};

// The language of the table's words (values and signal names are as they are).
enum class Lang { En, Zh };

struct TableStyle {
    View view = View::All;
    bool colour = false;  // alarms and circuits that are not ok in red
    int width = 0;        // terminal columns; 0: no limit
    bool raw = false;     // the plug-in's numbers as published, no units
    Lang lang = Lang::En;
};

// The number as the table shows it: integers whole, others to two decimals.
std::string format_number(double value);

// The view's lines, none wider than style.width (when set).
std::vector<std::string> table_lines(const Json::Value& snapshot, const TableStatus& status,
                                     const TableStyle& style);
// All of it, as text, without colour or width limit.
std::string render_table(const Json::Value& snapshot, const TableStatus& status, bool raw = false);

// "requests 31, replies 31, ..." for the stats line and the table.
std::string counters_text(const standin::BusCounters& c);

// --output table: each device's view after each pass. On a terminal
// (`redraw`) it fits the window and is drawn over the last one in place.
std::unique_ptr<Output> make_table_output(FILE* out, bool redraw, TableStyle style);

}  // namespace ktx6host
