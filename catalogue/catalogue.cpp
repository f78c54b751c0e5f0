/*
 * Turns a signal name that the plug-in publishes into a description: a stable id, a group, a
 * label, a unit and the scales for display and for a metric family. The start of the name picks a
 * branch, which parses out the side, circuit number, phase or alarm level and matches the rest
 * against constant tables, whose rows take most of their texts from the plug-in's own formats. The
 * profile is applied on top of that default. Callers can have a name described afresh or take a
 * pointer into a cache that each thread keeps for itself and that is dropped when the profile's
 * generation changes.
 */
#include "catalogue/catalogue.h"

#include "catalogue/profile.h"
#include "publish/signal_tables.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>

namespace catalogue {

namespace {

// 1 kWh is 1000 W for 3600 s. The same factor takes kvarh to var seconds, so the reactive energy
// rows use it too.
constexpr double kKwh = 3.6e6;  // joules

// One field of a group: the text after the group's prefix, and what it is.
struct Field {
    const char* text;      // the name's tail, as the plug-in's tables publish it
    const char* id;        // after the group's id
    const char* label;     // after the group's label
    const char* phase;     // "" when none
    const char* quantity;
    const char* unit;
    // The scale takes the published number to the unit, and the resolution is the smallest step in
    // that unit, after scaling. A circuit's active energy has scale 1 and resolution 0.01: it
    // arrives in kWh and carries two decimals.
    double scale, resolution;
    // Rows for the phases of one measurement share a family and differ in phase, so their
    // prom_scale must lead to the same base unit.
    const char* prom_family;
    // Goes from the published number straight to the family's base unit, not on top of scale. A
    // voltage imbalance of 25 is 2.5 % by scale 0.1, and the ratio 0.025 by prom_scale 0.001.
    double prom_scale;
};

// A published name's field: the text of its format after the group's "-".
constexpr const char* tail(const char* format) {
    // Walks to the first "-" only, so a later one stays part of the tail. It is constexpr so that
    // the tables can be built from the formats at compile time.
    const char* p = format;
    while (*p && *p != '-') ++p;
    // The result points into the format itself and owns nothing. A format without a "-" is
    // returned whole.
    return *p ? p + 1 : format;
}

// Incoming-line fields, after "A面进线-": the plug-in's formats' tails, in
// the order of its tables (publish/signal_tables.h).
constexpr Field kFeed[] = {
    {tail(ktx6::kInlineFormats[0]), "phase_a.voltage", "phase A voltage", "A", "voltage", "V", 0.1, 0.1, "inline_phase_voltage_volts", 0.1},
    {tail(ktx6::kInlineFormats[1]), "phase_b.voltage", "phase B voltage", "B", "voltage", "V", 0.1, 0.1, "inline_phase_voltage_volts", 0.1},
    {tail(ktx6::kInlineFormats[2]), "phase_c.voltage", "phase C voltage", "C", "voltage", "V", 0.1, 0.1, "inline_phase_voltage_volts", 0.1},
    {tail(ktx6::kInlineFormats[3]), "line_ab.voltage", "line AB voltage", "AB", "voltage", "V", 0.1, 0.1, "inline_line_voltage_volts", 0.1},
    {tail(ktx6::kInlineFormats[4]), "line_bc.voltage", "line BC voltage", "BC", "voltage", "V", 0.1, 0.1, "inline_line_voltage_volts", 0.1},
    {tail(ktx6::kInlineFormats[5]), "line_ca.voltage", "line CA voltage", "CA", "voltage", "V", 0.1, 0.1, "inline_line_voltage_volts", 0.1},
    {tail(ktx6::kInlineFormats[6]), "frequency", "frequency", "", "frequency", "Hz", 0.01, 0.01, "inline_frequency_hertz", 0.01},
    {tail(ktx6::kInlineFormats[7]), "phase_a.current", "phase A current", "A", "current", "A", 0.01, 0.01, "inline_current_amperes", 0.01},
    {tail(ktx6::kInlineFormats[8]), "phase_b.current", "phase B current", "B", "current", "A", 0.01, 0.01, "inline_current_amperes", 0.01},
    {tail(ktx6::kInlineFormats[9]), "phase_c.current", "phase C current", "C", "current", "A", 0.01, 0.01, "inline_current_amperes", 0.01},
    {tail(ktx6::kInlineFormats[10]), "phase_a.active_power", "phase A active power", "A", "active_power", "W", 1, 1, "inline_active_power_watts", 1},
    {tail(ktx6::kInlineFormats[11]), "phase_b.active_power", "phase B active power", "B", "active_power", "W", 1, 1, "inline_active_power_watts", 1},
    {tail(ktx6::kInlineFormats[12]), "phase_c.active_power", "phase C active power", "C", "active_power", "W", 1, 1, "inline_active_power_watts", 1},
    {tail(ktx6::kInlineFormats[13]), "total.active_power", "total active power", "", "active_power", "W", 1, 1, "inline_total_active_power_watts", 1},
    {tail(ktx6::kInlineFormats[14]), "phase_a.reactive_power", "phase A reactive power", "A", "reactive_power", "var", 1, 1, "inline_reactive_power_vars", 1},
    {tail(ktx6::kInlineFormats[15]), "phase_b.reactive_power", "phase B reactive power", "B", "reactive_power", "var", 1, 1, "inline_reactive_power_vars", 1},
    {tail(ktx6::kInlineFormats[16]), "phase_c.reactive_power", "phase C reactive power", "C", "reactive_power", "var", 1, 1, "inline_reactive_power_vars", 1},
    {tail(ktx6::kInlineFormats[17]), "total.reactive_power", "total reactive power", "", "reactive_power", "var", 1, 1, "inline_total_reactive_power_vars", 1},
    {tail(ktx6::kInlineFormats[18]), "phase_a.apparent_power", "phase A apparent power", "A", "apparent_power", "VA", 1, 1, "inline_apparent_power_volt_amperes", 1},
    {tail(ktx6::kInlineFormats[19]), "phase_b.apparent_power", "phase B apparent power", "B", "apparent_power", "VA", 1, 1, "inline_apparent_power_volt_amperes", 1},
    {tail(ktx6::kInlineFormats[20]), "phase_c.apparent_power", "phase C apparent power", "C", "apparent_power", "VA", 1, 1, "inline_apparent_power_volt_amperes", 1},
    {tail(ktx6::kInlineFormats[21]), "total.apparent_power", "total apparent power", "", "apparent_power", "VA", 1, 1, "inline_total_apparent_power_volt_amperes", 1},
    {tail(ktx6::kInlineFormats[22]), "phase_a.power_factor", "phase A power factor", "A", "power_factor", "", 0.001, 0.001, "inline_power_factor_ratio", 0.001},
    {tail(ktx6::kInlineFormats[23]), "phase_b.power_factor", "phase B power factor", "B", "power_factor", "", 0.001, 0.001, "inline_power_factor_ratio", 0.001},
    {tail(ktx6::kInlineFormats[24]), "phase_c.power_factor", "phase C power factor", "C", "power_factor", "", 0.001, 0.001, "inline_power_factor_ratio", 0.001},
    {tail(ktx6::kInlineFormats[25]), "total.power_factor", "total power factor", "", "power_factor", "", 0.001, 0.001, "inline_total_power_factor_ratio", 0.001},
    // The device publishes energies already divided by 100: whole kWh.
    {tail(ktx6::kInlineEnergyFormats[0]), "phase_a.active_energy", "phase A active energy", "A", "active_energy", "kWh", 1, 1, "inline_active_energy_joules_total", kKwh},
    {tail(ktx6::kInlineEnergyFormats[1]), "phase_b.active_energy", "phase B active energy", "B", "active_energy", "kWh", 1, 1, "inline_active_energy_joules_total", kKwh},
    {tail(ktx6::kInlineEnergyFormats[2]), "phase_c.active_energy", "phase C active energy", "C", "active_energy", "kWh", 1, 1, "inline_active_energy_joules_total", kKwh},
    {tail(ktx6::kInlineEnergyFormats[3]), "total.active_energy", "total active energy", "", "active_energy", "kWh", 1, 1, "inline_total_active_energy_joules_total", kKwh},
    {tail(ktx6::kInlineEnergyFormats[4]), "phase_a.reactive_energy", "phase A reactive energy", "A", "reactive_energy", "kvarh", 1, 1, "inline_reactive_energy_var_seconds_total", kKwh},
    {tail(ktx6::kInlineEnergyFormats[5]), "phase_b.reactive_energy", "phase B reactive energy", "B", "reactive_energy", "kvarh", 1, 1, "inline_reactive_energy_var_seconds_total", kKwh},
    {tail(ktx6::kInlineEnergyFormats[6]), "phase_c.reactive_energy", "phase C reactive energy", "C", "reactive_energy", "kvarh", 1, 1, "inline_reactive_energy_var_seconds_total", kKwh},
    {tail(ktx6::kInlineEnergyFormats[7]), "total.reactive_energy", "total reactive energy", "", "reactive_energy", "kvarh", 1, 1, "inline_total_reactive_energy_var_seconds_total", kKwh},
    {tail(ktx6::kInlineStatusFormats[0]), "neutral_earth_voltage", "neutral-to-earth voltage", "", "voltage", "V", 0.1, 0.1, "inline_neutral_earth_voltage_volts", 0.1},
    {tail(ktx6::kInlineStatusFormats[1]), "leakage_current", "leakage current", "", "current", "A", 0.01, 0.01, "inline_leakage_current_amperes", 0.01},
    {tail(ktx6::kInlineStatusFormats[2]), "neutral_current", "neutral current", "", "current", "A", 0.01, 0.01, "inline_neutral_current_amperes", 0.01},
    {tail(ktx6::kInlineStatusFormats[3]), "voltage_imbalance", "voltage imbalance", "", "imbalance", "%", 0.1, 0.1, "inline_voltage_imbalance_ratio", 0.001},
    {tail(ktx6::kInlineStatusFormats[4]), "current_imbalance", "current imbalance", "", "imbalance", "%", 0.1, 0.1, "inline_current_imbalance_ratio", 0.001},
    {tail(ktx6::kInlineStatusFormats[5]), "phase_a.load", "phase A load", "A", "load", "%", 1, 1, "inline_load_ratio", 0.01},
    {tail(ktx6::kInlineStatusFormats[6]), "phase_b.load", "phase B load", "B", "load", "%", 1, 1, "inline_load_ratio", 0.01},
    {tail(ktx6::kInlineStatusFormats[7]), "phase_c.load", "phase C load", "C", "load", "%", 1, 1, "inline_load_ratio", 0.01},
};
// Only the number of rows is checked. Which id, unit and scale go with a text rests on the index
// given to tail(), so a change of order in the plug-in's tables has to be carried over here by
// hand.
static_assert(std::size(kFeed) == std::size(ktx6::kInlineFormats) + std::size(ktx6::kInlineEnergyFormats) +
                                     std::size(ktx6::kInlineStatusFormats),
              "one field per incoming-line signal of the plug-in's tables");

// Circuit fields, after "A面出线N路回路数据-", likewise.
constexpr Field kCircuit[] = {
    {tail(ktx6::kOutlineMeasureFormats[0]), "voltage", "voltage", "", "voltage", "V", 0.1, 0.1, "circuit_voltage_volts", 0.1},
    {tail(ktx6::kOutlineMeasureFormats[1]), "current", "current", "", "current", "A", 0.01, 0.01, "circuit_current_amperes", 0.01},
    {tail(ktx6::kOutlineMeasureFormats[2]), "active_power", "active power", "", "active_power", "W", 1, 1, "circuit_active_power_watts", 1},
    {tail(ktx6::kOutlineMeasureFormats[3]), "reactive_power", "reactive power", "", "reactive_power", "var", 1, 1, "circuit_reactive_power_vars", 1},
    {tail(ktx6::kOutlineMeasureFormats[4]), "apparent_power", "apparent power", "", "apparent_power", "VA", 1, 1, "circuit_apparent_power_volt_amperes", 1},
    {tail(ktx6::kOutlineMeasureFormats[5]), "power_factor", "power factor", "", "power_factor", "", 0.001, 0.001, "circuit_power_factor_ratio", 0.001},
    // Published already divided by 100: kWh with two decimals.
    {tail(ktx6::kOutlineEnergyFormats[0]), "active_energy", "active energy", "", "active_energy", "kWh", 1, 0.01, "circuit_active_energy_joules_total", kKwh},
    {tail(ktx6::kOutlineEnergyFormats[1]), "reactive_energy", "reactive energy", "", "reactive_energy", "kvarh", 1, 0.01, "circuit_reactive_energy_var_seconds_total", kKwh},
    {tail(ktx6::kOutlineLoadFormats[0]), "current_harmonics", "current harmonic content", "", "harmonics", "%", 1, 1, "circuit_current_harmonics_ratio", 0.01},
    {tail(ktx6::kOutlineLoadFormats[1]), "load", "load", "", "load", "%", 1, 1, "circuit_load_ratio", 0.01},
};
// Fails to compile when the plug-in's tables gain or lose a circuit signal, but, as with the feed
// rows, it does not notice a changed order.
static_assert(std::size(kCircuit) == std::size(ktx6::kOutlineMeasureFormats) +
                                        std::size(ktx6::kOutlineEnergyFormats) +
                                        std::size(ktx6::kOutlineLoadFormats),
              "one field per circuit signal of the plug-in's tables");

// The circuits' one-word areas, after "A面出线-": the text before and after
// the circuit number.
struct WordField {
    // Several rows start with the same text, so a match here alone decides nothing: the number and
    // the text after it must fit as well.
    const char* before;
    const char* after;
    // The field's text is not read for these rows; before and after do the matching in its place.
    Field field;
};
// The energy meter counts hundredths of a kWh, unlike the energy in the circuit data above: 250 is
// 2.5 kWh by its scale, and 9,000,000 J by 0.01 times 3.6e6.
const WordField kCircuitWords[] = {
    {"有功电能", "", {"", "energy_meter", "energy meter", "", "active_energy", "kWh", 0.01, 0.01, "circuit_energy_meter_joules_total", 0.01 * kKwh}},
    {"电流", "", {"", "branch_current", "current (current area)", "", "current", "A", 0.01, 0.01, "circuit_branch_current_amperes", 0.01}},
    {"第", "路报警及开关状态", {"", "state", "alarm and switch state", "", "state", "", 1, 1, "circuit_state", 1}},
    // Published already in tenths of a degree.
    {"第", "路温度", {"", "temperature", "temperature", "", "temperature", "°C", 1, 0.1, "circuit_temperature_celsius", 1}},
    {"第", "路开关量电压", {"", "switch_voltage", "switch voltage", "", "voltage", "V", 1, 1, "circuit_switch_voltage_volts", 1}},
};

// These texts are whole names, compared as they stand, since the cabinet's signals belong to
// neither side. Their ids are complete too and get no prefix.
constexpr Field kCabinet[] = {
    {ktx6::kCabinetTemperatureSignal, "cabinet.temperature", "Cabinet temperature", "", "temperature", "°C", 1, 1, "cabinet_temperature_celsius", 1},
    {ktx6::kCabinetHumiditySignal, "cabinet.humidity", "Cabinet humidity", "", "humidity", "%RH", 1, 1, "cabinet_humidity_ratio", 0.01},
};

// The incoming-line alarms' kinds, after the phase if there is one.
struct Kind {
    const char* text;
    const char* kind;
    const char* label;
};
// No text here is the beginning of another, so the order of the rows does not matter. A new kind
// that begins like an existing one still works, because a row is taken only if nothing but a level
// follows it.
constexpr Kind kAlarmKinds[] = {
    {"缺相", "phase_loss", "phase loss"},
    {"欠压", "undervoltage", "undervoltage"},
    {"过压", "overvoltage", "overvoltage"},
    {"欠电流", "undercurrent", "undercurrent"},
    {"过电流", "overcurrent", "overcurrent"},
    {"功率过载", "overload", "power overload"},
    {"电压不平衡", "voltage_imbalance", "voltage imbalance"},
    {"电流不平衡", "current_imbalance", "current imbalance"},
    {"欠频率", "underfrequency", "underfrequency"},
    {"过频率", "overfrequency", "overfrequency"},
    {"零地电压高", "neutral_earth_voltage_high", "neutral-to-earth voltage high"},
    {"零序电流高", "zero_sequence_current_high", "zero-sequence current high"},
    {"漏电流高", "leakage_current_high", "leakage current high"},
    {"接线错误", "wiring_error", "wiring error"},
};
// The level is a suffix of the alarm's name. An alarm without one gets level 0, which leaves the
// level out of its id and label.
constexpr struct {
    const char* text;
    int level;
} kLevels[] = {{"一级", 1}, {"二级", 2}};

// Offsets count bytes, not characters, and the Chinese texts take several bytes each. `at` may
// equal the size of the string, which matches only an empty prefix, but beyond it compare() throws
// std::out_of_range.
bool starts_with(const std::string& s, std::size_t at, const char* prefix) {
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// A circuit number 1-24 without a leading zero at `at`; `at` moves past it.
bool circuit_number(const std::string& s, std::size_t& at, int& n) {
    n = 0;
    std::size_t digits = 0;
    // Stops after two digits, so n cannot overflow. Of "100" it reads 10 and leaves the last "0",
    // which the caller's comparison of the following text then rejects.
    while (at + digits < s.size() && s[at + digits] >= '0' && s[at + digits] <= '9' && digits < 2)
        n = n * 10 + (s[at + digits++] - '0');
    // "05" is refused although 5 is in range, so that each circuit has one spelling only. On
    // failure `at` has not moved, but n may hold a partial or rejected number.
    if (digits == 0 || s[at] == '0' || n < 1 || n > 24) return false;
    at += digits;
    return true;
}

// Whatever is not "A" becomes "b", so the side must already have been checked; describe_default
// lets only A and B through.
std::string lower(const std::string& side) { return side == "A" ? "a" : "b"; }

// Copies what depends on the field alone. The id, group, label, phase and circuit depend on where
// the field was found and are set by the caller.
void take(const Field& f, Signal& out) {
    out.quantity = f.quantity;
    out.unit = f.unit;
    out.scale = f.scale;
    out.resolution = f.resolution;
    out.prom_family = f.prom_family;
    out.prom_scale = f.prom_scale;
}

// Pads the number to two digits, unlike the published name and the label: side A, circuit 3 gives
// "circuit_a03". With one letter and a number up to 24 the text is 11 characters, well within the
// buffer.
std::string circuit_id(const std::string& side, int n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "circuit_%s%02d", lower(side).c_str(), n);
    return buf;
}

std::string circuit_label(const std::string& side, int n) {
    return "Circuit " + side + std::to_string(n);
}

// Needs out.side to be set and `at` to stand just after the prefix. The rest of the name must
// equal a row's text in full; the phase A voltage of side B gets the id "feed_b.phase_a.voltage".
bool describe_feed(const std::string& name, std::size_t at, Signal& out) {
    const std::string field = name.substr(at);
    for (const Field& f : kFeed) {
        if (field != f.text) continue;
        take(f, out);
        out.phase = f.phase;
        out.id = "feed_" + lower(out.side) + "." + f.id;
        out.group = "feed_" + lower(out.side);
        out.label = "Feed " + out.side + ", " + f.label;
        return true;
    }
    return false;
}

// "C相欠电流二级": the phase, the kind and the level from the parts.
void describe_feed_alarm(const std::string& name, std::size_t at, Signal& out) {
    // Set before the parsing, because the caller reports success for every name with the alarm
    // prefix, even when no kind matches below.
    out.quantity = "alarm";
    out.prom_family = "inline_alarm";
    out.is_alarm = true;
    out.alarm.source = "feed";
    out.group = "feed_" + lower(out.side) + ".alarm";
    std::string phase;
    // The length is tested first so that the look past the letter stays inside the string. A
    // letter without "相" after it is not a phase and stays in the text to be matched.
    if (at + 1 < name.size() && name[at] >= 'A' && name[at] <= 'C' && starts_with(name, at + 1, "相")) {
        phase = name.substr(at, 1);
        at += 1 + std::strlen("相");
    }
    for (const Kind& k : kAlarmKinds) {
        if (!starts_with(name, at, k.text)) continue;
        std::size_t end = at + std::strlen(k.text);
        int level = 0;
        for (const auto& l : kLevels)
            if (name.compare(end, std::string::npos, l.text) == 0) {
                // After a match `end` is the end of the name, so the remaining level compares
                // against an empty rest and cannot match too.
                level = l.level;
                end = name.size();
            }
        // Text left over after the kind and level means that this row does not fit. Nothing has
        // been written to the kind, level or id yet, so the next row starts clean.
        if (end != name.size()) continue;
        out.phase = phase;
        out.alarm.kind = k.kind;
        out.alarm.level = level;
        const std::string where = phase.empty() ? "" : "phase " + phase + " ";
        const std::string staged = level ? " level " + std::to_string(level) : "";
        // On side A, "C相欠电流二级" becomes "feed_a.alarm.phase_c.undercurrent_2", labelled "Feed A,
        // phase C undercurrent level 2".
        out.id = "feed_" + lower(out.side) + ".alarm." +
                 (phase.empty() ? "" : "phase_" + std::string(1, phase[0] - 'A' + 'a') + ".") +
                 k.kind + (level ? "_" + std::to_string(level) : "");
        out.label = "Feed " + out.side + ", " + where + k.label + staged;
        return;
    }
    // Still this side's alarm, for the series it belongs to; no id of its own.
    out.label = "Feed " + out.side + " alarm";
}

// Tries the rows in turn, each from the same `at`, with its own position p behind the leading
// text. For "第3路温度" the number is 3 and the rest "路温度" must end the name exactly, which gives
// "circuit_a03.temperature" on side A.
bool describe_circuit_word(const std::string& name, std::size_t at, Signal& out) {
    for (const WordField& w : kCircuitWords) {
        if (!starts_with(name, at, w.before)) continue;
        std::size_t p = at + std::strlen(w.before);
        int n = 0;
        if (!circuit_number(name, p, n) || name.compare(p, std::string::npos, w.after) != 0)
            continue;
        take(w.field, out);
        out.circuit = n;
        out.id = circuit_id(out.side, n) + "." + w.field.id;
        // The group carries the quantity's area but not the circuit number, so the same word of
        // all circuits on a side falls into one group.
        out.group = "circuit_" + lower(out.side) + "." + w.field.id;
        out.label = circuit_label(out.side, n) + " " + w.field.label;
        // The state covers alarms and the switch together, so it gets an alarm source and kind,
        // but is_alarm is not set as it is for the feed's alarms.
        if (out.quantity == "state") {
            out.alarm.source = "circuit";
            out.alarm.kind = "circuit_state";
        }
        return true;
    }
    return false;
}

bool describe_circuit(const std::string& name, std::size_t at, Signal& out) {
    int n = 0;
    // The number has to be read first: it moves `at`, and the fixed text is looked for behind it.
    // The substr() below relies on the same moved position.
    if (!circuit_number(name, at, n) || !starts_with(name, at, "路回路数据-")) return false;
    const std::string field = name.substr(at + std::strlen("路回路数据-"));
    for (const Field& f : kCircuit) {
        if (field != f.text) continue;
        take(f, out);
        out.circuit = n;
        out.id = circuit_id(out.side, n) + "." + f.id;
        out.group = "circuit_" + lower(out.side);
        out.label = circuit_label(out.side, n) + " " + f.label;
        return true;
    }
    return false;
}

// The description by the default profile.
bool describe_default(const std::string& name, Signal& out) {
    // Clears what an earlier name may have left in `out`, so callers can reuse one object. After a
    // false return it can still hold the name and the side.
    out = Signal{};
    out.name = name;
    for (const Field& f : kCabinet) {
        if (name != f.text) continue;
        take(f, out);
        out.id = f.id;
        out.group = "cabinet";
        out.label = f.label;
        return true;
    }
    if (name.empty() || (name[0] != 'A' && name[0] != 'B')) return false;
    // Set before any branch runs, since the ids, groups and labels are all built from it.
    out.side = name.substr(0, 1);
    const std::size_t at = 1;
    if (starts_with(name, at, "面进线报警状态-")) {
        describe_feed_alarm(name, at + std::strlen("面进线报警状态-"), out);
        return true;
    }
    if (starts_with(name, at, "面进线-")) return describe_feed(name, at + std::strlen("面进线-"), out);
    // Must come before the test without the "-", which this prefix also satisfies. The other way
    // round, these names would go to describe_circuit, which finds no digit at the "-" and refuses
    // them.
    if (starts_with(name, at, "面出线-"))
        return describe_circuit_word(name, at + std::strlen("面出线-"), out);
    if (starts_with(name, at, "面出线")) return describe_circuit(name, at + std::strlen("面出线"), out);
    return false;
}

}  // namespace

// The profile only sees signals that the default description recognises; it cannot make an unknown
// name known. On false the contents of `out` are not a usable description.
bool describe(const std::string& name, Signal& out) {
    if (!describe_default(name, out)) return false;
    apply_profile(out);
    return true;
}

// Returns null for an unknown name. The cache of the calling thread owns the result, and a later
// call on that thread may clear it, so copy the signal to keep it longer or to hand it to another
// thread.
const Signal* described(const std::string& name) {
    // A round of ~900 values described anew each time was a fifth of the
    // runner's CPU. The names are the plug-in's; the bound only keeps a
    // stream of names it never publishes from growing the table for ever.
    constexpr std::size_t kMaxKept = 4096;
    struct Kept {
        unsigned generation = 0;
        std::unordered_map<std::string, std::unique_ptr<Signal>> by_name;
    };
    // One table per thread needs no lock, at the price of describing a name once in each thread
    // that asks for it.
    thread_local Kept kept;
    // Read before anything is described. If the profile changes meanwhile, the new entry is filed
    // under the old number and goes at the next call; read afterwards, it could pass for current.
    const unsigned generation = profile_generation();
    // Checked ahead of the lookup, so with 4096 names kept the next call empties the table even if
    // its own name is among them.
    if (kept.generation != generation || kept.by_name.size() >= kMaxKept) {
        kept.by_name.clear();
        kept.generation = generation;
    }
    auto it = kept.by_name.find(name);
    if (it == kept.by_name.end()) {
        auto s = std::make_unique<Signal>();
        // An unknown name is kept as a null entry, so asking for it again costs a lookup and not
        // another pass through the tables.
        if (!describe(name, *s)) s.reset();
        it = kept.by_name.emplace(name, std::move(s)).first;
    }
    return it->second.get();
}

int decimals(double resolution) {
    int d = 0;
    // Counts the multiplications by ten until the value is whole: 0.01 goes to 0.1 and 1, giving
    // 2, while 1 or 0 gives 0. The tolerance absorbs binary rounding, as 0.1 has no exact double,
    // and the limit of 6 ends the loop for values that never become whole, such as a third.
    for (double r = resolution; d < 6 && std::fabs(r - std::round(r)) > 1e-9; r *= 10) ++d;
    return d;
}

}  // namespace catalogue
