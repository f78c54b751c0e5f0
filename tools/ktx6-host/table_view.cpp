#include "tools/ktx6-host/table_view.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <json/reader.h>

#include "acquisition/record.h"
#include "publish/names.h"
#include "publish/signal_tables.h"
#include "tools/ktx6-host/streams.h"

namespace ktx6host {

namespace {

constexpr int kCircuits = ktx6::kCircuits;
constexpr std::size_t kAlarmsShown = 16;  // the rest are counted, not listed

// The table's labels name signals of the plug-in's own tables: an incoming
// line's member is its format with "" and the side, a circuit's its format
// with the side and the number.
using ktx6::kInlineEnergyFormats;
using ktx6::kInlineFormats;
using ktx6::kInlineStatusFormats;

struct PhaseRow {
    const char* label;
    const char* format[3];  // phases A, B, C
};
constexpr PhaseRow kPhaseRows[] = {
    {"Phase voltage", {kInlineFormats[0], kInlineFormats[1], kInlineFormats[2]}},
    {"Line voltage AB/BC/CA", {kInlineFormats[3], kInlineFormats[4], kInlineFormats[5]}},
    {"Current", {kInlineFormats[7], kInlineFormats[8], kInlineFormats[9]}},
    {"Active power", {kInlineFormats[10], kInlineFormats[11], kInlineFormats[12]}},
    {"Reactive power", {kInlineFormats[14], kInlineFormats[15], kInlineFormats[16]}},
    {"Apparent power", {kInlineFormats[18], kInlineFormats[19], kInlineFormats[20]}},
    {"Power factor", {kInlineFormats[22], kInlineFormats[23], kInlineFormats[24]}},
    {"Active energy", {kInlineEnergyFormats[0], kInlineEnergyFormats[1], kInlineEnergyFormats[2]}},
    {"Reactive energy",
     {kInlineEnergyFormats[4], kInlineEnergyFormats[5], kInlineEnergyFormats[6]}},
    {"Load %", {kInlineStatusFormats[5], kInlineStatusFormats[6], kInlineStatusFormats[7]}},
};

struct SingleRow {
    const char* label;
    const char* format;
};
constexpr SingleRow kSingleRows[] = {
    {"Frequency", kInlineFormats[6]},
    {"Total active power", kInlineFormats[13]},
    {"Total reactive power", kInlineFormats[17]},
    {"Total apparent power", kInlineFormats[21]},
    {"Total power factor", kInlineFormats[25]},
    {"Total active energy", kInlineEnergyFormats[3]},
    {"Total reactive energy", kInlineEnergyFormats[7]},
    {"Neutral-earth voltage", kInlineStatusFormats[0]},
    {"Leakage current", kInlineStatusFormats[1]},
    {"Neutral current", kInlineStatusFormats[2]},
    {"Voltage imbalance", kInlineStatusFormats[3]},
    {"Current imbalance", kInlineStatusFormats[4]},
};

std::string line_name(const char* format, const char* side) {
    return ktx6::format_name(format, "", side);
}

// A circuit's column: a group format (side, number as text) or a per-circuit
// signal of side A and B (%d).
struct CircuitColumn {
    const char* heading;
    int width;
    const char* group_format;
    const ktx6::CircuitWordSignal* signal;
};
constexpr CircuitColumn kCircuitColumns[] = {
    {"U", 7, ktx6::kOutlineMeasureFormats[0], nullptr},
    {"I", 7, ktx6::kOutlineMeasureFormats[1], nullptr},
    {"P", 7, ktx6::kOutlineMeasureFormats[2], nullptr},
    {"PF", 5, ktx6::kOutlineMeasureFormats[5], nullptr},
    {"Temp", 6, nullptr, &ktx6::kCircuitTempSignal},
    {"kWh", 8, ktx6::kOutlineKwhFormat, nullptr},
};

std::string circuit_name(const CircuitColumn& c, const char* side, int n) {
    if (c.signal) return ktx6::format_circuit(side[0] == 'A' ? c.signal->format_a : c.signal->format_b, n);
    return ktx6::format_name(c.group_format, side, std::to_string(n).c_str());
}

std::string state_name(const char* side, int n) {
    const auto& s = ktx6::kCircuitStateSignal;
    return ktx6::format_circuit(side[0] == 'A' ? s.format_a : s.format_b, n);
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
            for (const char* format : row.format)
                line += pad_left(value_text(s, line_name(format, side)), kCell);
            line += "  ";
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    out += pad_right("", kLabel) + pad_left("A side", kCell) + pad_left("", 2 * kCell) + "  " +
           pad_left("B side", kCell) + "\n";
    for (const auto& row : kSingleRows) {
        std::string line = "  " + pad_right(row.label, kLabel - 2);
        line += pad_left(value_text(s, line_name(row.format, "A")), kCell);
        line += pad_left("", 2 * kCell) + "  ";
        line += pad_left(value_text(s, line_name(row.format, "B")), kCell);
        out += line + "\n";
    }
}

std::string state_text(const Json::Value& s, const char* side, int n) {
    const std::string name = state_name(side, n);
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
                half += pad_left(value_text(s, circuit_name(c, side, n)), c.width);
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
    const std::string updated_name = ktx6::kUpdateTimeSignal;
    const Json::Value* updated =
        s.isObject() ? s.find(updated_name.data(), updated_name.data() + updated_name.size()) : nullptr;
    out += "KTX6 data id " + std::to_string(st.data_id) + "   round " + std::to_string(st.round) +
           "   updated " + (updated && updated->isString() ? updated->asString() : "never") +
           "   " + st.link + "\n\n";
    incoming_lines(s, out);
    out += "\nCabinet   temperature " + value_text(s, ktx6::kCabinetTemperatureSignal) + "   humidity " +
           value_text(s, ktx6::kCabinetHumiditySignal) + "\n\n";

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
                  st.times.last_ms(), st.times.median_ms(), st.times.max_ms(),
                  st.last_outcome.c_str());
    out += "\nBus: " + counters_text(st.counters) + "\n     " + times + "\n";
    return out;
}

namespace {

class TableOutput : public Output {
public:
    TableOutput(FILE* out, bool redraw) : out_(out), redraw_(redraw) {}

    void show(const PolledList& polled) override {
        if (redraw_) std::fputs("\r\x1b[H\x1b[2J", out_);
        shown_.resize(polled.size());
        for (std::size_t k = 0; k < polled.size(); ++k) render(*polled[k], shown_[k]);
        flush_checked(out_, "standard output");
    }

private:
    // Each device's last snapshot that parsed: a pass without one shows it again.
    void render(const Polled& p, Json::Value& shown) {
        if (p.bus.fresh) {
            Json::CharReaderBuilder rb;
            std::string why;
            std::istringstream src(p.bus.snapshot);
            Json::Value parsed;
            if (Json::parseFromStream(rb, src, &parsed, &why)) shown = std::move(parsed);
        }
        TableStatus st;
        st.data_id = p.bus.data_id;
        st.round = p.round;
        st.link = p.link;
        st.last_outcome = standin::outcome_name(p.bus.last);
        st.counters = p.bus.counters;
        st.times = p.bus.times;
        st.alarms = p.events.tracker.active();
        st.alarm_checks = p.events.tracker.last_round_checks();
        std::fputs(render_table(shown, st).c_str(), out_);
        if (!redraw_) std::fputc('\n', out_);
    }

    FILE* out_;
    bool redraw_;
    std::vector<Json::Value> shown_;
};

}  // namespace

std::unique_ptr<Output> make_table_output(FILE* out, bool redraw) {
    return std::make_unique<TableOutput>(out, redraw);
}

}  // namespace ktx6host
