// The Prometheus text exposition of the devices' snapshots and of the bus
// behind them, shared by the runner's --output prom, its --metrics-file and
// the web view's /metrics.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "web/source.h"

namespace web {

struct PromUnit {
    UnitFacts facts;
    Json::Value snapshot;  // the device's snapshot, parsed; null when it has none
};

// The readings of a unit whose last round did not complete, or that has
// completed none (its snapshot a cached record), are left out: only ktx6_up,
// the time stamp and the bus figures are written for it.
// Metric names are English, snake case, in base units; each sample carries
// the signal's own name in the label `name`, and `unit`, `data_id` (a site's
// cabinet `bus` and `cabinet` too), `side`,
// `phase`, `circuit`, and for an alarm `kind` and `level`, as they apply
// (catalogue/ says which). `cycle_seconds` < 0 leaves the pass
// time out.
std::string format_prom(const std::vector<PromUnit>& units, double cycle_seconds = -1);

// The same in two steps, so that a unit's samples are made once per round
// and joined with others' as often as needed: one unit's samples by family,
// then the text of several, each family's help and type once.
struct PromSamples {
    std::vector<std::string> by_family;
};
PromSamples prom_samples(const PromUnit& unit);
std::string join_prom(const std::vector<const PromSamples*>& units, double cycle_seconds = -1);

// The English metric and labels of one signal name; false when the name is
// not one the exposition carries. Exposed for the web view's signal list.
struct PromSignal {
    std::string metric;        // without the ktx6_ prefix
    std::string side, phase;   // "" when the signal has none
    int circuit = 0;           // 0 when the signal is not a circuit's
    double scale = 1;          // what the published value is multiplied by
    std::string kind;          // an alarm's kind ("undervoltage"), "" otherwise
    int level = 0;             // a staged alarm's level, else 0
};
bool prom_signal(const std::string& name, PromSignal& out);

}  // namespace web
