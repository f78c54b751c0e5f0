#include "tools/ktx6-host/table_view.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ktx6host {

namespace {

constexpr int kCircuits = 24;
constexpr std::size_t kAlarmsShown = 16;  // the rest are counted, not listed

/* Label, the three per-phase member suffixes of an incoming line. */
struct PhaseRow {
    const char* label;
    const char* suffix[3];
};
constexpr PhaseRow kPhaseRows[] = {
    {"Phase voltage", {"A相电压", "B相电压", "C相电压"}},
    {"Line voltage AB/BC/CA", {"AB线电压", "BC线电压", "CA线电压"}},
    {"Current", {"A相电流", "B相电流", "C相电流"}},
    {"Active power", {"A相有功功率", "B相有功功率", "C相有功功率"}},
    {"Reactive power", {"A相无功功率", "B相无功功率", "C相无功功率"}},
    {"Apparent power", {"A相视在功率", "B相视在功率", "C相视在功率"}},
    {"Power factor", {"A相功率因数", "B相功率因数", "C相功率因数"}},
    {"Active energy", {"A相有功电能", "B相有功电能", "C相有功电能"}},
    {"Reactive energy", {"A相无功电能", "B相无功电能", "C相无功电能"}},
    {"Load %", {"A相负载百分比1", "B相负载百分比2", "C相负载百分比3"}},
};

/* Label, member suffix of an incoming line's single values. */
struct SingleRow {
    const char* label;
    const char* suffix;
};
constexpr SingleRow kSingleRows[] = {
    {"Frequency", "频率"},
    {"Total active power", "总有功功率"},
    {"Total reactive power", "总无功功率"},
    {"Total apparent power", "总无视在功率"},
    {"Total power factor", "合相功率因数"},
    {"Total active energy", "总有功电能"},
    {"Total reactive energy", "总无功电能"},
    {"Neutral-earth voltage", "零地电压"},
    {"Leakage current", "漏电"},
    {"Neutral current", "零线电流"},
    {"Voltage imbalance", "电压不平衡"},
    {"Current imbalance", "电流不平衡"},
};

/* Column heading, width, member format (%s side, %d circuit number). */
struct CircuitColumn {
    const char* heading;
    int width;
    const char* format;
};
constexpr CircuitColumn kCircuitColumns[] = {
    {"U", 7, "%s面出线%d路回路数据-电压"},
    {"I", 7, "%s面出线%d路回路数据-电流"},
    {"P", 7, "%s面出线%d路回路数据-有功功率"},
    {"PF", 5, "%s面出线%d路回路数据-功率因数"},
    {"Temp", 6, "%s面出线-第%d路温度"},
    {"kWh", 8, "%s面出线-有功电能%d"},
};
constexpr const char* kUpdated = "更新时间";
constexpr const char* kCircuitState = "%s面出线-第%d路报警及开关状态";

std::string circuit_name(const char* format, const char* side, int n) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, side, n);
    return buf;
}

std::string value_text(const Json::Value& snapshot, const std::string& name) {
    const Json::Value* v = snapshot.isObject() ? snapshot.find(name.data(), name.data() + name.size())
                                               : nullptr;
    if (!v || !v->isNumeric()) return "-";
    return format_number(v->asDouble());
}

std::string pad_left(const std::string& text, int width) {
    // Columns hold numbers and ASCII only, so bytes count as columns.
    return text.size() >= static_cast<std::size_t>(width)
               ? text
               : std::string(width - text.size(), ' ') + text;
}

std::string pad_right(const std::string& text, int width) {
    return text.size() >= static_cast<std::size_t>(width)
               ? text
               : text + std::string(width - text.size(), ' ');
}

void incoming_lines(const Json::Value& s, std::string& out) {
    constexpr int kLabel = 24, kCell = 10;
    out += "Incoming lines\n";
    out += pad_right("", kLabel) + pad_left("A side: A", kCell) + pad_left("B", kCell) +
           pad_left("C", kCell) + "  " + pad_left("B side: A", kCell) + pad_left("B", kCell) +
           pad_left("C", kCell) + "\n";
    for (const auto& row : kPhaseRows) {
        std::string line = "  " + pad_right(row.label, kLabel - 2);
        for (const char* side : {"A", "B"}) {
            for (const char* suffix : row.suffix)
                line += pad_left(value_text(s, std::string(side) + "面进线-" + suffix), kCell);
            line += "  ";
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    out += pad_right("", kLabel) + pad_left("A side", kCell) + pad_left("", 2 * kCell) + "  " +
           pad_left("B side", kCell) + "\n";
    for (const auto& row : kSingleRows) {
        std::string line = "  " + pad_right(row.label, kLabel - 2);
        line += pad_left(value_text(s, std::string("A面进线-") + row.suffix), kCell);
        line += pad_left("", 2 * kCell) + "  ";
        line += pad_left(value_text(s, std::string("B面进线-") + row.suffix), kCell);
        out += line + "\n";
    }
}

std::string state_text(const Json::Value& s, const char* side, int n) {
    const std::string name = circuit_name(kCircuitState, side, n);
    const Json::Value* v = s.isObject() ? s.find(name.data(), name.data() + name.size()) : nullptr;
    if (!v || !v->isNumeric()) return "-";
    const auto word = static_cast<unsigned>(v->asDouble());
    if (word == 0) return "ok";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", word & 0xffffu);
    return buf;
}

void circuits(const Json::Value& s, std::string& out) {
    std::string heading = " n  state";
    for (const auto& c : kCircuitColumns) heading += pad_left(c.heading, c.width);
    out += pad_right("Circuits, side A", static_cast<int>(heading.size())) + " │ side B\n";
    out += heading + " │" + heading + "\n";
    for (int n = 1; n <= kCircuits; ++n) {
        std::string line;
        for (const char* side : {"A", "B"}) {
            std::string half = pad_left(std::to_string(n), 2) + "  " + pad_left(state_text(s, side, n), 5);
            for (const auto& c : kCircuitColumns)
                half += pad_left(value_text(s, circuit_name(c.format, side, n)), c.width);
            line += half;
            if (side[0] == 'A') line += " │";
        }
        out += line + "\n";
    }
}

}  // namespace

std::string format_number(double value) {
    if (!std::isfinite(value)) return "-";
    char buf[48];
    if (std::fabs(value) < 1e15 && value == std::floor(value))
        std::snprintf(buf, sizeof buf, "%.0f", value);
    else
        std::snprintf(buf, sizeof buf, "%.2f", value);
    std::string text = buf;
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

std::string counters_text(const standin::BusCounters& c) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "requests %llu, replies %llu, timeouts %llu, exceptions %llu, crc errors %llu, "
                  "length errors %llu, link errors %llu, rounds %llu completed / %llu abandoned",
                  static_cast<unsigned long long>(c.requests),
                  static_cast<unsigned long long>(c.replies),
                  static_cast<unsigned long long>(c.timeouts),
                  static_cast<unsigned long long>(c.exceptions),
                  static_cast<unsigned long long>(c.crc_errors),
                  static_cast<unsigned long long>(c.length_errors),
                  static_cast<unsigned long long>(c.link_errors),
                  static_cast<unsigned long long>(c.rounds_completed),
                  static_cast<unsigned long long>(c.rounds_abandoned));
    return buf;
}

std::string render_table(const Json::Value& s, const TableStatus& st) {
    std::string out;
    const Json::Value* updated = s.isObject() ? s.find(kUpdated, kUpdated + std::strlen(kUpdated)) : nullptr;
    out += "KTX6 data id " + std::to_string(st.data_id) + "   round " + std::to_string(st.round) +
           "   updated " + (updated && updated->isString() ? updated->asString() : "never") +
           "   " + st.link + "\n\n";
    incoming_lines(s, out);
    out += "\nCabinet   temperature " + value_text(s, "柜内温度") + "   humidity " +
           value_text(s, "柜内湿度") + "\n\n";

    out += "Active alarms: " + std::to_string(st.alarms.size());
    if (st.alarm_checks == 0) out += " (no alarm checks in the last round)";
    out += "\n";
    for (std::size_t i = 0; i < st.alarms.size() && i < kAlarmsShown; ++i)
        out += "  " + st.alarms[i].id + "  " + st.alarms[i].name + "\n";
    if (st.alarms.size() > kAlarmsShown)
        out += "  ... and " + std::to_string(st.alarms.size() - kAlarmsShown) + " more\n";
    out += "\n";

    circuits(s, out);

    char times[160];
    std::snprintf(times, sizeof times, "round time %.1f ms (median %.1f, max %.1f), last round %s",
                  st.times.last_ms, st.times.median_ms, st.times.max_ms,
                  st.last_outcome.c_str());
    out += "\nBus: " + counters_text(st.counters) + "\n     " + times + "\n";
    return out;
}

}  // namespace ktx6host
