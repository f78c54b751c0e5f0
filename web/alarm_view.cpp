/*
 * Works out which readings an alarm is about and adds that, with the catalogue's fields, to the
 * alarms in a JSON list. describe_alarms() looks up each alarm by name and asks alarm_subjects()
 * for its readings, which finds them by building the ids they would have and comparing these with
 * the signals passed in. That list is expected to come from described(), so a reading absent from
 * it is not named.
 */
#include "web/alarm_view.h"

#include <cstring>

namespace web {

namespace {

// An incoming-line alarm's kind, the field of the feed's id it concerns, and
// whether that field is one per phase.
constexpr struct {
    // Compared with the catalogue's kind as it stands, so the spelling has to match exactly; a
    // kind without a row here yields no readings.
    const char* kind;
    const char* field;
    bool phased;
} kSubjects[] = {
    {"phase_loss", "voltage", true},
    {"undervoltage", "voltage", true},
    {"overvoltage", "voltage", true},
    {"undercurrent", "current", true},
    {"overcurrent", "current", true},
    {"overload", "active_power", true},
    {"voltage_imbalance", "voltage_imbalance", false},
    {"current_imbalance", "current_imbalance", false},
    {"underfrequency", "frequency", false},
    {"overfrequency", "frequency", false},
    {"neutral_earth_voltage_high", "neutral_earth_voltage", false},
    {"zero_sequence_current_high", "neutral_current", false},
    {"leakage_current_high", "leakage_current", false},
};

// Changes ASCII letters only, whatever the locale, which is enough for side and phase letters in
// ids.
std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The size test comes first: with a longer tail the subtraction would wrap around and compare()
// would throw.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<std::string> alarm_subjects(const catalogue::Signal& alarm,
                                        const std::vector<catalogue::Signal>& all) {
    std::vector<std::string> out;
    if (alarm.alarm.source == "circuit") {
        out.push_back(alarm.name);
        return out;
    }
    if (alarm.alarm.source != "feed") return out;
    const std::string feed = "feed_" + lower(alarm.side) + ".";
    for (const auto& k : kSubjects) {
        if (alarm.alarm.kind != k.kind) continue;
        for (const catalogue::Signal& s : all) {
            // Leaves only plain readings of the alarm's own side: no alarms, no circuits.
            if (s.is_alarm || s.circuit != 0 || s.side != alarm.side) continue;
            bool match = false;
            // An undervoltage of side B, phase A looks for \"feed_b.phase_a.voltage\". Without a
            // phase, each id that starts with \"feed_b.phase_\" and ends in \".voltage\" matches;
            // the dot keeps a longer field name with the same ending out.
            if (!k.phased)
                match = s.id == feed + k.field;
            else if (!alarm.phase.empty())
                match = s.id == feed + "phase_" + lower(alarm.phase) + "." + k.field;
            else  // every phase of the side
                match = s.id.rfind(feed + "phase_", 0) == 0 && ends_with(s.id, std::string(".") + k.field);
            if (match) out.push_back(s.name);
        }
    }
    return out;
}

void describe_alarms(Json::Value& list, const std::vector<catalogue::Signal>& all) {
    if (!list.isArray()) return;
    for (Json::Value& a : list) {
        catalogue::Signal s;
        // An entry the catalogue cannot describe gets none of the added fields, and the rest of
        // the list is still handled.
        if (!a.isObject() || !catalogue::describe(a["name"].asString(), s)) continue;
        a["label"] = s.label;
        a["side"] = s.side;
        a["source"] = s.alarm.source;
        a["phase"] = s.phase;
        a["kind"] = s.alarm.kind;
        a["level"] = s.alarm.level;
        // Present only for a circuit's alarm; 0 means the signal belongs to no circuit.
        if (s.circuit) a["circuit"] = s.circuit;
        // Set to an array before anything is added, so it is an empty list and not null when no
        // reading matches.
        Json::Value& about = a["about"] = Json::Value(Json::arrayValue);
        for (const std::string& n : alarm_subjects(s, all)) about.append(n);
    }
}

std::vector<catalogue::Signal> described(const std::vector<std::string>& names) {
    std::vector<catalogue::Signal> out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        catalogue::Signal s;
        // Names without a description are dropped, so positions in the result need not match those
        // in `names`.
        if (catalogue::describe(n, s)) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace web
