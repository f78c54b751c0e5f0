// What each published signal means: a stable ASCII id, an English label, its
// quantity and unit, how a published value becomes an engineering value and
// at what resolution it is printed, its Prometheus series, and for an alarm
// its side, source, phase, kind and level. Every output of the runner reads
// this one table; the plug-in's own names and values are not changed by it.
//
// The scales are those of the instrument's default unit profile (0.1 V,
// 0.01 A, 0.01 Hz, 0.001 for a power factor, ...): the resolutions are not in
// the data the plug-in reads.
#pragma once

#include <string>
#include <vector>

namespace catalogue {

// The structured fields of an alarm state, taken from the parts of its name.
struct Alarm {
    std::string source;  // "feed" or "circuit"
    std::string kind;    // "undervoltage", "phase_loss", "circuit_state", ...
    int level = 0;       // 1 or 2 for a staged alarm, else 0
};

struct Signal {
    std::string name;      // as the plug-in publishes it
    std::string id;        // "feed_a.phase_b.voltage", "circuit_b12.current"
    std::string label;     // "Feed A, phase B voltage"
    std::string quantity;  // "voltage", "active_energy", "alarm", "state", ...
    std::string unit;      // SI/UCUM symbol: V, A, W, var, VA, Hz, kWh, kvarh, °C, %RH, %; "" none
    double scale = 1;       // engineering value = published value × scale, in `unit`
    double resolution = 1;  // the step of the engineering value, in `unit`
    std::string side;       // "A" or "B"; "" for the cabinet
    std::string phase;      // "A", "B", "C", "AB", ...; "" when none
    int circuit = 0;        // 1..24 for a circuit's signal, else 0
    // The group of instrument blocks it is read from, a kBlockGroups id of
    // acquisition/blocks.h: "feed_a", "feed_b.alarm", "circuit_a",
    // "circuit_b.state", "cabinet", ...
    std::string group;
    // The Prometheus family (after "ktx6_"), in base units: the published
    // value × prom_scale.
    std::string prom_family;
    double prom_scale = 1;
    bool is_alarm = false;  // a text member, "告警" raised or "正常" normal
    Alarm alarm;            // for alarms and circuit state words
};

// The description of a published name; false for the members that are not
// readings (AlertArray, 更新时间) and for names this instrument does not
// publish. An incoming-line alarm whose kind is not known still describes
// itself as an alarm of its side, with an empty id.
bool describe(const std::string& name, Signal& out);

// describe()'s answer kept for the calling thread, for what reads every
// value of every round: null where describe() gives false. The pointer holds
// until the thread's next call after a profile is loaded.
const Signal* described(const std::string& name);

// The decimals that print a value of this resolution exactly: 0.01 gives 2.
int decimals(double resolution);

}  // namespace catalogue
