// What /api/status and /healthz say of the runner's facts.
#pragma once

#include <string>

#include <json/value.h>

#include "web/source.h"

namespace web {

// The facts as /api/status gives them, the gateway's time and each unit's
// age among them.
Json::Value facts_json(const Facts& f);

// Three intervals: the larger of the interval and the median pass, times 3.
// A unit whose last completed round is older is stale.
double stale_after(const Facts& f);

// Whether the unit's values are not live: no round completed yet, its last
// round did not complete (the link down, a fault), or the last completed one
// is older than stale_after().
bool unit_stale(const Facts& f, const UnitFacts& u, double now);

// Whether the last completed round of every unit is younger than three
// intervals (the larger of the interval and the median pass); the reason
// when it is not.
bool healthy(const Facts& f, std::string& reason);

}  // namespace web
