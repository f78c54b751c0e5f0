// Counter integrity: what a step of an energy counter from one stored record
// to the next means. A counter only grows; what it does otherwise is named,
// never summed as negative or bogus consumption.
#pragma once

#include "energy/counters.h"

namespace energy {

enum class StepKind {
    Forward,  // consumption
    Wrap,     // the register turned over at its width: consumption across the turn
    Reset,    // a step back that is no turn: counted and flagged; what it counted
              // since it restarted from 0 is consumption
    Spike,    // more than the circuit's power allows over the time: flagged, left out
    Gap,      // records too far apart (link down, runner stopped): reported, not spread
    Missing,  // a record without the value
};

struct Limits {
    double gap_s = 300;   // records further apart than this are a gap
    double margin = 2;    // times the power read at either end
};

struct Step {
    StepKind kind = StepKind::Missing;
    double kwh = 0;  // what the step consumed; for a gap, what the counter moved across it
};

// One step of counter `c` from `from` to `to` (published values) over
// `seconds`, with `power_w` the larger power read at its ends.
Step classify(const Counter& c, double from, double to, double seconds, double power_w,
              const Limits& limits);

// The published units a step of `seconds` may take at `power_w`.
double allowed_step(const Counter& c, double seconds, double power_w, const Limits& limits);

// One counter followed record by record. After a spike the last good value
// stays the base, so the next record's step covers the spike's time too; a
// counter that really jumped (the next record steps on plausibly from the
// spiked value) is taken up from there.
class Tracker {
public:
    explicit Tracker(const Counter& c, Limits limits = {}) : c_(&c), limits_(limits) {}
    // The step from the base to this record; the first record gives Missing.
    // `seconds_out` is the time the step covers.
    Step next(double t_s, double value, double power_w, double& seconds_out);
    bool has_base() const { return has_base_; }
    double base() const { return base_v_; }

private:
    struct Point {
        double t = 0, v = 0, p = 0;
    };
    const Counter* c_;
    Limits limits_;
    bool has_base_ = false;
    double base_t_ = 0, base_v_ = 0, base_p_ = 0;
    bool has_spike_ = false;
    Point spike_;
};

const char* kind_name(StepKind k);

}  // namespace energy
