/*
 * Turns a device's JSON snapshot and its status into lines of text. table_lines builds the header,
 * lets the chosen view add its lines, and cuts them to the window last. The views build member
 * names from the plug-in's format tables and read them through Values, which scales numbers by the
 * catalogue unless raw is set. Most cells then go through layout, which aligns them in columns. A
 * value that is missing or not a finite number shows as "-".
 */
#include "tools/ktx6-host/table_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "acquisition/record.h"
#include "catalogue/catalogue.h"
#include "catalogue/profile.h"
#include "publish/names.h"
#include "publish/signal_tables.h"
#include "tools/ktx6-host/streams.h"
#include "tools/ktx6-host/signal_names.h"
#include "tools/ktx6-host/text_width.h"

namespace ktx6host {

namespace {

constexpr int kCircuits = ktx6::kCircuits;
constexpr std::size_t kAlarmsShown = 16;  // in the full view; the rest are counted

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
// Rows pick their formats by position, so they depend on the order of the plug-in's tables. The
// indexes skipped here, such as 6 and 13, are the single values in kSingleRows.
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
// These names refer to rows by index; a row inserted above them would make the summary and feeds
// views show another quantity.
constexpr const PhaseRow& kVoltage = kPhaseRows[0];
constexpr const PhaseRow& kCurrent = kPhaseRows[2];
constexpr const PhaseRow& kPower = kPhaseRows[3];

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
// Also by index: the first two rows must stay frequency and total active power.
constexpr const SingleRow& kFrequency = kSingleRows[0];
constexpr const SingleRow& kTotalPower = kSingleRows[1];

std::string line_name(const char* format, const char* side) {
    return ktx6::format_name(format, "", side);
}

// A circuit's column: a group format (side, number as text) or a per-circuit
// signal of side A and B (%d); its decimals as the plug-in decodes it.
struct CircuitColumn {
    // A column sets either group_format or signal, and circuit_name looks at signal first. The
    // decimals serve only when the catalogue is not used, because of --raw or because it lacks the
    // signal.
    const char* heading;
    int decimals;
    const char* group_format;
    const ktx6::CircuitWordSignal* signal;
};
constexpr CircuitColumn kCircuitColumns[] = {
    {"U", 0, ktx6::kOutlineMeasureFormats[0], nullptr},
    {"I", 0, ktx6::kOutlineMeasureFormats[1], nullptr},
    {"P", 0, ktx6::kOutlineMeasureFormats[2], nullptr},
    {"PF", 0, ktx6::kOutlineMeasureFormats[5], nullptr},
    {"Temp", 1, nullptr, &ktx6::kCircuitTempSignal},
    {"kWh", 0, ktx6::kOutlineKwhFormat, nullptr},
};

// Callers pass "A" or "B"; for a signal, whatever does not begin with 'A' takes the side B format.
std::string circuit_name(const CircuitColumn& c, const char* side, int n) {
    if (c.signal)
        return ktx6::format_circuit(side[0] == 'A' ? c.signal->format_a : c.signal->format_b, n);
    return ktx6::format_name(c.group_format, side, std::to_string(n).c_str());
}

std::string state_name(const char* side, int n) {
    const auto& s = ktx6::kCircuitStateSignal;
    return ktx6::format_circuit(side[0] == 'A' ? s.format_a : s.format_b, n);
}

// The pointer leads into `s` and is good only while `s` lives unchanged. The object check comes
// first because find is meant for objects, and a snapshot may be empty.
const Json::Value* member(const Json::Value& s, const std::string& name) {
    return s.isObject() ? s.find(name.data(), name.data() + name.size()) : nullptr;
}

// False for a missing, non-numeric, infinite or NaN member. `out` may already hold the non-finite
// value then, so callers must test the result before using it.
bool number_of(const Json::Value& s, const std::string& name, double& out) {
    const Json::Value* v = member(s, name);
    if (!v || !v->isNumeric()) return false;
    out = v->asDouble();
    return std::isfinite(out);
}

// A quantity with its fixed decimals, "-" when the snapshot lacks it.
std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string text = buf;
    // Drops the sign of a value that rounds to zero: -0.04 with one decimal prints as "-0.0",
    // holds nothing but '-', '0' and '.', and becomes "0.0".
    if (text.find_first_not_of("-0.") == std::string::npos && text[0] == '-') text.erase(0, 1);
    return text;
}

// The table's words in Chinese, for --lang zh.
constexpr std::pair<const char*, const char*> kChinese[] = {
    {"Phase voltage", "相电压"},           {"Line voltage AB/BC/CA", "线电压 AB/BC/CA"},
    {"Current", "电流"},                   {"Active power", "有功功率"},
    {"Reactive power", "无功功率"},        {"Apparent power", "视在功率"},
    {"Power factor", "功率因数"},          {"Active energy", "有功电能"},
    {"Reactive energy", "无功电能"},       {"Load", "负载"},
    {"Load %", "负载 %"},                  {"Frequency", "频率"},
    {"Total active power", "总有功功率"},  {"Total reactive power", "总无功功率"},
    {"Total apparent power", "总视在功率"}, {"Total power factor", "合相功率因数"},
    {"Total active energy", "总有功电能"}, {"Total reactive energy", "总无功电能"},
    {"Neutral-earth voltage", "零地电压"}, {"Leakage current", "漏电流"},
    {"Neutral current", "零线电流"},       {"Voltage imbalance", "电压不平衡"},
    {"Current imbalance", "电流不平衡"},   {"Incoming lines", "进线"},
    {"A side: A", "A面: A"},               {"B side: A", "B面: A"},
    {"A side", "A面"},                     {"B side", "B面"},
    {"temperature", "温度"},               {"humidity", "湿度"},
    {"Cabinet", "柜内"},                   {"Active alarms", "当前告警"},
    {"Circuits, side A", "出线, A面"},     {"Circuits, side B", "出线, B面"},
    {"side B", "B面"},                     {"Circuits not ok", "异常出线"},
    {"Feed A", "A面进线"},                 {"Feed B", "B面进线"},
    {"state", "状态"},                     {"ok", "正常"},
    {"alarm", "告警"},
    {"NOT LIVE", "非实时"},                {"values as of", "数值时间"},
    {"the last round failed", "上一轮失败"}, {"from the history, no round yet", "来自历史记录, 尚无轮询"},
};

// A word of the table in its language.
std::string say(bool zh, const char* en) {
    // Looks the English text up by exact match, so a label changed elsewhere must be changed in
    // kChinese too; a text without an entry stays English.
    if (zh)
        for (const auto& [e, z] : kChinese)
            if (std::strcmp(e, en) == 0) return z;
    return en;
}

// The snapshot as the table reads it: engineering values printed at their
// resolution (catalogue/), or with --raw the plug-in's numbers as published.
struct Values {
    // A reference, so the snapshot must outlive this object.
    const Json::Value& s;
    bool raw;
    bool zh = false;  // the table's words in Chinese

    // The member's value, scaled unless raw.
    bool number(const std::string& name, double& out) const {
        // A signal the catalogue does not describe keeps its published number. With a scale of
        // 0.1, for example, a published 2305 would become 230.5.
        if (!number_of(s, name, out)) return false;
        const catalogue::Signal* c = raw ? nullptr : catalogue::described(name);
        if (c) out *= c->scale;
        return true;
    }
    // Follows the catalogue's resolution, and falls back to the caller's count under the same
    // conditions in which number() leaves the value unscaled, so the two agree.
    int decimals(const std::string& name, int raw_decimals = 0) const {
        const catalogue::Signal* c = raw ? nullptr : catalogue::described(name);
        return c ? catalogue::decimals(c->resolution) : raw_decimals;
    }
    std::string cell(const std::string& name, int raw_decimals = 0) const {
        double v = 0;
        return number(name, v) ? fixed(v, decimals(name, raw_decimals)) : "-";
    }
    // " (V)" after a label, from the unit of the signal it shows.
    std::string unit_suffix(const std::string& name) const {
        const catalogue::Signal* c = raw ? nullptr : catalogue::described(name);
        if (!c || c->unit.empty()) return "";
        return " (" + c->unit + ")";
    }
    // A heading as quantity/unit: "U/V".
    std::string heading(const char* text, const std::string& name) const {
        const catalogue::Signal* c = raw ? nullptr : catalogue::described(name);
        if (!c || c->unit.empty()) return text;
        return std::string(text) + "/" + c->unit;
    }
};

// The escape codes add bytes but no visible columns, which is why widths are measured with
// display_width and not size().
std::string red(const std::string& text, const TableStyle& style) {
    return style.colour ? "\x1b[31m" + text + "\x1b[0m" : text;
}

// The circuit's state word: "ok", "alarm (0x0100)" (with --raw its hex), or "-".
std::string state_text(const Values& v, const char* side, int n, const TableStyle& style) {
    double value = 0;
    // Read with number_of rather than Values::number, because a word of bits must not be scaled.
    if (!number_of(v.s, state_name(side, n), value)) return "-";
    // Keeps the low 16 bits, so the word fits the four hex digits printed below.
    const auto word = static_cast<unsigned>(value) & 0xffffu;
    if (word == 0) return say(v.zh, "ok");
    char buf[16];
    std::snprintf(buf, sizeof buf, v.raw ? "%04X" : "0x%04X", word);
    // Raw gives just the digits; otherwise the bracket opened here is closed after the bit names.
    std::string text = v.raw ? buf : say(v.zh, "alarm") + " (" + buf;
    if (!v.raw) {
        // The bits a unit profile names: "alarm (0x0100: switch open)".
        const std::vector<std::string> bits = catalogue::state_bit_names(word);
        // Each bit name is cut after its first ": ", and only the text behind it is kept. The
        // first is joined with ": " and later ones with ", ", so two named bits read "alarm
        // (0x0300: one, two)".
        for (std::size_t i = 0; i < bits.size(); ++i)
            text += (i ? ", " : ": ") + bits[i].substr(bits[i].find(": ") + 2);
        text += ")";
    }
    return red(text, style);
}

// Rows of cells as text: every column as wide as its widest cell, one space
// at least between columns; the first `left` columns left-aligned.
using Rows = std::vector<std::vector<std::string>>;
// Works in two passes: the first finds the widest cell of each column, the second pads to it.
// Padding goes after the text in left-aligned columns and before it in the others, so numbers line
// up at their last digit.
std::vector<std::string> layout(const Rows& rows, std::size_t left = 1) {
    std::vector<int> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length; a column is added when the first row reaches it.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(static_cast<std::size_t>(widths[i] - display_width(row[i])), ' ');
            if (i) line += ' ';
            line += i < left ? row[i] + pad : pad + row[i];
        }
        // For a line of spaces only, find_last_not_of gives npos, npos + 1 wraps to 0, and the
        // whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    return lines;
}

// Used both to add lines to a view and to add cells to a row.
void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

// "2024-3-5 7:4:9" as "2024-03-05 07:04:09"; other text as it is.
std::string padded_time(const std::string& text) {
    int y, mo, d, h, mi, s;
    char tail;
    // The extra %c detects trailing text: a clean time converts exactly 6 items, while "2024-3-5
    // 7:4:9Z" converts 7 and is returned unchanged.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return text;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buf;
}

std::string header(const Json::Value& s, const TableStatus& st) {
    const Json::Value* updated = member(s, ktx6::kUpdateTimeSignal);
    return "KTX6 data id " + std::to_string(st.data_id) + "   round " + std::to_string(st.round) +
           "   updated " + (updated && updated->isString() ? padded_time(updated->asString()) : "never") +
           "   " + st.link;
}

// Said above every view whose values are not live, so that a value kept from
// the last complete round never reads as a reading of now.
std::string not_live_line(const Json::Value& s, const TableStatus& st, const TableStyle& style) {
    const Json::Value* updated = member(s, ktx6::kUpdateTimeSignal);
    const bool zh = style.lang == Lang::Zh;
    std::string why = say(zh, st.not_live.c_str());
    // Matches the exact text that the table output's render sets, which is also a key in kChinese;
    // all three must change together. The outcome is added only here, since before the first round
    // there is none to report.
    if (st.not_live == "the last round failed") why += " (" + st.last_outcome + ")";
    return red(say(zh, "NOT LIVE") + ": " + why + "; " + say(zh, "values as of") + " " +
                   (updated && updated->isString() ? padded_time(updated->asString()) : "never"),
               style);
}

// A row's label, and its unit unless raw ("Load %" says its own).
std::string row_label(const Values& v, const char* label, const char* format) {
    if (!v.raw && std::strcmp(label, "Load %") == 0) label = "Load";
    // Side A's signal supplies the unit for the whole row, side B included.
    return "  " + say(v.zh, label) + v.unit_suffix(line_name(format, "A"));
}

std::vector<std::string> incoming_lines(const Values& v) {
    // An empty column between the sides leaves two spaces there.
    Rows rows{{say(v.zh, "Incoming lines")},
              {"", say(v.zh, "A side: A"), "B", "C", "", say(v.zh, "B side: A"), "B", "C"}};
    for (const auto& row : kPhaseRows) {
        std::vector<std::string> r{row_label(v, row.label, row.format[0])};
        for (const char* side : {"A", "B"}) {
            for (const char* format : row.format) r.push_back(v.cell(line_name(format, side)));
            if (side[0] == 'A') r.push_back("");
        }
        rows.push_back(r);
    }
    rows.push_back({"", say(v.zh, "A side"), "", "", "", say(v.zh, "B side"), "", ""});
    // A single value stands in the first phase column of its side, with blanks filling the other
    // two.
    for (const auto& row : kSingleRows)
        rows.push_back({row_label(v, row.label, row.format), v.cell(line_name(row.format, "A")),
                        "", "", "", v.cell(line_name(row.format, "B")), "", ""});
    std::vector<std::string> lines = layout(rows);
    lines[0] = say(v.zh, "Incoming lines");
    return lines;
}

std::string cabinet_line(const Values& v) {
    // The unit after the value, as a reading is spoken: "27 °C".
    auto reading = [&](const char* name) {
        const std::string text = v.cell(name), unit = v.unit_suffix(name);
        // unit_suffix gives the unit as " (°C)"; dropping the two leading bytes and the closing
        // bracket leaves "°C". The count is in bytes, so the two-byte degree sign comes through
        // whole.
        return text == "-" || unit.empty() ? text : text + " " + unit.substr(2, unit.size() - 3);
    };
    return say(v.zh, "Cabinet") + "   " + say(v.zh, "temperature") + " " +
           reading(ktx6::kCabinetTemperatureSignal) + "   " + say(v.zh, "humidity") + " " +
           reading(ktx6::kCabinetHumiditySignal);
}

std::vector<std::string> alarm_lines(const TableStatus& st, std::size_t shown,
                                     const TableStyle& style) {
    // The count covers all active alarms, not only those listed: 20 alarms with `shown` at 16 give
    // 16 lines and "... and 4 more".
    std::string first = say(style.lang == Lang::Zh, "Active alarms") + ": " + std::to_string(st.alarms.size());
    // Without this note, a count of 0 could be taken for a check that found nothing.
    if (st.alarm_checks == 0) first += " (no alarm checks in the last round)";
    std::vector<std::string> lines{first};
    for (std::size_t i = 0; i < st.alarms.size() && i < shown; ++i)
        lines.push_back("  " + red(st.alarms[i].id + "  " + st.alarms[i].name, style));
    if (st.alarms.size() > shown)
        lines.push_back("  ... and " + std::to_string(st.alarms.size() - shown) + " more");
    return lines;
}

// One side's half of a circuit row: number, state, then each column.
std::vector<std::string> circuit_half(const Values& v, const char* side, int n,
                                      const TableStyle& style) {
    // The cell order must match circuit_heading, which puts "n" and the state before the same
    // columns.
    std::vector<std::string> half{std::to_string(n), state_text(v, side, n, style)};
    for (const auto& c : kCircuitColumns) half.push_back(v.cell(circuit_name(c, side, n), c.decimals));
    return half;
}

std::vector<std::string> circuit_heading(const Values& v) {
    std::vector<std::string> h{"n", say(v.zh, "state")};
    // The kWh heading already is a unit, so none is added. For the others, circuit 1 of side A
    // stands for the whole column.
    for (const auto& c : kCircuitColumns)
        h.push_back(std::strcmp(c.heading, "kWh") == 0 ? c.heading
                                                      : v.heading(c.heading, circuit_name(c, "A", 1)));
    return h;
}

// Both sides on one line when they fit the width, else side A, then side B.
std::vector<std::string> circuit_lines(const Values& v, const TableStyle& style) {
    // Each row has 17 cells: eight for side A, the bar, and eight for side B.
    Rows both{circuit_heading(v)};
    both[0].push_back("│");
    append(both[0], circuit_heading(v));
    for (int n = 1; n <= kCircuits; ++n) {
        std::vector<std::string> row = circuit_half(v, "A", n, style);
        row.push_back("│");
        append(row, circuit_half(v, "B", n, style));
        both.push_back(row);
    }
    std::vector<std::string> lines = layout(both, 0);
    // The first circuit's row can stand for all: cells are right-aligned and the last one is never
    // empty, being a value or "-", so every row ends at the same column.
    const int widest = display_width(lines[1]);
    // A width of 0 means no limit, so the sides are then always printed next to each other.
    if (style.width == 0 || widest <= style.width) {
        const auto bar = lines[0].find("│");
        std::string title = say(v.zh, "Circuits, side A");
        // The bar is found as a byte offset, but the text before it is measured in screen columns,
        // as Chinese headings take more bytes than columns. With the bar at column 40, the
        // 16-column English title gets 24 spaces, which puts its own bar right above.
        const int pad = (bar == std::string::npos ? 0 : display_width(lines[0].substr(0, bar))) -
                        display_width(title);
        if (pad > 0) title += std::string(static_cast<std::size_t>(pad), ' ');
        lines.insert(lines.begin(), title + "│ " + say(v.zh, "side B"));
        return lines;
    }
    // Each side is laid out separately here, so their column widths may differ.
    std::vector<std::string> stacked;
    for (const char* side : {"A", "B"}) {
        Rows rows{circuit_heading(v)};
        for (int n = 1; n <= kCircuits; ++n) rows.push_back(circuit_half(v, side, n, style));
        stacked.push_back(say(v.zh, side[0] == 'A' ? "Circuits, side A" : "Circuits, side B"));
        append(stacked, layout(rows, 0));
    }
    return stacked;
}

std::vector<std::string> bus_lines(const TableStatus& st) {
    char times[160];
    std::snprintf(times, sizeof times, "round time %.1f ms (median %.1f, max %.1f), last round %s",
                  st.times.last_ms(), st.times.median_ms(), st.times.max_ms(),
                  st.last_outcome.c_str());
    // Split where an 80-column window still shows each half whole.
    const std::string counters = counters_text(st.counters);
    // Depends on the wording counters_text produces. The first part keeps its comma (cut + 1) and
    // the second starts after the space (cut + 2); if the words are not found, the counters stay
    // on one line.
    const auto cut = counters.find(", length errors");
    if (cut == std::string::npos) return {"Bus: " + counters, "     " + std::string(times)};
    return {"Bus: " + counters.substr(0, cut + 1), "     " + counters.substr(cut + 2),
            "     " + std::string(times)};
}

// Circuits whose state word is not 0, as "A3 alarm (0x0100)" ("A3 0100" raw).
std::vector<std::string> circuits_not_ok(const Values& v, const TableStyle& style) {
    std::vector<std::string> out;
    for (const char* side : {"A", "B"})
        for (int n = 1; n <= kCircuits; ++n) {
            const std::string state = state_text(v, side, n, style);
            // The comparison is with the translated "ok", because state_text has already
            // translated it. A circuit with no state in the snapshot gives "-" and is not counted
            // as bad.
            if (state != say(v.zh, "ok") && state != "-")
                out.push_back(side + std::to_string(n) + " " + state);
        }
    return out;
}

std::vector<std::string> summary_view(const Values& v, const TableStatus& st,
                                      const TableStyle& style) {
    auto h = [&](const char* text, const char* format) { return v.heading(text, line_name(format, "A")); };
    // "U A" here is phase A's voltage, with one row per feed; in feeds_view the same heading means
    // side A's.
    Rows rows{{"", h("U A", kVoltage.format[0]), h("U B", kVoltage.format[1]),
               h("U C", kVoltage.format[2]), h("I A", kCurrent.format[0]),
               h("I B", kCurrent.format[1]), h("I C", kCurrent.format[2]),
               h("P total", kTotalPower.format), h("f", kFrequency.format)}};
    for (const char* side : {"A", "B"}) {
        std::vector<std::string> r{say(v.zh, side[0] == 'A' ? "Feed A" : "Feed B")};
        for (const char* f : kVoltage.format) r.push_back(v.cell(line_name(f, side)));
        for (const char* f : kCurrent.format) r.push_back(v.cell(line_name(f, side)));
        r.push_back(v.cell(line_name(kTotalPower.format, side)));
        r.push_back(v.cell(line_name(kFrequency.format, side)));
        rows.push_back(r);
    }
    std::vector<std::string> lines = layout(rows);
    lines.push_back(cabinet_line(v));
    append(lines, alarm_lines(st, 3, style));
    const std::vector<std::string> bad = circuits_not_ok(v, style);
    std::string circuits = say(v.zh, "Circuits not ok") + ": " + std::to_string(bad.size());
    // The count before this list is complete, but at most six circuits are named: with eight, six
    // follow and then ", ...".
    for (std::size_t i = 0; i < bad.size() && i < 6; ++i) circuits += (i ? ", " : "  ") + bad[i];
    if (bad.size() > 6) circuits += ", ...";
    lines.push_back(circuits);
    append(lines, bus_lines(st));
    return lines;
}

std::vector<std::string> feeds_view(const Values& v) {
    auto h = [&](const char* text, const char* format) { return v.heading(text, line_name(format, "A")); };
    // Twelve cells, in groups of A, B and their difference for voltage, current and power, then
    // the two shares. The first phase's signal gives each group its unit.
    Rows rows{{"Phase", h("U A", kVoltage.format[0]), h("U B", kVoltage.format[0]), "A−B",
               h("I A", kCurrent.format[0]), h("I B", kCurrent.format[0]), "A−B",
               h("P A", kPower.format[0]), h("P B", kPower.format[0]), "A−B", "A share",
               "B share"}};
    // Adds exactly three cells, so columns hold even when a side is missing. The outputs, where
    // wanted, receive NAN for a missing side, which shares() turns into "-".
    auto pair_cells = [&](const char* format, std::vector<std::string>& r, double* a_out,
                          double* b_out) {
        double a = 0, b = 0;
        const bool ha = v.number(line_name(format, "A"), a);
        const bool hb = v.number(line_name(format, "B"), b);
        const int d = v.decimals(line_name(format, "A"));
        r.push_back(ha ? fixed(a, d) : "-");
        r.push_back(hb ? fixed(b, d) : "-");
        // The difference is taken before rounding, so it need not match the printed cells: without
        // decimals, 10.4 and 9.6 show as 10 and 10, with a difference of 1.
        r.push_back(ha && hb ? fixed(a - b, d) : "-");
        if (a_out) *a_out = ha ? a : NAN;
        if (b_out) *b_out = hb ? b : NAN;
    };
    auto shares = [](double a, double b, std::vector<std::string>& r) {
        // Needs both powers and a sum other than zero to divide by. Powers of 3 and 1 give 75.0%
        // and 25.0%.
        const bool ok = std::isfinite(a) && std::isfinite(b) && a + b != 0;
        r.push_back(ok ? fixed(100 * a / (a + b), 1) + "%" : "-");
        r.push_back(ok ? fixed(100 * b / (a + b), 1) + "%" : "-");
    };
    const char* phases[] = {"A", "B", "C"};
    for (int k = 0; k < 3; ++k) {
        std::vector<std::string> r{phases[k]};
        double pa = NAN, pb = NAN;
        pair_cells(kVoltage.format[k], r, nullptr, nullptr);
        pair_cells(kCurrent.format[k], r, nullptr, nullptr);
        pair_cells(kPower.format[k], r, &pa, &pb);
        shares(pa, pb, r);
        rows.push_back(r);
    }
    // The label and six blanks skip the voltage and current groups, so the total power falls under
    // the P columns.
    std::vector<std::string> total{"Total", "", "", "", "", "", ""};
    double pa = NAN, pb = NAN;
    pair_cells(kTotalPower.format, total, &pa, &pb);
    shares(pa, pb, total);
    rows.push_back(total);
    std::vector<std::string> lines = layout(rows);
    // Borrows pair_cells for its formatting only: f[1] to f[3] hold A, B and the difference, and
    // the line is written outside the aligned table.
    std::vector<std::string> f{"Frequency"};
    pair_cells(kFrequency.format, f, nullptr, nullptr);
    lines.push_back("Frequency  A " + f[1] + "   B " + f[2] + "   A−B " + f[3]);
    return lines;
}

std::vector<std::string> alarms_view(const Values& v, const TableStatus& st,
                                     const TableStyle& style) {
    // Passing the full count as the limit lists every alarm.
    std::vector<std::string> lines = alarm_lines(st, st.alarms.size(), style);
    const std::vector<std::string> bad = circuits_not_ok(v, style);
    lines.push_back("");
    lines.push_back(say(v.zh, "Circuits not ok") + ": " + std::to_string(bad.size()));
    for (const auto& b : bad) lines.push_back("  " + b);
    return lines;
}

}  // namespace

std::string format_number(double value) {
    if (!std::isfinite(value)) return "-";
    char buf[48];
    // Below 1e15 a double holds whole numbers exactly, so they print without decimals. Other
    // values get two, which are then trimmed: 2.50 becomes "2.5", and 2.999 rounds to "3.00" and
    // ends as "3".
    if (std::fabs(value) < 1e15 && value == std::floor(value))
        std::snprintf(buf, sizeof buf, "%.0f", value);
    else
        std::snprintf(buf, sizeof buf, "%.2f", value);
    std::string text = buf;
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    // A small negative such as -0.001 prints as "-0.00", is trimmed to "-0", and loses its sign
    // here.
    return text == "-0" ? "0" : text;
}

std::string counters_text(const standin::BusCounters& c) {
    // "requests 31, ..., link errors 0, rounds 3 completed / 0 abandoned".
    std::string bus, rounds;
    // The two groups are collected separately, so their rows may be mixed in the table. Bus
    // counters read word then number, round counters number then word. bus_lines searches this
    // text, so a change of wording or separator affects where it splits.
    for (const auto& counter : ktx6counters::kBusCounters) {
        std::string& text = counter.group == ktx6counters::Counter::Group::Bus ? bus : rounds;
        if (!text.empty()) text += counter.group == ktx6counters::Counter::Group::Bus ? ", " : " / ";
        text += counter.group == ktx6counters::Counter::Group::Bus
                    ? std::string(counter.words) + " " + std::to_string(c.*counter.field)
                    : std::to_string(c.*counter.field) + " " + counter.words;
    }
    return bus + ", rounds " + rounds;
}

std::vector<std::string> table_lines(const Json::Value& s, const TableStatus& st,
                                     const TableStyle& style) {
    const Values v{s, style.raw, style.lang == Lang::Zh};
    std::vector<std::string> lines{header(s, st), ""};
    // Goes between the header and the blank line, whatever the view.
    if (!st.not_live.empty()) lines.insert(lines.begin() + 1, not_live_line(s, st, style));
    switch (style.view) {
    case View::Summary: append(lines, summary_view(v, st, style)); break;
    case View::Feeds: append(lines, feeds_view(v)); break;
    case View::Alarms: append(lines, alarms_view(v, st, style)); break;
    case View::Circuits:
        append(lines, circuit_lines(v, style));
        lines.push_back("");
        append(lines, bus_lines(st));
        break;
    case View::All:
        append(lines, incoming_lines(v));
        lines.push_back("");
        lines.push_back(cabinet_line(v));
        lines.push_back("");
        append(lines, alarm_lines(st, kAlarmsShown, style));
        lines.push_back("");
        append(lines, circuit_lines(v, style));
        lines.push_back("");
        append(lines, bus_lines(st));
        break;
    }
    // A line wider than the window loses whole fields at its end, never half
    // a number that could pass for a value.
    if (style.width > 0)
        for (auto& line : lines) {
            std::string cut = fit_width(line, style.width);
            // The next character and the last one kept are both non-blank when the cut falls
            // inside a field, so the line goes back to the last space. At width 10, "U 230.5
            // 231.0" is first cut to "U 230.5 23" and then to "U 230.5"; a line with no space to
            // go back to becomes empty.
            if (cut.size() < line.size() && line[cut.size()] != ' ' && cut.back() != ' ')
                cut.erase(cut.find_last_of(' ') == std::string::npos ? 0 : cut.find_last_of(' '));
            line = cut;
        }
    return lines;
}

std::string render_table(const Json::Value& s, const TableStatus& st, bool raw) {
    // View, language, colour and width stay at TableStyle's defaults; only raw is the caller's
    // choice.
    TableStyle style;
    style.raw = raw;
    std::string out;
    for (const auto& line : table_lines(s, st, style)) out += line + "\n";
    return out;
}

}  // namespace ktx6host
