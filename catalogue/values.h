// Published values as engineering values: each reading times its scale,
// rounded to its resolution, an alarm as true (raised) or false, under the
// signal's id or its published name. What the runner's jsonl, CSV and other
// outputs write unless they are asked for the plug-in's own numbers.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "catalogue/catalogue.h"

namespace catalogue {

enum class Keys { Id, Name };

// The key the round's time stamp ("更新时间") goes under with ids.
inline constexpr const char* kUpdateTimeId = "update_time";

// One reading: published × scale, rounded to the resolution.
double engineering(double published, const Signal& s);

// The same as text at the resolution's decimals: "219.8", "0.972", "12".
std::string engineering_text(double published, const Signal& s);

// The snapshot's members as engineering values. Members the catalogue does
// not describe keep their value, under their name (the round's time under
// kUpdateTimeId with ids); AlertArray, which restates the alarms, is left out.
Json::Value engineering_values(const Json::Value& snapshot, Keys keys);

// What each of these published names is, keyed by name: {"id", "label",
// "quantity", "unit", "scale", "resolution"}, and for an alarm "alarm": true
// with its "side", "source", "phase", "kind", "level". For a page or any
// reader that turns published values into engineering ones itself.
Json::Value catalogue_json(const std::vector<std::string>& names);

// One signal's members of catalogue_json.
Json::Value signal_json(const Signal& s);

// The key of a published name: its id, or the name itself.
std::string key_of(const std::string& name, Keys keys);

// A column heading: the key and its unit, "feed_a.phase_a.voltage (V)";
// "(alarm)" for an alarm, which is written 1 or 0.
std::string column_heading(const std::string& name, Keys keys);

// A heading for people: the English label and its unit, "Cabinet temperature
// (°C)"; the name itself for a member the catalogue does not describe.
std::string label_heading(const std::string& name);

}  // namespace catalogue
