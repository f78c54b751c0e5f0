#include "energy/counters.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "catalogue/catalogue.h"

namespace energy {

namespace {

// The instrument's registers (its poll plan and record): an incoming line's
// energies are two-register values in 0.01 kWh, published ÷ 100 as signed
// integers, so one turn of the register is 2^32 counts; a circuit's energy
// word ("有功电能" of its data block) is one unsigned register in 0.01 kWh,
// a turn of 2^16 counts. The plug-in publishes both divided by 100.
constexpr int kFeedBits = 32;
constexpr int kCircuitBits = 16;
constexpr double kCountsPerKwh = 100;

// Powers a step is always allowed, whatever the power read at its ends
// said (a load that came and went between two records): a 32 A circuit,
// a 100 A phase, three of them, at 230 V.
constexpr double kCircuitFloorW = 32 * 230.0;
constexpr double kPhaseFloorW = 100 * 230.0;
constexpr double kFeedFloorW = 3 * kPhaseFloorW;

Counter feed_counter(const char* side, const char* phase, const char* kind) {
    Counter c;
    const std::string feed = std::string("feed_") + (side[0] == 'A' ? "a" : "b");
    c.side = side;
    c.width_bits = kFeedBits;
    if (*phase) {
        c.scope = Scope::Phase;
        c.phase = std::string(1, static_cast<char>(phase[0] - 'a' + 'A'));
        c.group = feed + ".phase_" + phase;
        c.floor_w = kPhaseFloorW;
    } else {
        c.scope = Scope::Feed;
        c.group = feed;
        c.floor_w = kFeedFloorW;
    }
    const std::string stem = *phase ? c.group : feed + ".total";
    c.id = stem + "." + kind + "_energy";
    c.power_id = stem + "." + kind + "_power";
    return c;
}

// `field`: the circuit's energy field ("active_energy", "energy_meter").
Counter circuit_counter(const char* side, int n, const char* field, const char* power,
                        int bits) {
    Counter c;
    char group[24];
    std::snprintf(group, sizeof group, "circuit_%s%02d", side[0] == 'A' ? "a" : "b", n);
    c.scope = Scope::Circuit;
    c.side = side;
    c.circuit = n;
    c.group = group;
    c.id = c.group + "." + field;
    c.power_id = c.group + "." + power;
    c.width_bits = bits;
    c.floor_w = kCircuitFloorW;
    return c;
}

// The active energies of the feeds, their phases and the circuits: what a
// report sums. `live` adds the reactive energies and the circuits' meters,
// which the Prometheus export continues across wraps too.
std::vector<Counter> all_counters(bool live) {
    std::vector<Counter> out;
    for (const char* side : {"A", "B"}) {
        for (const char* phase : {"a", "b", "c", ""}) out.push_back(feed_counter(side, phase, "active"));
        for (int n = 1; n <= 24; ++n)
            out.push_back(circuit_counter(side, n, "active_energy", "active_power", kCircuitBits));
        if (!live) continue;
        for (const char* phase : {"a", "b", "c", ""}) out.push_back(feed_counter(side, phase, "reactive"));
        for (int n = 1; n <= 24; ++n)
            out.push_back(circuit_counter(side, n, "reactive_energy", "reactive_power", kCircuitBits));
        // The two-register totals: circuits 1 to 12 only are published.
        for (int n = 1; n <= 12; ++n)
            out.push_back(circuit_counter(side, n, "energy_meter", "active_power", kFeedBits));
    }
    return out;
}

}  // namespace

std::string layout_text() {
    std::string out;
    for (const Counter& c : all_counters(false))
        out += c.id + "/" + std::to_string(c.width_bits) + ";";
    return out;
}

bool make_layout(const std::vector<std::string>& published, Layout& out, std::string& error,
                 bool live) {
    std::map<std::string, catalogue::Signal> by_id;
    for (const std::string& name : published) {
        catalogue::Signal s;
        if (catalogue::describe(name, s) && !s.id.empty()) by_id.emplace(s.id, s);
    }
    out.counters = all_counters(live);
    for (Counter& c : out.counters) {
        const auto e = by_id.find(c.id);
        const auto p = by_id.find(c.power_id);
        if (e == by_id.end() || p == by_id.end()) {
            error = "the plug-in publishes no " + (e == by_id.end() ? c.id : c.power_id);
            return false;
        }
        const bool active = e->second.unit == "kWh" && p->second.unit == "W";
        const bool reactive = e->second.unit == "kvarh" && p->second.unit == "var";
        if (!(active || reactive) || e->second.scale <= 0) {
            error = c.id + ": not an energy in kWh or kvarh with its power in W or var";
            return false;
        }
        c.name = e->second.name;
        c.power_name = p->second.name;
        c.kwh = e->second.scale;
        // The resolution is of the engineering value; a count is one register step.
        c.step = 1 / (kCountsPerKwh * c.kwh);
        c.modulus = std::ldexp(1.0, c.width_bits) * c.step;
        c.resolution = e->second.resolution / e->second.scale;
        c.per_joule = 1 / (3.6e6 * c.kwh);
    }
    return true;
}

std::vector<std::string> layout_names(const Layout& layout) {
    std::vector<std::string> out;
    for (const Counter& c : layout.counters) {
        out.push_back(c.name);
        out.push_back(c.power_name);
    }
    return out;
}

}  // namespace energy
