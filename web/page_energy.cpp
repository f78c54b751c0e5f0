// Today's and yesterday's energy on the page, from the last count the source
// holds; the script writes the same elements (data-energy, data-what) from
// /api/energy as the counts move on.
#include <cstdio>
#include <string>

#include "web/energy_view.h"
#include "web/page_parts.h"

namespace web::page {

namespace {

// Counts the steps of ten that bring the resolution up to 1: 0.1 gives 1, 0.01 gives 2. A missing
// signal gives 0. The limit of 6 ends the loop for a resolution of 0 as well, and 0.999999 allows
// for rounding in the products.
int decimals_of(const catalogue::Signal* s) {
    int d = 0;
    for (double r = s ? s->resolution : 1; d < 6 && r < 0.999999; r *= 10) ++d;
    return d;
}

// One day's figure of `what`, kept live by the script. `compact`: the
// number alone, "!" before it for a reset or a step left out, the words in
// its tooltip.
std::string figure(const View& v, const std::string& what, bool today, int decimals,
                   const std::string& cls, bool compact = false) {
    std::string text = "–", title;
    if (v.in.energy_known) {
        const EnergyDay& d = today ? v.in.energy.today : v.in.energy.yesterday;
        auto it = d.rows.find(what);
        // A day with no rows at all says "no records"; a dash means that there is no count yet or
        // that only this row is missing.
        text = it != d.rows.end() ? energy_text(v.lang, it->second, decimals, today)
               : d.rows.empty()   ? v.say("no records")
                                  : "–";
        if (compact && it != d.rows.end()) {
            // The tooltip takes the full text before it is cut: "12.4 kWh (83 % of the day
            // recorded)" leaves "12.4 kWh" in the cell. Text without " (" stays whole. The title
            // speaks of today, so compact suits today's figure only.
            title = v.say("Energy today") + ": " + text;
            text = text.substr(0, text.find(" ("));
            if (it->second.resets || it->second.flagged) text = "! " + text;
        }
    }
    if (compact && title.empty()) title = v.say("Energy today");
    // Text, title and key are escaped here, so callers pass them plain; cls goes in unescaped and
    // must be a fixed word.
    return "<span class=\"" + cls + "\" data-energy=\"" + (today ? "today" : "yesterday") +
           "\" data-what=\"" + html(what) + "\" data-decimals=\"" + std::to_string(decimals) +
           (compact ? "\" data-compact=\"\" title=\"" + html(title) : "") + "\">" + html(text) +
           "</span>";
}

std::string both_days(const View& v, const std::string& what, int decimals) {
    return html(v.say("today")) + " " + figure(v, what, true, decimals, "kwh") + " · " +
           html(v.say("yesterday")) + " " + figure(v, what, false, decimals, "kwh");
}

// Side 'A' and circuit 5 give "circuit_a05". The side must be a capital letter. The same key finds
// the day's row and, with ".active_energy" added, the signal.
std::string circuit_what(char side, int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "circuit_%c%02d", side - 'A' + 'a', n);
    return buf;
}

}  // namespace

std::string energy_feed(const View& v, char side) {
    if (!v.in.history) return "";
    const std::string what = std::string("feed_") + static_cast<char>(side - 'A' + 'a');
    return "<p class=\"energy-days\">" + html(v.say("Energy")) + ": " +
           both_days(v, what, decimals_of(v.id(what + ".total.active_energy"))) + "</p>";
}

std::string energy_cabinet(const View& v) {
    if (!v.in.history)
        return "<p class=\"energy-days none\" id=\"energy-note\">" +
               html(v.say("Energy per day needs the history: start the runner with --history FILE.")) +
               "</p>";
    const std::string zone = v.in.energy_known ? v.in.energy.zone : "";
    // The sum of both feeds is shown with the decimals of feed A's total. The zone's span is
    // written even when empty, so the element exists before the first count.
    return "<p class=\"energy-days\" id=\"energy-note\">" + html(v.say("Cabinet energy, both feeds")) +
           ": " + both_days(v, "cabinet", decimals_of(v.id("feed_a.total.active_energy"))) +
           " <small>(" + html(v.say("days of the gateway's local time")) +
           "<span id=\"energy-zone\">" + html(zone.empty() ? "" : ", " + zone) + "</span>)</small></p>";
}

std::string energy_cell(const View& v, char side, int n) {
    if (!v.in.history) return "";
    const std::string what = circuit_what(side, n);
    const catalogue::Signal* s = v.id(what + ".active_energy");
    return figure(v, what, true, decimals_of(s), "kwh", true);
}

std::string energy_circuit(const View& v, char side, int n) {
    if (!v.in.history) return "";
    const std::string what = circuit_what(side, n);
    const int d = decimals_of(v.id(what + ".active_energy"));
    return "<p class=\"energy-days\">" + html(v.say("Energy")) + ": " + both_days(v, what, d) + "</p>";
}

}  // namespace web::page
