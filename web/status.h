// What /api/status and /healthz say of the runner's facts.
#pragma once

#include <string>

#include <json/value.h>

#include "web/source.h"

namespace web {

// The facts as /api/status gives them, the gateway's time and each unit's
// age among them.
Json::Value facts_json(const Facts& f);

// Whether the last completed round of every unit is younger than three
// intervals (the larger of the interval and the median pass); the reason
// when it is not.
bool healthy(const Facts& f, std::string& reason);

}  // namespace web
