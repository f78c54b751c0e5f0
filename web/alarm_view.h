// What the page says of an alarm: its label and structured fields from the
// catalogue, and the readings it is about, which the page marks.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "catalogue/catalogue.h"

namespace web {

// The published names of the readings an alarm is about: for an
// incoming-line alarm those of its side with the quantity its kind concerns,
// of its phase when it has one (an undervoltage of phase B: that phase's
// voltage); for a circuit's state word the word itself. `all`: the described
// signals of the snapshot.
std::vector<std::string> alarm_subjects(const catalogue::Signal& alarm,
                                        const std::vector<catalogue::Signal>& all);

// Adds to each alarm of `list` (objects with "name") its "label", "side",
// "source", "phase", "kind", "level" and "about".
void describe_alarms(Json::Value& list, const std::vector<catalogue::Signal>& all);

// The snapshot's signals the catalogue describes, in order.
std::vector<catalogue::Signal> described(const std::vector<std::string>& names);

}  // namespace web
