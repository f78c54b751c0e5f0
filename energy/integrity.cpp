#include "energy/integrity.h"

#include <algorithm>
#include <cmath>

namespace energy {

namespace {
constexpr double kJoulesPerKwh = 3.6e6;
}

double allowed_step(const Counter& c, double seconds, double power_w, const Limits& limits) {
    const double watts = std::max(limits.margin * std::fabs(power_w), c.floor_w);
    const double per_joule = c.per_joule > 0 ? c.per_joule : 1 / (kJoulesPerKwh * c.kwh);
    // Two of the published value's steps: a value read just before it ticks
    // and one just after.
    return watts * seconds * per_joule + 2 * c.resolution;
}

Step classify(const Counter& c, double from, double to, double seconds, double power_w,
              const Limits& limits) {
    if (!std::isfinite(from) || !std::isfinite(to)) return {StepKind::Missing, 0};
    const double d = to - from;
    // Most steps of a year are none at all (a circuit moves 0.01 kWh in tens of seconds).
    if (d == 0 && seconds <= limits.gap_s) return {StepKind::Forward, 0};
    const double allowed = allowed_step(c, std::max(seconds, 0.0), power_w, limits);
    if (seconds > limits.gap_s) {
        // What the counter moved is known, when it plausibly could; when in
        // the gap is not.
        double moved = d >= 0 ? d : d + c.modulus;
        if (moved < 0 || moved > allowed) moved = 0;
        return {StepKind::Gap, moved * c.kwh};
    }
    if (d >= 0) {
        if (d <= allowed) return {StepKind::Forward, d * c.kwh};
        return {StepKind::Spike, 0};
    }
    const double turned = d + c.modulus;
    if (turned >= 0 && turned <= allowed) return {StepKind::Wrap, turned * c.kwh};
    // Restarted from 0 at some time in the step: what it shows now was
    // counted since, when that much is plausible.
    const double since = to >= 0 && to <= allowed ? to : 0;
    return {StepKind::Reset, since * c.kwh};
}

Step Tracker::next(double t_s, double value, double power_w, double& seconds_out) {
    seconds_out = 0;
    if (!std::isfinite(value)) return {StepKind::Missing, 0};
    if (!std::isfinite(power_w)) power_w = 0;
    if (!has_base_) {
        has_base_ = true;
        base_t_ = t_s;
        base_v_ = value;
        base_p_ = power_w;
        return {StepKind::Missing, 0};
    }
    seconds_out = t_s - base_t_;
    Step s = classify(*c_, base_v_, value, seconds_out, std::max(power_w, base_p_), limits_);
    if (has_spike_ && (s.kind == StepKind::Spike || s.kind == StepKind::Reset)) {
        // Two records in a row away from the base (above it or below): if
        // this one steps on from the spiked one, the counter moved there;
        // take it up.
        const Step from_spike = classify(*c_, spike_.v, value, t_s - spike_.t,
                                         std::max(power_w, spike_.p), limits_);
        if (from_spike.kind == StepKind::Forward || from_spike.kind == StepKind::Wrap) {
            seconds_out = t_s - spike_.t;
            s = from_spike;
        }
    }
    if (s.kind == StepKind::Spike) {
        has_spike_ = true;
        spike_ = {t_s, value, power_w};
        // The base stays: the spike's time is covered by the next good step.
        seconds_out = 0;
        return s;
    }
    has_spike_ = false;
    base_t_ = t_s;
    base_v_ = value;
    base_p_ = power_w;
    return s;
}

const char* kind_name(StepKind k) {
    switch (k) {
    case StepKind::Forward: return "forward";
    case StepKind::Wrap: return "wrap";
    case StepKind::Reset: return "reset";
    case StepKind::Spike: return "spike";
    case StepKind::Gap: return "gap";
    case StepKind::Missing: return "missing";
    }
    return "?";
}

}  // namespace energy
