// What the web view needs from whoever polls the instruments: plain data and
// a few calls. The runner implements it; the web library knows nothing else
// of the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "counters/bus_counters.h"

namespace web {

// Bus counters of one device, as the runner keeps them.
using Counters = ktx6counters::BusCounters;

// An alarm that is active, with the time it was raised.
struct ActiveAlarm {
    std::string id;
    std::string name;
    std::string raised;  // ISO 8601 UTC with milliseconds
};

// What is known of one device after its last round.
struct UnitFacts {
    int unit = 1;
    std::uint32_t data_id = 0;
    unsigned long round = 0;          // the last round run, completed or not
    std::string last_outcome;         // of that round ("ok", "timeout", ...)
    bool have_round = false;          // a round has completed since the start
    std::string last_completed;       // its time, ISO 8601 UTC with milliseconds
    double last_completed_unix = 0;   // the same, seconds since the epoch
    double round_ms_last = 0, round_ms_median = 0, round_ms_max = 0;
    Counters counters;
    std::vector<ActiveAlarm> alarms;
    // A cabinet of a site: its bus, its name and its Modbus unit id. The web
    // view then names the cabinet by its data id in `unit`, since unit ids
    // repeat from bus to bus. Empty and 0 for one bus.
    std::string bus;
    std::string cabinet;
    int bus_unit = 0;
};

struct Facts {
    std::string device;       // what is polled, e.g. "KTX6"
    std::string link;         // how the instruments are reached
    bool link_up = false;     // the last round of every unit completed
    double interval_s = 1;    // the time one pass over the units is meant to take
    double cycle_ms_median = 0;
    bool site = false;        // the cabinets of a site: `/` lists them
    std::vector<UnitFacts> units;
};

struct HistoryPoint {
    std::string time;  // the time the record was saved, ISO 8601 UTC with milliseconds
    bool has_value = false;
    double value = 0;
};

struct HistoryQuery {
    int unit = 1;
    std::string signal;
    std::string since, until;  // ISO 8601 UTC with milliseconds, both inclusive
    std::size_t max_points = 1000;
    // Asked now and then while the query runs (between records, say): true
    // asks it to end at once, with HistoryStatus::Stopped. Empty: never.
    std::function<bool()> stop;
};

enum class HistoryStatus { Ok, NoHistory, UnknownUnit, UnknownSignal, Failed, Stopped };

// What one counter, feed or cabinet consumed in a day, as the energy report
// counts it from the stored records (`ktx6-host energy --by day`).
struct EnergyAmount {
    double kwh = 0;
    double coverage = 0;  // the share of the day (of it so far, for today) with records, 0..1
    long resets = 0;      // steps back that were no wrap of the register
    long flagged = 0;     // steps left out as implausible
    long gaps = 0;        // records too far apart
    double gap_kwh = 0;   // what the counter moved across them, in no day
};

struct EnergyDay {
    std::string since, until;  // the day, ISO 8601 with the zone's offset; until excluded
    std::string counted_to;    // coverage is over [since, counted_to]: now, for today
    // By the report's names: "cabinet" (both feeds), "feed_a", "feed_a.phase_b",
    // "circuit_a07". Empty: no record in the day.
    std::map<std::string, EnergyAmount> rows;
};

struct EnergyDays {
    int unit = 1;
    std::uint32_t data_id = 0;
    std::string zone;      // the zone whose days they are, "Europe/Berlin"
    std::string computed;  // when, ISO 8601 UTC with milliseconds
    EnergyDay today, yesterday;
};

// Called from the server's threads, several at a time (history() from a
// thread of its own, one query at a time): every call must be safe against
// the polling thread and against each other, and none may wait for a round.
class Source {
public:
    virtual ~Source() = default;
    // The device's snapshot text as its I/O control code 801 gives it;
    // false when the unit is not polled or the device gives none.
    virtual bool snapshot(int unit, std::string& text) = 0;
    // The same snapshot as a tree, null when its text is not JSON; false as
    // snapshot() is. By default snapshot()'s text parsed; a source that
    // keeps the tree of its last snapshot hands out a copy of that instead.
    virtual bool snapshot_tree(int unit, Json::Value& tree);
    // Every signal name the snapshot holds, in its order.
    virtual std::vector<std::string> signals() = 0;
    // Points of one signal from the stored history. When the range holds more
    // records than max_points, they are thinned evenly. `skipped`: records
    // left out because they are not what was saved (a failed checksum) or
    // not whole.
    virtual HistoryStatus history(const HistoryQuery& query, std::vector<HistoryPoint>& points,
                                  std::size_t& skipped, std::string& error) = 0;
    // Today's and yesterday's energy of the unit from the stored history:
    // the result of at most a minute ago, or counted now (only what was saved
    // since the last count). Called from the history queries' thread, as
    // history() is, and may read the file for a while: `stop` is asked
    // between records. NoHistory by default.
    virtual HistoryStatus energy(int unit, const std::function<bool()>& stop, EnergyDays& out,
                                 std::string& error);
    // The last counted, at once, for the page's first paint; false when none
    // has been yet.
    virtual bool energy_known(int unit, EnergyDays& out);
    // Whether a history file is kept at all (energy needs one).
    virtual bool keeps_history() { return false; }
    // The Prometheus text of the last round.
    virtual std::string metrics() = 0;
    virtual Facts facts() = 0;
};

}  // namespace web
