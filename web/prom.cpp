/*
 * Turns units' parsed snapshots, round facts and bus counters into Prometheus text in two steps.
 * prom_samples() resolves each reading through prom_signal(), scales it and appends a finished
 * line to the slot of its metric family. join_prom() then walks the families in table order and
 * writes each one's help and type once, above the lines of all units; format_prom() runs both
 * steps for a list of units. The steps share only the family index: a slot's position in by_family
 * is its position in families(), so order and count must agree between them.
 */
#include "web/prom.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_map>
#include <vector>

#include "catalogue/catalogue.h"
#include "counters/bus_counters.h"

namespace web {

namespace {

enum class Kind { Gauge, Counter };

// One metric family: its name (after the ktx6_ prefix), type and help line.
struct Family {
    // The name and help are borrowed pointers, also for the rows taken from the bus counter table,
    // so they must point to text that lasts as long as the program.
    const char* name;
    Kind kind;
    const char* help;
};

// The families in the order they are written. Scales turn the instrument's
// register resolution into base units: 0.1 V, 0.01 Hz, 0.01 A, 0.001 for a
// power factor, 0.1 % for an imbalance, kWh (after the device's own division
// by 100) for an energy, kvarh for a reactive one. A firmware with other resolutions changes one row.
constexpr Family kFamilies[] = {
    {"inline_phase_voltage_volts", Kind::Gauge, "Incoming line phase-to-neutral voltage."},
    {"inline_line_voltage_volts", Kind::Gauge, "Incoming line phase-to-phase voltage."},
    {"inline_frequency_hertz", Kind::Gauge, "Incoming line frequency."},
    {"inline_current_amperes", Kind::Gauge, "Incoming line phase current."},
    {"inline_active_power_watts", Kind::Gauge, "Incoming line active power per phase."},
    {"inline_total_active_power_watts", Kind::Gauge, "Incoming line active power, all phases."},
    {"inline_reactive_power_vars", Kind::Gauge, "Incoming line reactive power per phase."},
    {"inline_total_reactive_power_vars", Kind::Gauge, "Incoming line reactive power, all phases."},
    {"inline_apparent_power_volt_amperes", Kind::Gauge, "Incoming line apparent power per phase."},
    {"inline_total_apparent_power_volt_amperes", Kind::Gauge,
     "Incoming line apparent power, all phases."},
    {"inline_power_factor_ratio", Kind::Gauge, "Incoming line power factor per phase."},
    {"inline_total_power_factor_ratio", Kind::Gauge, "Incoming line combined power factor."},
    {"inline_active_energy_joules_total", Kind::Counter, "Incoming line active energy per phase."},
    {"inline_total_active_energy_joules_total", Kind::Counter,
     "Incoming line active energy, all phases."},
    {"inline_reactive_energy_var_seconds_total", Kind::Counter,
     "Incoming line reactive energy per phase."},
    {"inline_total_reactive_energy_var_seconds_total", Kind::Counter,
     "Incoming line reactive energy, all phases."},
    {"inline_neutral_earth_voltage_volts", Kind::Gauge, "Neutral-to-earth voltage."},
    {"inline_leakage_current_amperes", Kind::Gauge, "Leakage current."},
    {"inline_neutral_current_amperes", Kind::Gauge, "Neutral current."},
    {"inline_voltage_imbalance_ratio", Kind::Gauge, "Voltage imbalance."},
    {"inline_current_imbalance_ratio", Kind::Gauge, "Current imbalance."},
    {"inline_load_ratio", Kind::Gauge, "Load of the phase, as a fraction of its rating."},
    {"inline_alarm", Kind::Gauge, "Incoming line alarm state: 1 raised, 0 normal."},
    {"cabinet_temperature_celsius", Kind::Gauge, "Temperature inside the cabinet."},
    {"cabinet_humidity_ratio", Kind::Gauge, "Relative humidity inside the cabinet."},
    {"circuit_voltage_volts", Kind::Gauge, "Outgoing circuit voltage."},
    {"circuit_current_amperes", Kind::Gauge, "Outgoing circuit current."},
    {"circuit_active_power_watts", Kind::Gauge, "Outgoing circuit active power."},
    {"circuit_reactive_power_vars", Kind::Gauge, "Outgoing circuit reactive power."},
    {"circuit_apparent_power_volt_amperes", Kind::Gauge, "Outgoing circuit apparent power."},
    {"circuit_power_factor_ratio", Kind::Gauge, "Outgoing circuit power factor."},
    {"circuit_active_energy_joules_total", Kind::Counter, "Outgoing circuit active energy."},
    {"circuit_reactive_energy_var_seconds_total", Kind::Counter, "Outgoing circuit reactive energy."},
    {"circuit_current_harmonics_ratio", Kind::Gauge,
     "Outgoing circuit total harmonic content of the current."},
    {"circuit_load_ratio", Kind::Gauge, "Outgoing circuit load, as a fraction of its rating."},
    {"circuit_energy_meter_joules_total", Kind::Counter,
     "Outgoing circuit active energy meter (two-register total)."},
    {"circuit_state", Kind::Gauge,
     "Outgoing circuit alarm and switch state word; 0 is normal."},
    {"circuit_branch_current_amperes", Kind::Gauge, "Outgoing circuit current (current area)."},
    {"circuit_temperature_celsius", Kind::Gauge, "Outgoing circuit temperature."},
    {"circuit_switch_voltage_volts", Kind::Gauge, "Outgoing circuit switch voltage."},
    {"up", Kind::Gauge, "1 when the device's last round completed."},
    {"last_round_timestamp_seconds", Kind::Gauge, "When the device's last round completed."},
    {"round_duration_seconds", Kind::Gauge, "Duration of the device's last round."},
    {"round_duration_median_seconds", Kind::Gauge,
     "Median duration of the device's completed rounds."},
    {"cycle_duration_median_seconds", Kind::Gauge,
     "Median duration of a pass over every device on the link."},
    // Then the bus counters, from their table: the rounds, then the bus's.
};
// Counts every row of the fixed table, its energy counters included, not just the gauges.
constexpr std::size_t kGaugeFamilies = sizeof kFamilies / sizeof kFamilies[0];

const std::vector<Family>& families() {
    static const std::vector<Family> all = [] {
        std::vector<Family> f(std::begin(kFamilies), std::end(kFamilies));
        using Group = ktx6counters::Counter::Group;
        // Two passes put the round counters before the bus ones, whatever their order in the
        // table. Each counter must belong to one of these groups: kFamilyCount counts the whole
        // table, and the code indexes this list up to that count.
        for (const Group g : {Group::Round, Group::Bus})
            for (const auto& c : ktx6counters::kBusCounters)
                if (c.group == g) f.push_back({c.metric, Kind::Counter, c.help});
        return f;
    }();
    return all;
}
// Also serves as the "not found" result of family_index(), being one past the last valid index.
const std::size_t kFamilyCount = kGaugeFamilies + ktx6counters::kBusCounterCount;

// Looked up once per sample: a map, not a walk over the names.
std::size_t family_index(const std::string& metric) {
    // Built on the first call and only read afterwards. Were a name listed twice, emplace would
    // keep the first index.
    static const std::unordered_map<std::string, std::size_t> index = [] {
        std::unordered_map<std::string, std::size_t> m;
        for (std::size_t i = 0; i < kFamilyCount; ++i) m.emplace(families()[i].name, i);
        return m;
    }();
    const auto it = index.find(metric);
    return it == index.end() ? kFamilyCount : it->second;
}

std::string number_text(double v) {
    // Prometheus spells these values NaN, +Inf and -Inf, whereas to_chars would write "nan" and
    // "inf".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // 15 digits: a scaled single-precision reading shows as 220.2, not 220.20000000000002.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return std::string(buf, r.ptr);
}

// A reading the device published from single precision, as the decimal the
// instrument meant: 25.299999237060547 is 25.3.
double decimal(double v) {
    const float f = static_cast<float>(v);
    // Only a value that survives the trip through float unchanged is taken for single precision. A
    // true double such as 25.3 has no exact float and is returned as it came; NaN and infinities
    // are too.
    if (static_cast<double>(f) != v || !std::isfinite(f)) return v;
    // to_chars gives the shortest text that reads back as the same float. It adds no terminator,
    // so one byte is held back for the one strtod needs.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
    *r.ptr = '\0';
    return std::strtod(buf, nullptr);
}

std::string label_value(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    // Backslash, quote and newline are the characters the text format requires escaped in a label
    // value; a raw newline would end the sample line early. One pass over the input keeps the
    // added backslashes from being escaped again.
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

bool prom_signal(const std::string& name, PromSignal& out) {
    // Reset first, so a reused `out` carries nothing over from an earlier signal; after a false
    // return it holds the defaults.
    out = PromSignal{};
    const catalogue::Signal* sig = catalogue::described(name);
    if (!sig) return false;
    out.metric = sig->prom_family;
    out.side = sig->side;
    out.phase = sig->phase;
    out.circuit = sig->circuit;
    // The factor comes from the catalogue, and prom_samples() applies it to numeric readings.
    out.scale = sig->prom_scale;
    if (sig->is_alarm) {
        out.kind = sig->alarm.kind;
        out.level = sig->alarm.level;
    }
    return true;
}

PromSamples prom_samples(const PromUnit& u) {
    PromSamples out;
    std::vector<std::string>& samples = out.by_family;
    // One slot per family, left empty where the unit has no sample; join_prom() relies on the
    // positions.
    samples.resize(kFamilyCount);
    auto add = [&](const char* metric, const std::string& labels, double value) {
        const std::size_t f = family_index(metric);
        // A metric missing from the family table is dropped without notice, so a new catalogue
        // family needs a row in kFamilies to appear.
        if (f == kFamilyCount) return;
        std::string& out = samples[f];
        out += "ktx6_";
        out += metric;
        out += '{';
        out += labels;
        out += "} ";
        out += number_text(value);
        out += '\n';
    };
    {
        // The labels common to all of the unit's samples, with no trailing comma: each later label
        // brings its own. The two numbers need no escaping, while the site's texts do.
        std::string who = "unit=\"" + std::to_string(u.facts.unit) + "\",data_id=\"" +
                          std::to_string(u.facts.data_id) + "\"";
        // A site's cabinet: which bus, and which cabinet for people.
        if (!u.facts.bus.empty())
            who = "bus=\"" + label_value(u.facts.bus) + "\"," + who + ",cabinet=\"" +
                  label_value(u.facts.cabinet) + "\"";
        // Readings are served only from a round that just completed: with the
        // link down, or before any round (a cached record), they would read as
        // live. ktx6_up and the time stamp still say where the unit stands.
        const bool live = u.facts.have_round && u.facts.last_outcome == "ok";
        // Only the readings depend on a completed round; the bus figures further down are written
        // either way.
        if (live && u.snapshot.isObject()) {
            for (auto it = u.snapshot.begin(); it != u.snapshot.end(); ++it) {
                const std::string name = it.name();
                PromSignal s;
                if (!prom_signal(name, s)) continue;
                double value = 0;
                // The decimal is restored before scaling, so the float's error isn't multiplied
                // along with it. 2202 at a scale of 0.1 is printed as 220.2. Text becomes 1 or 0
                // without scaling, and other types give no sample.
                if (it->isNumeric()) value = decimal(it->asDouble()) * s.scale;
                else if (it->isString()) value = it->asString() == "告警" ? 1 : 0;
                else continue;
                std::string labels = who;
                // A label that doesn't apply is omitted rather than written empty; for circuit and
                // level, 0 means none.
                if (!s.side.empty()) labels += ",side=\"" + s.side + "\"";
                if (!s.phase.empty()) labels += ",phase=\"" + s.phase + "\"";
                if (s.circuit) labels += ",circuit=\"" + std::to_string(s.circuit) + "\"";
                if (!s.kind.empty()) labels += ",kind=\"" + s.kind + "\"";
                if (s.level) labels += ",level=\"" + std::to_string(s.level) + "\"";
                // The published name tells apart signals that share a family and all other labels.
                labels += ",name=\"" + label_value(name) + "\"";
                add(s.metric.c_str(), labels, value);
            }
        }
        const UnitFacts& f = u.facts;
        add("up", who, f.have_round && f.last_outcome == "ok" ? 1 : 0);
        // Without a round there is no time to report, and a zero would read as the start of the
        // Unix epoch.
        if (f.have_round) add("last_round_timestamp_seconds", who, f.last_completed_unix);
        // Milliseconds become seconds, the base unit the metric name promises.
        add("round_duration_seconds", who, f.round_ms_last / 1000);
        add("round_duration_median_seconds", who, f.round_ms_median / 1000);
        const Counters& c = f.counters;
        // `field` is a pointer to a member of Counters, so one row of the counter table supplies
        // both the family and its value.
        for (const auto& counter : ktx6counters::kBusCounters)
            add(counter.metric, who, static_cast<double>(c.*counter.field));
    }
    return out;
}

std::string join_prom(const std::vector<const PromSamples*>& units, double cycle_seconds) {
    // The pass time belongs to the link rather than to a unit, so it has no labels and is added
    // here instead of in prom_samples().
    const std::size_t cycle = family_index("cycle_duration_median_seconds");
    std::string text;
    // Families form the outer loop because the format wants all lines of a metric together under a
    // single header, whichever unit they come from.
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
        std::string samples;
        // A default-made PromSamples has no slots and simply adds nothing. The pointers themselves
        // must not be null.
        for (const PromSamples* u : units)
            if (i < u->by_family.size()) samples += u->by_family[i];
        // Zero is still written; only a negative value omits the pass time.
        if (i == cycle && cycle_seconds >= 0)
            samples = "ktx6_cycle_duration_median_seconds " + number_text(cycle_seconds) + "\n";
        // A family without samples gets no help or type lines either.
        if (samples.empty()) continue;
        const Family& f = families()[i];
        text += "# HELP ktx6_";
        text += f.name;
        text += ' ';
        text += f.help;
        text += "\n# TYPE ktx6_";
        text += f.name;
        text += f.kind == Kind::Counter ? " counter\n" : " gauge\n";
        text += samples;
    }
    return text;
}

std::string format_prom(const std::vector<PromUnit>& units, double cycle_seconds) {
    std::vector<PromSamples> samples;
    samples.reserve(units.size());
    for (const PromUnit& u : units) samples.push_back(prom_samples(u));
    // Addresses are taken only once `samples` is complete, since growth of the vector could move
    // its elements.
    std::vector<const PromSamples*> all;
    for (const PromSamples& s : samples) all.push_back(&s);
    return join_prom(all, cycle_seconds);
}

}  // namespace web
