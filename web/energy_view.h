// Today's and yesterday's energy as the web view gives it: /api/energy's
// JSON, the page's words for an amount, and one cabinet's totals for a page
// that lists cabinets.
#pragma once

#include <string>

#include <json/value.h>

#include "web/source.h"
#include "web/words.h"

namespace web {

// /api/energy: {"unit","data_id","zone","computed","today":{...},"yesterday":{...}},
// each day {"since","until","counted_to","coverage","cabinet","feeds":{"A":{...,
// "phases":{"A":{...}}}},"circuits":{"A1":{...}}}, each amount {"kwh","coverage",
// "resets","flagged","gaps","gap_kwh"}; a day without records has a null
// cabinet and no feeds or circuits.
Json::Value energy_value(const EnergyDays& days);
// One amount as /api/energy gives it: kwh, coverage, resets, flagged, gaps, gap_kwh.
Json::Value amount_value(const EnergyAmount& a);
std::string energy_json(const EnergyDays& days);

// An amount for people, kWh at `decimals`: "12.4 kWh", "12.4 kWh (83 % of
// the day recorded)", with a reset, a step left out or a gap said in words.
// `today`: the day so far.
std::string energy_text(Lang lang, const EnergyAmount& a, int decimals, bool today);

// One cabinet (a unit, both feeds) today and yesterday, for a page that
// lists several (the site page). From the last count only, at once: it never
// reads the history file, so it may be called per cabinet from a server
// thread. `known` is false until the unit's energy has been counted once (a
// GET of /api/energy?unit=N counts it, on the history queries' thread; the
// cabinet page asks for it as it opens); `today_known` / `yesterday_known`
// false for a day without records.
struct CabinetEnergy {
    bool known = false;
    std::string zone, computed;
    bool today_known = false, yesterday_known = false;
    EnergyAmount today, yesterday;
};
CabinetEnergy cabinet_energy(Source& source, int unit);

}  // namespace web
