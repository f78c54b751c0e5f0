/*
 * Makes the numbers a simulated cabinet serves, in two stages over the same register map. The
 * first computes a set of readings from nothing but a round number, so the same round gives the
 * same values; the second replaces its energy registers with counts that integrate the power found
 * in the map. take_from comes first, on a filled map, then plausible_values and advance in that
 * order for each later round. Actions on the counts reach the registers with the next advance. The
 * counts have no lock of their own, so callers must serialise these calls.
 */
#include "sim/readings.h"

#include <algorithm>
#include <cmath>

namespace ktx6sim {

namespace {

// A small wobble, -3..3, different for every register and every round.
int wobble(int reg, unsigned round) {
    const unsigned h = (static_cast<unsigned>(reg) * 2654435761u) ^ (round * 40503u);
    return static_cast<int>((h >> 7) % 7) - 3;
}

void put(RegisterMap& map, int reg, std::int32_t value) { map.set_pair(reg, value); }

/* Incoming-line field, base value, wobble scale (fields 26-33 are energies). */
constexpr struct {
    int field;
    int base;
    int scale;
} kLineFields[] = {
    {0, 2200, 1},  {1, 2205, 1},  {2, 2198, 1},            // phase voltages, 0.1 V
    {3, 3810, 1},  {4, 3815, 1},  {5, 3808, 1},            // line voltages
    {6, 5000, 1},                                          // frequency, 0.01 Hz
    {7, 1520, 10}, {8, 1480, 10}, {9, 1500, 10},           // currents, 0.01 A
    {10, 3240, 10}, {11, 3160, 10}, {12, 3200, 10},        // active power, W
    {14, 620, 2},  {15, 590, 2},  {16, 610, 2},            // reactive power, var
    {18, 3300, 10}, {19, 3220, 10}, {20, 3260, 10},        // apparent power, VA
    {22, 970, 1},  {23, 968, 1},  {24, 972, 1},  {25, 970, 1},  // power factors, 0.001
    {34, 6, 1},    {35, 12, 1},   {36, 80, 2},             // N-E voltage, leakage, neutral current
    {37, 12, 1},   {38, 35, 1},                            // imbalances, 0.1 %
    {39, 45, 1},   {40, 44, 1},   {41, 46, 1},             // load percentages
};

}  // namespace

void plausible_values(RegisterMap& map, unsigned round) {
    for (int side = 0; side < 2; ++side) {
        // 42 fields of two registers make 84, so side B starts at 0x0154 and ends just before the
        // climate words at 0x01A8.
        const int line = 0x0100 + 84 * side;
        const int skew = 10 * side;
        for (const auto& f : kLineFields) {
            const int reg = line + 2 * f.field;
            // The skew lifts side B by 10 where the base exceeds 100 and leaves the small ones
            // alone. Field 10 gives 3210 to 3270 on side A, 3220 to 3280 on side B.
            put(map, reg, f.base + skew * (f.base > 100) + f.scale * wobble(reg, round));
        }
        // Totals are the sums of their phases.
        for (int total : {13, 17, 21}) {
            std::int32_t sum = 0;
            for (int k = 1; k <= 3; ++k) {
                const int reg = line + 2 * (total - k);
                // Reads back the phases written just above, so the loop over kLineFields must run
                // first. The high half is widened to 32 unsigned bits before the shift.
                sum += static_cast<std::int32_t>(std::uint32_t{map.get(reg)} << 16 | map.get(reg + 1));
            }
            put(map, line + 2 * total, sum);
        }
        // Energies only grow: 0.01 kWh per round and phase, totals their sums.
        for (int kind = 0; kind < 2; ++kind) {
            const int first = 26 + 4 * kind;
            const std::int32_t base = kind == 0 ? 1234500 : 203400;
            const std::int32_t step = kind == 0 ? 3 : 1;
            std::int32_t sum = 0;
            // Bounded so that no value or total overflows, whatever the seed.
            const auto rounds = static_cast<std::int32_t>(round % 100000000u);
            for (int k = 0; k < 3; ++k) {
                // At most 301336497 for one phase and 904006491 for the three, well under the
                // 2147483647 an int32 holds.
                const std::int32_t v = base + 1000 * k + 100000 * side + step * rounds;
                put(map, line + 2 * (first + k), v);
                sum += v;
            }
            put(map, line + 2 * (first + 3), sum);
        }
    }
    // Cabinet climate: degrees and percent, unscaled.
    map.set(0x01A8, static_cast<std::uint16_t>(26 + wobble(0x01A8, round) / 3));
    map.set(0x01A9, static_cast<std::uint16_t>(45 + wobble(0x01A9, round)));

    for (int side = 0; side < 2; ++side) {
        const int area = side == 0 ? 0x1000 : 0x2000;
        for (int n = 1; n <= 24; ++n) {
            const int e = area + 18 * (n - 1);
            const int amps = 100 + 20 * n + 4 * side;  // 0.01 A
            const int w = wobble(e, round);
            put(map, e + 0, 2200 + w);
            put(map, e + 2, amps + w);
            // Hundredths of an ampere times 220 V: circuit 1 of side A has 120, or 1.20 A, and 120
            // * 22 / 10 gives 264 W.
            put(map, e + 4, amps * 22 / 10 + 2 * w);
            put(map, e + 6, amps * 3 / 10 + w);
            put(map, e + 8, amps * 23 / 10 + 2 * w);
            put(map, e + 10, 960 + w);
            // The cast keeps the low 16 bits, so the word turns over: circuit 24 passes from 65535
            // to 0 at round 41536.
            map.set(e + 12, static_cast<std::uint16_t>(1000 * n + round));
            map.set(e + 13, static_cast<std::uint16_t>(100 * n + round / 4));
            map.set(e + 16, static_cast<std::uint16_t>(30 + w));
            map.set(e + 17, static_cast<std::uint16_t>(10 + 3 * n));
            const int word = n - 1;
            map.set((side == 0 ? 0x2900 : 0x2B00) + word, static_cast<std::uint16_t>(220 + w));
            map.set((side == 0 ? 0x2C00 : 0x2D00) + word,
                    static_cast<std::uint16_t>(280 + 2 * n + w));  // 0.1 degree
            map.set((side == 0 ? 0x6000 : 0x6300) + word, static_cast<std::uint16_t>(amps + w));
        }
        // The energy area holds two-register totals of circuits 1 to 12.
        const int kwh = side == 0 ? 0x4300 : 0x4700;
        for (int n = 1; n <= 12; ++n)
            put(map, kwh + 2 * (n - 1), 50000 * n + static_cast<std::int32_t>(round));
    }
}

}  // namespace ktx6sim

namespace ktx6sim {

namespace {

constexpr double kJoulesPerCount = 36000;  // 0.01 kWh
// A bogus read: far more than any power gives in a round.
constexpr double kSpikeCounts = 30000;

std::int32_t pair_at(const RegisterMap& map, int reg) {
    return static_cast<std::int32_t>(std::uint32_t{map.get(reg)} << 16 | map.get(reg + 1));
}

// A count as its register holds it: whole counts, turned over at the width.
std::uint32_t wrapped(double count, int bits) {
    const double turn = std::ldexp(1.0, bits);
    double c = std::fmod(std::floor(count), turn);
    // fmod keeps the sign of its first argument; with this step, -1 at 16 bits comes out as 65535.
    if (c < 0) c += turn;
    return static_cast<std::uint32_t>(c);
}

constexpr int line_base(int side) { return 0x0100 + 84 * side; }
constexpr int circuit_base(int side, int n) { return (side == 0 ? 0x1000 : 0x2000) + 18 * (n - 1); }
constexpr int meter_reg(int side, int n) { return (side == 0 ? 0x4300 : 0x4700) + 2 * (n - 1); }

}  // namespace

// Going through uint32_t, a register past its signed turn gives a count above 2^31, not a negative
// one.
void EnergyMeters::take_from(const RegisterMap& map) {
    for (int side = 0; side < 2; ++side) {
        for (int k = 0; k < 8; ++k)
            line_[side][k] = static_cast<std::uint32_t>(pair_at(map, line_base(side) + 2 * (26 + k)));
        for (int n = 1; n <= 24; ++n) {
            active_[side][n - 1] = map.get(circuit_base(side, n) + 12);
            reactive_[side][n - 1] = map.get(circuit_base(side, n) + 13);
            if (n <= 12)
                meter_[side][n - 1] = static_cast<std::uint32_t>(pair_at(map, meter_reg(side, n)));
        }
    }
}

// The counts are doubles that keep the fraction of a unit between rounds, while the registers get
// whole counts. The round's power must be in the map before the call.
void EnergyMeters::advance(RegisterMap& map, double seconds) {
    if (seconds < 0) seconds = 0;
    for (int side = 0; side < 2; ++side) {
        const int line = line_base(side);
        for (int kind = 0; kind < 2; ++kind) {
            const int power_field = kind == 0 ? 10 : 14;
            std::uint32_t total = 0;
            for (int k = 0; k < 3; ++k) {
                // Power of either sign adds, so advance never lowers a count.
                const double watts = std::fabs(pair_at(map, line + 2 * (power_field + k)));
                // Phase A starts the maximum afresh; apply uses it to judge how far a minute
                // carries the fastest phase.
                if (kind == 0) line_w_[side] = k == 0 ? watts : std::max(line_w_[side], watts);
                double& count = line_[side][4 * kind + k];
                // 3240 W over 10 s is 32400 J, or 0.9 of a count, which may not show yet but is
                // not lost.
                count += watts * seconds / kJoulesPerCount;
                // The total adds whole counts as the registers hold them: three phases at 10.6
                // show 10 each and total 30, not 31.
                const std::uint32_t held = wrapped(count, 32);
                total += held;  // the instrument's total turns over with its phases
                // The spike goes into the value written, not into the count, so the following
                // round is true again.
                const double shown = spike_line_[side] && kind == 0 ? count + kSpikeCounts : count;
                map.set_pair(line + 2 * (26 + 4 * kind + k),
                             static_cast<std::int32_t>(wrapped(shown, 32)));
            }
            line_[side][4 * kind + 3] = total;
            const std::uint32_t shown_total =
                spike_line_[side] && kind == 0 ? total + static_cast<std::uint32_t>(kSpikeCounts) : total;
            map.set_pair(line + 2 * (29 + 4 * kind), static_cast<std::int32_t>(shown_total));
        }
        spike_line_[side] = false;
        for (int n = 1; n <= 24; ++n) {
            const int e = circuit_base(side, n);
            double& active = active_[side][n - 1];
            double& reactive = reactive_[side][n - 1];
            circuit_w_[side][n - 1] = std::fabs(pair_at(map, e + 4));
            const double counts = circuit_w_[side][n - 1] * seconds / kJoulesPerCount;
            active += counts;
            reactive += std::fabs(pair_at(map, e + 6)) * seconds / kJoulesPerCount;
            const double spike = spike_circuit_[side][n - 1] ? kSpikeCounts : 0;
            spike_circuit_[side][n - 1] = false;
            map.set(e + 12, static_cast<std::uint16_t>(wrapped(active + spike, 16)));
            map.set(e + 13, static_cast<std::uint16_t>(wrapped(reactive, 16)));
            // meter_ has 12 slots a side, so later circuits must stop here.
            if (n > 12) continue;
            double& meter = meter_[side][n - 1];
            meter += counts;
            map.set_pair(meter_reg(side, n), static_cast<std::int32_t>(wrapped(meter + spike, 32)));
        }
    }
}

bool EnergyMeters::apply(Action action, int side, int circuit) {
    if (side < 0 || side > 1 || circuit < 0 || circuit > 24) return false;
    // Counts short of the turn: a minute of the power last added up.
    const double watts = circuit == 0 ? line_w_[side] : circuit_w_[side][circuit - 1];
    // 3240 W for 60 s is 5.4 counts, rounded up to 6. The floor of 1 keeps a target with little or
    // no power short of the turn as well.
    const double kShort = std::max(1.0, std::ceil(watts * 60 / kJoulesPerCount));
    if (circuit == 0) {
        switch (action) {
        // advance rebuilds the totals from the phases: three at 2^31 - 6 sum to 2^31 - 18 modulo
        // 2^32, so a total nears the same turn.
        case Action::NearWrap:
            // The registers are signed: they turn from the largest value to the most negative.
            for (int k = 0; k < 8; ++k) line_[side][k] = std::ldexp(1.0, 31) - kShort;
            break;
        case Action::Reset:
            for (double& c : line_[side]) c = 0;
            break;
        case Action::Spike: spike_line_[side] = true; break;
        }
        return true;
    }
    double& active = active_[side][circuit - 1];
    switch (action) {
    // Goes to the next multiple of 65536 above the count: 70000 with one count short becomes
    // 131071, which the word shows as 65535.
    case Action::NearWrap:
        // The word turns first; the two-register total of circuits 1-12 keeps counting.
        active = std::floor(active / 65536.0 + 1) * 65536.0 - kShort;
        break;
    case Action::Reset:
        active = 0;
        reactive_[side][circuit - 1] = 0;
        if (circuit <= 12) meter_[side][circuit - 1] = 0;
        break;
    case Action::Spike: spike_circuit_[side][circuit - 1] = true; break;
    }
    return true;
}

}  // namespace ktx6sim
