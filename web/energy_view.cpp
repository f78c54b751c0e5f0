/*
 * Turns the energy counted for today and yesterday into JSON and into a line of text.
 * energy_value() builds the JSON from day_value(), which sorts a day's rows by their names into
 * cabinet, feeds and circuits and has amount_value() write each amount; energy_json() makes text
 * of it. cabinet_energy() takes only the cabinet's rows, from what the source already knows, and
 * energy_text() words a single amount with notes on what is missing from it.
 */
#include "web/energy_view.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "web/reply.h"

namespace web {

// Looks at none of its arguments: the answer is NoHistory, with the reason in `error`.
HistoryStatus Source::energy(int, const std::function<bool()>&, EnergyDays&, std::string& error) {
    error = "the runner keeps no history: start it with --history FILE";
    return HistoryStatus::NoHistory;
}

bool Source::energy_known(int, EnergyDays&) { return false; }

namespace {

// Rounds to a multiple of `to`: 1.2346 to 0.001 gives 1.235. Adding 0.0 turns a negative zero into
// a plain one, so -0.0004 comes out as 0 and not as -0.
double rounded(double v, double to) { return std::round(v / to) * to + 0.0; }


// "feed_a" → A, "feed_a.phase_b" → A and B, "circuit_a07" → A7.
Json::Value day_value(const EnergyDay& d) {
    Json::Value v(Json::objectValue);
    v["since"] = d.since;
    v["until"] = d.until;
    v["counted_to"] = d.counted_to;
    auto cab = d.rows.find("cabinet");
    // A day without a cabinet row has coverage 0 and a null cabinet, which a reader can tell from
    // a cabinet that used 0 kWh.
    v["coverage"] = cab == d.rows.end() ? 0.0 : rounded(cab->second.coverage, 0.0001);
    v["cabinet"] = cab == d.rows.end() ? Json::Value(Json::nullValue) : amount_value(cab->second);
    Json::Value& feeds = v["feeds"] = Json::Value(Json::objectValue);
    Json::Value& circuits = v["circuits"] = Json::Value(Json::objectValue);
    for (const auto& [what, a] : d.rows) {
        if (what.size() >= 6 && what.compare(0, 5, "feed_") == 0) {
            const std::string side(1, static_cast<char>(what[5] - 'a' + 'A'));
            Json::Value& f = feeds[side];
            if (what.size() == 6) {
                // Assigning the amount replaces the whole object, so phases stored by earlier rows
                // are copied out and put back. This makes the result independent of whether the
                // feed's row or its phases' rows come first.
                const Json::Value phases = f["phases"];
                f = amount_value(a);
                f["phases"] = phases.isNull() ? Json::Value(Json::objectValue) : phases;
            } else if (what.size() == 14 && what.compare(6, 7, ".phase_") == 0) {
                f["phases"][std::string(1, static_cast<char>(what[13] - 'a' + 'A'))] = amount_value(a);
            }
        } else if (what.size() == 11 && what.compare(0, 8, "circuit_") == 0) {
            // atoi drops the leading zero of the two digits, so the key is \"A7\" and not \"A07\".
            // Rows that fit none of these shapes are passed over.
            const std::string name = std::string(1, static_cast<char>(what[8] - 'a' + 'A')) +
                                     std::to_string(std::atoi(what.c_str() + 9));
            circuits[name] = amount_value(a);
        }
    }
    return v;
}

// Chinese takes no space between the number and the word; the singular is used for exactly 1.
std::string plural(Lang lang, long n, const char* one, const char* many) {
    return std::to_string(n) + (lang == Lang::Zh ? "" : " ") + say(lang, n == 1 ? one : many);
}

}  // namespace

// Energy is kept to 0.001 kWh, one watt-hour, and coverage to 0.0001, a hundredth of a percent.
Json::Value amount_value(const EnergyAmount& a) {
    Json::Value v(Json::objectValue);
    v["kwh"] = rounded(a.kwh, 0.001);
    v["coverage"] = rounded(a.coverage, 0.0001);
    v["resets"] = static_cast<Json::Int64>(a.resets);
    v["flagged"] = static_cast<Json::Int64>(a.flagged);
    v["gaps"] = static_cast<Json::Int64>(a.gaps);
    v["gap_kwh"] = rounded(a.gap_kwh, 0.001);
    return v;
}

Json::Value energy_value(const EnergyDays& days) {
    Json::Value v(Json::objectValue);
    v["unit"] = days.unit;
    v["data_id"] = static_cast<Json::UInt64>(days.data_id);
    v["zone"] = days.zone;
    v["computed"] = days.computed;
    v["today"] = day_value(days.today);
    v["yesterday"] = day_value(days.yesterday);
    return v;
}

std::string energy_json(const EnergyDays& days) { return json_text(energy_value(days)); }

std::string energy_text(Lang lang, const EnergyAmount& a, int decimals, bool today) {
    char num[48];
    // Rounded before printing so that a tiny negative amount does not show a minus sign: with one
    // decimal, -0.04 prints as 0.0 and not as -0.0.
    std::snprintf(num, sizeof num, "%.*f kWh", decimals, rounded(a.kwh, std::pow(10.0, -decimals)));
    std::string text = num;
    std::string notes;
    auto add = [&](const std::string& s) { notes += (notes.empty() ? "" : ", ") + s; };
    // Never more than was recorded: 99.9 % is "99 %", and a few minutes "< 1 %".
    const long pct = std::lround(std::floor(a.coverage * 100));
    // From 99.95 % on, the day counts as complete and gets no note. Below that the share is
    // rounded down: 0.994 gives 99, 0.004 gives \"< 1\", and exactly 0 gives 0.
    if (a.coverage < 0.9995)
        add((pct == 0 && a.coverage > 0 ? "< 1" : std::to_string(pct)) + " % " +
            say(lang, today ? "of the day so far recorded" : "of the day recorded"));
    if (a.resets) add(plural(lang, a.resets, "meter reset", "meter resets"));
    if (a.flagged) add(plural(lang, a.flagged, "implausible step left out", "implausible steps left out"));
    if (a.gaps) add(plural(lang, a.gaps, "gap in the records", "gaps in the records"));
    return notes.empty() ? text : text + " (" + notes + ")";
}

// `known` says that the source had an answer at all; today_known and yesterday_known say whether
// that day has a cabinet row, so `known` can be true with both of them false.
CabinetEnergy cabinet_energy(Source& source, int unit) {
    CabinetEnergy c;
    EnergyDays d;
    if (!source.energy_known(unit, d)) return c;
    c.known = true;
    c.zone = d.zone;
    c.computed = d.computed;
    // The tuples hold pointers, so one loop body fills the fields of both days in `c`. Where a day
    // has no cabinet row, its amount stays as constructed.
    for (auto [day, known, out] : {std::make_tuple(&d.today, &c.today_known, &c.today),
                                   std::make_tuple(&d.yesterday, &c.yesterday_known, &c.yesterday)}) {
        auto it = day->rows.find("cabinet");
        *known = it != day->rows.end();
        if (*known) *out = it->second;
    }
    return c;
}

}  // namespace web
