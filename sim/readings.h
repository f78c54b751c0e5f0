// The readings of a working cabinet, as the simulator serves them.
#pragma once

#include "sim/register_map.h"

namespace ktx6sim {

// Fills the map with plausible readings of a working cabinet; `round` moves
// the values on, so successive rounds differ. Alarm words and circuit state
// words are left as they are (a fresh map: no alarm, every circuit normal).
void plausible_values(RegisterMap& map, unsigned round);

}  // namespace ktx6sim

namespace ktx6sim {

// The energy registers of the simulated cabinet, following its power: each
// one integrates the power the readings show (plausible_values, or a
// register set over them) over the time that passes, so that an energy's
// rate is its power. They start from the energies a map holds.
// Registers count 0.01 kWh (kvarh): an incoming line's are two-register
// values, its totals the sums of its phases; a circuit's are one word
// (active and reactive), with its active energy also in the two-register
// total of the energy area (circuits 1 to 12).
class EnergyMeters {
public:
    enum class Action {
        NearWrap,  // a minute or so of the present power before the registers turn over
        Reset,     // back to 0
        Spike,     // the next round serves a bogus value once (a bad read), then the true one
    };
    // The counts start from the energy registers of `map`.
    void take_from(const RegisterMap& map);
    // `seconds` of the power in `map` added up, and the energies written into it.
    void advance(RegisterMap& map, double seconds);
    // On the registers of side `side` (0 A, 1 B): circuit `circuit` (1-24),
    // or the incoming line's (0). False for no such target.
    bool apply(Action action, int side, int circuit);

    // What a register holds, in 0.01 kWh, as advance last counted it (tests).
    double line_count(int side, int field) const { return line_[side][field - 26]; }
    double circuit_count(int side, int circuit) const { return active_[side][circuit - 1]; }

private:
    double line_[2][8] = {};       // fields 26-33: active A, B, C, total, reactive A, B, C, total
    double active_[2][24] = {};    // circuits' active energy
    double reactive_[2][24] = {};  // circuits' reactive energy
    double meter_[2][12] = {};     // circuits' two-register totals
    double line_w_[2] = {};        // the power last added up: the line's largest phase
    double circuit_w_[2][24] = {};
    bool spike_line_[2] = {false, false};
    bool spike_circuit_[2][24] = {};
};

}  // namespace ktx6sim
