// The report's rows as a table, CSV and JSON lines.
#include <cmath>
#include <cstdio>
#include <ctime>

#include <json/value.h>

#include "energy/report.h"
#include "output/csv.h"
#include "output/envelope.h"

namespace energy {

namespace {

// kWh to the watt-hour: finer than any counter's resolution, and what a
// period's share of a step comes to.
double rounded(double v, double to) { return std::round(v / to) * to + 0.0; }

// Adding 0.0 turns a negative zero into a plain one, so "-0.000" is not printed for it.
std::string fixed(double v, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v + 0.0);
    return text;
}

// The period as a person names it, in the report's zone.
std::string period_label(long long start_ms, By by, bool utc) {
    // The cuts below rely on this fixed layout: 7 characters give "2026-12", 10 give "2026-12-18",
    // and 5 from position 11 give "17:00".
    const std::string iso = period_text(start_ms, utc);  // 2026-12-18T17:00:00.000...
    switch (by) {
    case By::Month: return iso.substr(0, 7);
    case By::Day: return iso.substr(0, 10);
    case By::Hour: return iso.substr(0, 10) + " " + iso.substr(11, 5);
    }
    return iso;
}

}  // namespace

// Builds the whole table in one string, header first. The widths are minimums: a longer name
// pushes its line's later columns right.
std::string format_table(const std::vector<Row>& rows, By by, bool utc) {
    std::string out;
    char line[200];
    std::snprintf(line, sizeof line, "%-16s  %-16s  %12s  %8s  %6s  %7s  %4s  %10s\n",
                  utc ? "period (UTC)" : "period (local)", "what", "kWh", "coverage", "resets",
                  "flagged", "gaps", "kWh in gaps");
    out += line;
    for (const Row& r : rows) {
        // The header's 8 columns for coverage are 7 here and the percent sign. Coverage is a
        // fraction, so 0.9876 shows as 98.8%.
        std::snprintf(line, sizeof line, "%-16s  %-16s  %12s  %7s%%  %6ld  %7ld  %4ld  %10s\n",
                      period_label(r.start_ms, by, utc).c_str(), r.what.c_str(),
                      fixed(r.kwh, 3).c_str(), fixed(100 * r.coverage, 1).c_str(), r.resets,
                      r.flagged, r.gaps, fixed(r.gap_kwh, 3).c_str());
        out += line;
    }
    return out;
}

// The names must stay in the order in which format_csv writes its fields.
std::string format_csv_header() {
    return ktx6out::csv_row({"start", "end", "what", "scope", "kwh", "coverage", "resets",
                             "flagged", "gaps", "gap_kwh"});
}

// Coverage stays a fraction here, 0.9876 and not 98.8, with four decimals to keep the hundredth of
// a percent.
std::string format_csv(const Row& r, bool utc) {
    return ktx6out::csv_row({period_text(r.start_ms, utc), period_text(r.end_ms, utc), r.what,
                             r.scope, fixed(r.kwh, 3), fixed(r.coverage, 4),
                             std::to_string(r.resets), std::to_string(r.flagged),
                             std::to_string(r.gaps), fixed(r.gap_kwh, 3)});
}

// One object and a newline per row, so that rows can be written one after another. The figures are
// JSON numbers, rounded to the same decimals as the CSV's.
std::string format_jsonl(const Row& r, bool utc) {
    Json::Value v(Json::objectValue);
    v["start"] = period_text(r.start_ms, utc);
    v["end"] = period_text(r.end_ms, utc);
    v["what"] = r.what;
    v["scope"] = r.scope;
    v["kwh"] = rounded(r.kwh, 0.001);
    v["coverage"] = rounded(r.coverage, 0.0001);
    // The cast picks one of Json::Value's integer constructors; a plain long can be ambiguous
    // between them.
    v["resets"] = static_cast<Json::Int64>(r.resets);
    v["flagged"] = static_cast<Json::Int64>(r.flagged);
    v["gaps"] = static_cast<Json::Int64>(r.gaps);
    v["gap_kwh"] = rounded(r.gap_kwh, 0.001);
    return ktx6out::compact_json(v, ktx6out::Digits::Rounded) + "\n";
}

}  // namespace energy
