// The energy counters the runner keeps track of: each active-energy register
// of the instrument with the power it integrates, its register's width and
// what a count of it is worth. The catalogue gives the unit and resolution;
// the widths are the instrument's (see counters.cpp).
#pragma once

#include <string>
#include <vector>

namespace energy {

enum class Scope { Circuit, Phase, Feed };

struct Counter {
    std::string id;        // the energy's catalogue id, "circuit_a01.active_energy"
    std::string power_id;  // the power it integrates, "circuit_a01.active_power"
    std::string group;     // what a report calls it: "circuit_a01", "feed_a.phase_a", "feed_a"
    Scope scope = Scope::Circuit;
    std::string side;   // "A" or "B"
    std::string phase;  // "A".."C" for a phase counter
    int circuit = 0;    // 1..24 for a circuit
    int width_bits = 32;
    // Filled from the catalogue by make_layout.
    std::string name, power_name;  // as the plug-in publishes them
    double kwh = 1;       // kWh (kvarh) per published unit
    double step = 1;      // published units per count of the register
    double modulus = 0;   // published units one turn of the register spans
    double resolution = 1;  // the published value's own step
    double floor_w = 0;   // power the plausibility check always allows
    double per_joule = 0; // published units per joule (0: worked out from kwh)
};

// The counters in the energy table's order, with the plug-in's names; a
// sample holds two values per counter: the energy, then its power.
struct Layout {
    std::vector<Counter> counters;
    std::size_t values() const { return 2 * counters.size(); }
};

// The ids of every counter, in order, with their widths: stored beside the
// table, so a table of another layout is filled anew rather than misread.
std::string layout_text();

// Binds the counters to the names the plug-in publishes (as its snapshot
// lists them): false and `error` when one of them is not published or the
// catalogue does not describe it.
// `live`: the Prometheus export's set, reactive energies and circuit meters
// too (the table keeps the active energies only).
bool make_layout(const std::vector<std::string>& published, Layout& out, std::string& error,
                 bool live = false);

// Every published name make_layout needs (energies and powers), in layout order.
std::vector<std::string> layout_names(const Layout& layout);

}  // namespace energy
