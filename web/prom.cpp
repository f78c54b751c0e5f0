#include "web/prom.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace web {

namespace {

enum class Kind { Gauge, Counter };

// One metric family: its name (after the ktx6_ prefix), type and help line.
struct Family {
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
    {"rounds_completed_total", Kind::Counter, "Rounds that read every block."},
    {"rounds_abandoned_total", Kind::Counter, "Rounds given up on a fault."},
    {"bus_requests_total", Kind::Counter, "Modbus requests sent."},
    {"bus_replies_total", Kind::Counter, "Modbus replies taken."},
    {"bus_timeouts_total", Kind::Counter, "Requests with no reply in time."},
    {"bus_exceptions_total", Kind::Counter, "Modbus exception replies."},
    {"bus_crc_errors_total", Kind::Counter, "Replies with a bad CRC."},
    {"bus_length_errors_total", Kind::Counter, "Replies of the wrong length."},
    {"bus_link_errors_total", Kind::Counter, "Failures of the link itself."},
};
constexpr std::size_t kFamilyCount = sizeof kFamilies / sizeof kFamilies[0];

std::size_t family_index(const std::string& metric) {
    for (std::size_t i = 0; i < kFamilyCount; ++i)
        if (metric == kFamilies[i].name) return i;
    return kFamilyCount;
}

constexpr double kKwh = 3.6e6;  // joules

// Incoming-line fields, after "A面进线-".
constexpr struct {
    const char* field;
    const char* metric;
    const char* phase;
    double scale;
} kInline[] = {
    {"A相电压", "inline_phase_voltage_volts", "A", 0.1},
    {"B相电压", "inline_phase_voltage_volts", "B", 0.1},
    {"C相电压", "inline_phase_voltage_volts", "C", 0.1},
    {"AB线电压", "inline_line_voltage_volts", "AB", 0.1},
    {"BC线电压", "inline_line_voltage_volts", "BC", 0.1},
    {"CA线电压", "inline_line_voltage_volts", "CA", 0.1},
    {"频率", "inline_frequency_hertz", "", 0.01},
    {"A相电流", "inline_current_amperes", "A", 0.01},
    {"B相电流", "inline_current_amperes", "B", 0.01},
    {"C相电流", "inline_current_amperes", "C", 0.01},
    {"A相有功功率", "inline_active_power_watts", "A", 1},
    {"B相有功功率", "inline_active_power_watts", "B", 1},
    {"C相有功功率", "inline_active_power_watts", "C", 1},
    {"总有功功率", "inline_total_active_power_watts", "", 1},
    {"A相无功功率", "inline_reactive_power_vars", "A", 1},
    {"B相无功功率", "inline_reactive_power_vars", "B", 1},
    {"C相无功功率", "inline_reactive_power_vars", "C", 1},
    {"总无功功率", "inline_total_reactive_power_vars", "", 1},
    {"A相视在功率", "inline_apparent_power_volt_amperes", "A", 1},
    {"B相视在功率", "inline_apparent_power_volt_amperes", "B", 1},
    {"C相视在功率", "inline_apparent_power_volt_amperes", "C", 1},
    {"总无视在功率", "inline_total_apparent_power_volt_amperes", "", 1},
    {"A相功率因数", "inline_power_factor_ratio", "A", 0.001},
    {"B相功率因数", "inline_power_factor_ratio", "B", 0.001},
    {"C相功率因数", "inline_power_factor_ratio", "C", 0.001},
    {"合相功率因数", "inline_total_power_factor_ratio", "", 0.001},
    {"A相有功电能", "inline_active_energy_joules_total", "A", kKwh},
    {"B相有功电能", "inline_active_energy_joules_total", "B", kKwh},
    {"C相有功电能", "inline_active_energy_joules_total", "C", kKwh},
    {"总有功电能", "inline_total_active_energy_joules_total", "", kKwh},
    {"A相无功电能", "inline_reactive_energy_var_seconds_total", "A", kKwh},
    {"B相无功电能", "inline_reactive_energy_var_seconds_total", "B", kKwh},
    {"C相无功电能", "inline_reactive_energy_var_seconds_total", "C", kKwh},
    {"总无功电能", "inline_total_reactive_energy_var_seconds_total", "", kKwh},
    {"零地电压", "inline_neutral_earth_voltage_volts", "", 0.1},
    {"漏电", "inline_leakage_current_amperes", "", 0.01},
    {"零线电流", "inline_neutral_current_amperes", "", 0.01},
    {"电压不平衡", "inline_voltage_imbalance_ratio", "", 0.001},
    {"电流不平衡", "inline_current_imbalance_ratio", "", 0.001},
    {"A相负载百分比1", "inline_load_ratio", "A", 0.01},
    {"B相负载百分比2", "inline_load_ratio", "B", 0.01},
    {"C相负载百分比3", "inline_load_ratio", "C", 0.01},
};

// Circuit fields, after "A面出线N路回路数据-".
constexpr struct {
    const char* field;
    const char* metric;
    double scale;
} kCircuit[] = {
    {"电压", "circuit_voltage_volts", 0.1},
    {"电流", "circuit_current_amperes", 0.01},
    {"有功功率", "circuit_active_power_watts", 1},
    {"无功功率", "circuit_reactive_power_vars", 1},
    {"视在功率", "circuit_apparent_power_volt_amperes", 1},
    {"功率因数", "circuit_power_factor_ratio", 0.001},
    {"有功电能", "circuit_active_energy_joules_total", kKwh},
    {"无功电能", "circuit_reactive_energy_var_seconds_total", kKwh},
    {"总电流谐波含量", "circuit_current_harmonics_ratio", 0.01},
    {"负荷百分比", "circuit_load_ratio", 0.01},
};

bool starts_with(const std::string& s, std::size_t at, const char* prefix) {
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// A circuit number 1-24 at `at`; `at` moves past it.
bool circuit_number(const std::string& s, std::size_t& at, int& n) {
    n = 0;
    std::size_t digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 2) {
        n = n * 10 + (s[at] - '0');
        ++at;
        ++digits;
    }
    return digits > 0 && n >= 1 && n <= 24;
}

std::string number_text(double v) {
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
    if (static_cast<double>(f) != v || !std::isfinite(f)) return v;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
    *r.ptr = '\0';
    return std::strtod(buf, nullptr);
}

std::string label_value(const std::string& v) {
    std::string out;
    out.reserve(v.size());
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
    out = PromSignal{};
    if (name == "柜内温度") {
        out.metric = "cabinet_temperature_celsius";
        return true;
    }
    if (name == "柜内湿度") {
        out.metric = "cabinet_humidity_ratio";
        out.scale = 0.01;
        return true;
    }
    if (name.empty() || (name[0] != 'A' && name[0] != 'B')) return false;
    out.side = name.substr(0, 1);
    std::size_t at = 1;
    if (starts_with(name, at, "面进线报警状态-")) {
        out.metric = "inline_alarm";
        return true;
    }
    if (starts_with(name, at, "面进线-")) {
        const std::string field = name.substr(at + std::strlen("面进线-"));
        for (const auto& f : kInline)
            if (field == f.field) {
                out.metric = f.metric;
                out.phase = f.phase;
                out.scale = f.scale;
                return true;
            }
        return false;
    }
    if (starts_with(name, at, "面出线-")) {
        at += std::strlen("面出线-");
        struct {
            const char* before;
            const char* after;
            const char* metric;
            double scale;
        } const words[] = {
            {"有功电能", "", "circuit_energy_meter_joules_total", 0.01 * kKwh},
            {"电流", "", "circuit_branch_current_amperes", 0.01},
            {"第", "路报警及开关状态", "circuit_state", 1},
            {"第", "路温度", "circuit_temperature_celsius", 1},
            {"第", "路开关量电压", "circuit_switch_voltage_volts", 1},
        };
        for (const auto& w : words) {
            if (!starts_with(name, at, w.before)) continue;
            std::size_t p = at + std::strlen(w.before);
            int n = 0;
            if (!circuit_number(name, p, n) || name.compare(p, std::string::npos, w.after) != 0)
                continue;
            out.metric = w.metric;
            out.circuit = n;
            out.scale = w.scale;
            return true;
        }
        return false;
    }
    if (starts_with(name, at, "面出线")) {
        at += std::strlen("面出线");
        int n = 0;
        if (!circuit_number(name, at, n) || !starts_with(name, at, "路回路数据-")) return false;
        const std::string field = name.substr(at + std::strlen("路回路数据-"));
        for (const auto& f : kCircuit)
            if (field == f.field) {
                out.metric = f.metric;
                out.circuit = n;
                out.scale = f.scale;
                return true;
            }
    }
    return false;
}

std::string format_prom(const std::vector<PromUnit>& units, double cycle_seconds) {
    std::vector<std::string> samples(kFamilyCount);
    auto add = [&](const char* metric, const std::string& labels, double value) {
        const std::size_t f = family_index(metric);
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
    for (const PromUnit& u : units) {
        const std::string who = "unit=\"" + std::to_string(u.facts.unit) + "\",data_id=\"" +
                                std::to_string(u.facts.data_id) + "\"";
        if (u.snapshot.isObject()) {
            for (auto it = u.snapshot.begin(); it != u.snapshot.end(); ++it) {
                const std::string name = it.name();
                PromSignal s;
                if (!prom_signal(name, s)) continue;
                double value = 0;
                if (it->isNumeric()) value = decimal(it->asDouble()) * s.scale;
                else if (it->isString()) value = it->asString() == "告警" ? 1 : 0;
                else continue;
                std::string labels = who;
                if (!s.side.empty()) labels += ",side=\"" + s.side + "\"";
                if (!s.phase.empty()) labels += ",phase=\"" + s.phase + "\"";
                if (s.circuit) labels += ",circuit=\"" + std::to_string(s.circuit) + "\"";
                labels += ",name=\"" + label_value(name) + "\"";
                add(s.metric.c_str(), labels, value);
            }
        }
        const UnitFacts& f = u.facts;
        add("up", who, f.have_round && f.last_outcome == "ok" ? 1 : 0);
        if (f.have_round) add("last_round_timestamp_seconds", who, f.last_completed_unix);
        add("round_duration_seconds", who, f.round_ms_last / 1000);
        add("round_duration_median_seconds", who, f.round_ms_median / 1000);
        const Counters& c = f.counters;
        add("rounds_completed_total", who, static_cast<double>(c.rounds_completed));
        add("rounds_abandoned_total", who, static_cast<double>(c.rounds_abandoned));
        add("bus_requests_total", who, static_cast<double>(c.requests));
        add("bus_replies_total", who, static_cast<double>(c.replies));
        add("bus_timeouts_total", who, static_cast<double>(c.timeouts));
        add("bus_exceptions_total", who, static_cast<double>(c.exceptions));
        add("bus_crc_errors_total", who, static_cast<double>(c.crc_errors));
        add("bus_length_errors_total", who, static_cast<double>(c.length_errors));
        add("bus_link_errors_total", who, static_cast<double>(c.link_errors));
    }
    if (cycle_seconds >= 0) {
        std::string& out = samples[family_index("cycle_duration_median_seconds")];
        out = "ktx6_cycle_duration_median_seconds " + number_text(cycle_seconds) + "\n";
    }

    std::string text;
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
        if (samples[i].empty()) continue;
        const Family& f = kFamilies[i];
        text += "# HELP ktx6_";
        text += f.name;
        text += ' ';
        text += f.help;
        text += "\n# TYPE ktx6_";
        text += f.name;
        text += f.kind == Kind::Counter ? " counter\n" : " gauge\n";
        text += samples[i];
    }
    return text;
}

}  // namespace web
