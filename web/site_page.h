// The first page of a site: every cabinet with its bus, unit and data id,
// its link and the age of its last round, its active alarms and the total
// power of each feed, and the alarms of every cabinet at the top. Rendered
// by the server with the values in it; each cabinet links to its own page.
// /api/units gives the same list as JSON.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "catalogue/catalogue.h"
#include "web/source.h"
#include "web/words.h"

namespace web {

// /api/units: one member per cabinet, in the order polled: data_id, cabinet,
// bus, unit (its Modbus unit id), href (its page), link ("up", "down" or
// "not polled"), last_outcome, stale, last_completed and age_s once a round
// completed, alarms (how many are active), and power: per feed ("A", "B")
// {"value" in W, "unit": "W"}, null while the values are not live.
Json::Value units_json(const Facts& facts, Source& source,
                       const std::vector<catalogue::Signal>& signals);

// The page, from `units` as units_json gives it and `status` as /api/status.
std::string render_site_page(const Json::Value& units, const Json::Value& status, Lang lang);

}  // namespace web
