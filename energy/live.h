// The live export of energy counters (the Prometheus text): each counter's
// total continued across its register's wraps, so that a wrap never looks
// like a counter reset; a real reset is exported as Prometheus expects one,
// the value going down; a spiked value is not exported, the last good one
// stays. The state is the runner's, per device, stepped once per round.
#pragma once

#include <string>

#include <json/value.h>

namespace energy {

// Rewrites the energy members of `snapshot` (published values) of device
// `key` as continued totals, in the same published units. `round` names the
// round the snapshot is of (a count of completed rounds): a round already
// seen is rewritten as before, not stepped again. `t_s`: when it
// completed, seconds since the epoch. Thread-safe.
void continue_totals(const std::string& key, unsigned long round, double t_s,
                     Json::Value& snapshot);

// Forgets every device's totals (tests).
void forget_totals();

}  // namespace energy
