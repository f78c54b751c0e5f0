/*
 * Turns the raw energy registers in a snapshot into totals that run on across register turns. Each
 * device has a tracker and an offset per counter, created at its first usable snapshot; a new
 * round steps them, and the totals are then written over the snapshot's values. One mutex guards
 * the device map and everything in it.
 */
#include "energy/live.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "energy/counters.h"
#include "energy/integrity.h"

namespace energy {

namespace {

// The trackers point at the counters inside layout, so its vector must not change once they are
// made.
struct Device {
    Layout layout;
    std::vector<Tracker> trackers;
    std::vector<double> offsets;  // the turns of each register counted so far
    std::vector<double> shown;    // the totals of the last round stepped (NaN: none)
    unsigned long round = 0;
    bool stepped = false;
};

std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Device>> g_devices;

// Null when the snapshot lacks a name the layout needs. The trackers take the default limits, a
// gap of 300 s and a margin of 2.
std::unique_ptr<Device> make_device(const Json::Value& snapshot) {
    auto d = std::make_unique<Device>();
    std::string error;
    if (!make_layout(snapshot.getMemberNames(), d->layout, error, true)) return nullptr;
    for (const Counter& c : d->layout.counters) d->trackers.emplace_back(c);
    d->offsets.assign(d->layout.counters.size(), 0);
    d->shown.assign(d->layout.counters.size(), NAN);
    return d;
}

// An absent or non-numeric member becomes NaN, which the tracker takes as a missing energy or as a
// power of 0.
double number(const Json::Value& snapshot, const std::string& name) {
    const Json::Value* v = snapshot.find(name.data(), name.data() + name.size());
    return v && v->isNumeric() ? v->asDouble() : NAN;
}

void step(Device& d, double t_s, const Json::Value& snapshot) {
    for (std::size_t i = 0; i < d.layout.counters.size(); ++i) {
        const Counter& c = d.layout.counters[i];
        const double v = number(snapshot, c.name);
        const double p = number(snapshot, c.power_name);
        // Read before next() moves the base, as the gap case compares against the old one.
        const double before = d.trackers[i].has_base() ? d.trackers[i].base() : NAN;
        double seconds = 0;
        const Step s = d.trackers[i].next(t_s, v, p, seconds);
        switch (s.kind) {
        // With a modulus of 1000, a step from 998 to 3 makes the offset 1000 and the total 1003.
        // Spiked and missing values leave base and offset alone, so the last total stands.
        case StepKind::Wrap: d.offsets[i] += c.modulus; break;
        case StepKind::Reset: d.offsets[i] = 0; break;
        case StepKind::Gap:
            // Across a gap, a step back is taken as a reset: a wrap cannot be told from one.
            if (v < before) d.offsets[i] = 0;
            break;
        default: break;
        }
        if (!d.trackers[i].has_base()) continue;
        // To the register's step, so that float noise in the value stays out.
        d.shown[i] = std::round((d.trackers[i].base() + d.offsets[i]) / c.step) * c.step;
    }
}

}  // namespace

void continue_totals(const std::string& key, unsigned long round, double t_s,
                     Json::Value& snapshot) {
    if (!snapshot.isObject()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::unique_ptr<Device>& d = g_devices[key];
    // The lookup has already put an empty entry in the map; it is removed on failure, and the next
    // call tries again.
    if (!d && !(d = make_device(snapshot))) {
        g_devices.erase(key);
        return;
    }
    // Any other round number counts as new, a lower one too, so a count that starts over does not
    // freeze the totals. stepped lets round 0 be the first.
    if (!d->stepped || round != d->round) {
        step(*d, t_s, snapshot);
        d->round = round;
        d->stepped = true;
    }
    // The isMember test keeps the assignment from adding a member that the snapshot does not have.
    for (std::size_t i = 0; i < d->layout.counters.size(); ++i)
        if (!std::isnan(d->shown[i]) && snapshot.isMember(d->layout.counters[i].name))
            snapshot[d->layout.counters[i].name] = d->shown[i];
}

void forget_totals() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_devices.clear();
}

}  // namespace energy
