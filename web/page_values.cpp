// The page's readings: the feeds, the cabinet, the circuits and a circuit's
// own view, written from the snapshot through the catalogue.
#include <algorithm>
#include <cstdio>
#include <string>

#include "catalogue/profile.h"
#include "catalogue/values.h"
#include "web/alarm_view.h"
#include "web/page_parts.h"

namespace web::page {

// The View keeps references and pointers into the input, its signal list and its status, so these
// must outlive it and stay unmodified. `input.signals` is dereferenced unchecked and must not be
// null.
View::View(const PageInput& input)
    : in(input), lang(input.lang), signals(*input.signals) {
    // Signals without an id can't be found through id(); if two share an id, the later one
    // replaces the earlier.
    for (const catalogue::Signal& s : signals)
        if (!s.id.empty()) by_id[s.id] = &s;
    for (const Json::Value& u : in.status["units"])
        if (u["unit"].asInt() == in.unit) unit_status = &u;
    // A unit absent from the status keeps the defaults: no marks, and stale stays true, so its
    // values don't pass for current ones.
    if (!unit_status) return;
    stale = (*unit_status)["stale"].asBool();
    // One alarm can mark several readings. A reading named by two alarms keeps the label of the
    // later one.
    for (const Json::Value& a : (*unit_status)["alarms"])
        for (const Json::Value& n : a["about"])
            marked[n.asString()] = lang == Lang::Zh ? a["name"].asString() : a["label"].asString();
}

// Returns null for an id the catalogue lacks. reading() accepts that null, so callers pass the
// result straight on.
const catalogue::Signal* View::id(const std::string& id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
}

std::string View::href_in(Lang l, const std::string& extra) const {
    std::string h = "?lang=" + std::string(lang_code(l));
    // With a single unit and no site the link carries no unit. `extra` is appended as given, so it
    // must already be in query form, like "circuit=A3".
    if (in.facts.units.size() > 1 || in.facts.site) h += "&unit=" + std::to_string(in.unit);
    return extra.empty() ? h : h + "&" + extra;
}

namespace {

std::string state_text(const View& v, unsigned word) {
    if (word == 0) return v.say("ok");
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", word & 0xffffu);
    std::string text = v.say("alarm") + " (" + buf;
    // The bits a unit profile names: "alarm (0x0100: switch open)".
    const std::vector<std::string> bits = catalogue::state_bit_names(word);
    // Each bit name must contain ": "; only the text after it is shown. The first name follows a
    // colon and later ones a comma, all inside the parenthesis opened above.
    for (std::size_t i = 0; i < bits.size(); ++i)
        text += (i ? ", " : ": ") + bits[i].substr(bits[i].find(": ") + 2);
    return text + ")";
}

}  // namespace

std::string shown(const View& v, const catalogue::Signal& s) {
    // A snapshot that is not an object is replaced by null before the lookup, since JsonCpp can't
    // look up a key in, say, an array.
    const Json::Value& x = v.in.snapshot.isObject() ? v.in.snapshot[s.name] : Json::Value::nullSingleton();
    if (x.isNull()) return "–";
    // This test comes before the alarm one so that a numeric state word is shown with its hex
    // value and bit names: 256 gives "alarm (0x0100…)".
    if (s.quantity == "state" && x.isNumeric()) return state_text(v, x.asUInt());
    // Only the exact published word counts as raised; any other value here reads "ok".
    // prom_samples() in web/prom.cpp tests strings for the same word.
    if (s.is_alarm) return v.say(x.asString() == "告警" ? "alarm" : "ok");
    // Text is shown as published, while an array or object falls back to the dash.
    if (!x.isNumeric()) return x.isString() ? x.asString() : "–";
    const std::string text = catalogue::engineering_text(x.asDouble(), s);
    return s.unit.empty() ? text : text + " " + s.unit;
}

// A null signal still yields an element, empty and without data-signal, so a table row keeps its
// number of cells. `tag` is written unescaped and must be a plain element name.
std::string reading(const View& v, const char* tag, const catalogue::Signal* s,
                    const std::string& cls) {
    const std::string open = std::string("<") + tag;
    if (!s) return open + " class=\"" + cls + "\"></" + tag + ">";
    std::string c = cls;
    std::string title = s->label.empty() ? s->name : s->label + " — " + s->name;
    // `marked` is keyed by published name, not by catalogue id. A hit adds the alarm class and
    // puts the alarm's label in front of the title.
    auto m = v.marked.find(s->name);
    if (m != v.marked.end()) {
        c += " alarm";
        title = m->second + ": " + title;
    }
    return open + " class=\"" + html(c) + "\" data-signal=\"" + html(s->name) + "\" title=\"" +
           html(title) + "\">" + html(shown(v, *s)) + "</" + tag + ">";
}

// Takes the date from characters 0 to 9 and the time from 11 to 18, so "…T08:30:15Z" gives
// "08:30:15 UTC". Nothing is converted: the input must already be in UTC. Anything shorter than 19
// characters becomes a dash.
std::string time_html(const std::string& iso, bool with_date) {
    if (iso.size() < 19) return "–";
    const std::string text = (with_date ? iso.substr(0, 10) + " " : "") + iso.substr(11, 8) + " UTC";
    return "<time datetime=\"" + html(iso) + "\"" + (with_date ? " data-date" : "") + ">" +
           html(text) + "</time>";
}

// The unit changes at two minutes and at two hours: 90 gives "90.0 s", 300 gives "5 min" and 7200
// gives "2.0 h".
std::string duration_text(Lang lang, double s) {
    char buf[48];
    if (s < 120)
        std::snprintf(buf, sizeof buf, "%.1f %s", s, say(lang, "s").c_str());
    else if (s < 7200)
        std::snprintf(buf, sizeof buf, "%.0f %s", s / 60, say(lang, "min").c_str());
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", s / 3600, say(lang, "h").c_str());
    return buf;
}

std::string age_text(Lang lang, double s) {
    return duration_text(lang, s) + (lang == Lang::Zh ? "前" : " ago");
}

std::string duration_text(const View& v, double s) { return duration_text(v.lang, s); }

std::string age_text(const View& v, double s) { return age_text(v.lang, s); }

namespace {

// One feed's table: a row per phase, and the totals.
std::string feed(const View& v, char side) {
    // The ids use a lower-case side, so 'A' leads to "feed_a.phase_b.voltage". `side` must be an
    // upper-case letter.
    const std::string f = std::string("feed_") + static_cast<char>(side - 'A' + 'a') + ".";
    const char* fields[] = {"voltage", "current", "active_power", "power_factor", "active_energy"};
    std::string out = "<div class=\"feed\" id=\"feed-" + std::string(1, side) + "\"><h3>" +
                      html(v.say(std::string("Feed ") + side)) + "</h3><table><thead><tr><th>" +
                      html(v.say("Phase")) + "</th>";
    for (const char* h : {"Voltage", "Current", "Power", "PF", "Energy"})
        out += "<th>" + html(v.say(h)) + "</th>";
    out += "</tr></thead><tbody>";
    for (const char* p : {"a", "b", "c"}) {
        out += "<tr><th>" + std::string(1, static_cast<char>(p[0] - 'a' + 'A')) + "</th>";
        // The fields follow the order of the column headings above; change both lists together.
        for (const char* field : fields)
            out += reading(v, "td", v.id(f + "phase_" + p + "." + field));
        out += "</tr>";
    }
    // Voltage and current have no total, so two blank cells keep the three totals under their own
    // headings.
    out += "<tr class=\"total\"><th>" + html(v.say("Total")) + "</th><td></td><td></td>";
    for (const char* field : {"active_power", "power_factor", "active_energy"})
        out += reading(v, "td", v.id(f + "total." + field));
    out += "</tr></tbody></table><p class=\"extra\">";
    const std::pair<const char*, const char*> extra[] = {
        {"Frequency", "frequency"}, {"Neutral current", "neutral_current"},
        {"Leakage", "leakage_current"}, {"N–E voltage", "neutral_earth_voltage"},
        {"Voltage imbalance", "voltage_imbalance"}, {"Current imbalance", "current_imbalance"}};
    for (const auto& [label, field] : extra)
        out += "<span class=\"item\">" + html(v.say(label)) + " " +
               reading(v, "span", v.id(f + field)) + "</span> ";
    return out + "</p>" + energy_feed(v, side) + "</div>";
}

// Parses a circuit name: "A7" returns 'A' with n = 7, while "A07", "A0", "A25" and "C1" return 0.
// Test the result rather than `n`, which may be set on failure: "A25" leaves 25 in it.
char circuit_side(const std::string& c, int& n) {
    n = 0;
    if (c.size() < 2 || c.size() > 3 || (c[0] != 'A' && c[0] != 'B')) return 0;
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (c[i] < '0' || c[i] > '9') return 0;
        n = n * 10 + (c[i] - '0');
    }
    return n >= 1 && n <= 24 && c[1] != '0' ? c[0] : 0;
}

// Pads the number to two digits and ends in a dot, so 'A' and 3 give "circuit_a03.". Callers
// append a field name or use it as a prefix that matches that circuit alone.
std::string circuit_id(char side, int n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "circuit_%c%02d.", side - 'A' + 'a', n);
    return buf;
}

// A circuit's readings in the order a person looks for them; others after.
constexpr const char* kCircuitOrder[] = {
    "voltage", "current", "branch_current", "active_power", "reactive_power", "apparent_power",
    "power_factor", "load", "current_harmonics", "temperature", "active_energy", "reactive_energy",
    "energy_meter", "switch_voltage", "state"};

// A field not in the list ranks 15, one past "state" at 14, and so sorts after the known ones.
std::size_t field_rank(const std::string& field) {
    const std::size_t n = sizeof kCircuitOrder / sizeof *kCircuitOrder;
    for (std::size_t i = 0; i < n; ++i)
        if (field == kCircuitOrder[i]) return i;
    return n;
}

std::string cell(const View& v, char side, int n) {
    const std::string c = circuit_id(side, n), name = std::string(1, side) + std::to_string(n);
    const catalogue::Signal* state = v.id(c + "state");
    // The word is null when the state signal isn't described or the snapshot isn't an object. The
    // cell then has an empty data-state and no alarm class, rather than posing as a normal zero.
    const Json::Value& word = state && v.in.snapshot.isObject() ? v.in.snapshot[state->name]
                                                               : Json::Value::nullSingleton();
    const bool alarm = word.isNumeric() && word.asUInt() != 0;
    return "<a class=\"cell" + std::string(alarm ? " alarm" : "") + "\" href=\"" +
           html(v.href("circuit=" + name)) + "\" data-side=\"" + side + "\" data-circuit=\"" +
           std::to_string(n) + "\" data-state=\"" + (word.isNumeric() ? std::to_string(word.asUInt()) : "") +
           "\"><b class=\"n\">" + name + "</b>" + reading(v, "span", state, "state") +
           reading(v, "span", v.id(c + "branch_current"), "current") +
           reading(v, "span", v.id(c + "temperature"), "temp") + energy_cell(v, side, n) + "</a>";
}

}  // namespace

std::string feeds(const View& v) { return feed(v, 'A') + feed(v, 'B'); }

std::string cabinet(const View& v) {
    return html(v.say("Cabinet")) + " " + html(v.say("temperature")) + " " +
           reading(v, "span", v.id("cabinet.temperature")) + ", " + html(v.say("humidity")) + " " +
           reading(v, "span", v.id("cabinet.humidity"));
}

std::string circuits(const View& v) {
    std::string out;
    for (char side : {'A', 'B'}) {
        out += "<h3>" + html(v.say(std::string("Side ") + side)) + "</h3><div class=\"circuits\" id=\"circuits-" +
               side + "\">";
        // All 24 cells are drawn even where the catalogue describes no readings. The bound matches
        // the one in circuit_side(), so circuit_view() accepts each name linked here.
        for (int n = 1; n <= 24; ++n) out += cell(v, side, n);
        out += "</div>";
    }
    return out;
}

// A circuit's own view: each of its readings with its published name, and a
// chart of any of them.
std::string circuit_view(const View& v) {
    int n = 0;
    const char side = circuit_side(v.in.circuit, n);
    // A missing or malformed circuit name yields no view at all.
    if (!side) return "";
    const std::string name = std::string(1, side) + std::to_string(n);
    const std::string prefix = circuit_id(side, n);
    std::vector<const catalogue::Signal*> mine;
    for (const catalogue::Signal& s : v.signals)
        if (s.id.compare(0, prefix.size(), prefix) == 0) mine.push_back(&s);
    // The sort is stable, so fields that share the last rank keep the catalogue's order.
    std::stable_sort(mine.begin(), mine.end(), [&](const catalogue::Signal* a, const catalogue::Signal* b) {
        return field_rank(a->id.substr(prefix.size())) < field_rank(b->id.substr(prefix.size()));
    });
    std::string rows;
    for (const catalogue::Signal* sp : mine) {
        const catalogue::Signal& s = *sp;
        // The search starts past the eight characters of "Circuit ", so "Circuit A3 voltage" is
        // cut to "voltage". With no space found, npos + 1 wraps to 0 and the whole label stays.
        const std::string label = v.lang == Lang::Zh ? s.name : s.label.substr(s.label.find(' ', 8) + 1);
        rows += "<tr><th>" + html(label) + (v.lang == Lang::Zh ? "" : "<small class=\"name\">" + html(s.name) + "</small>") +
                "</th>" + reading(v, "td", &s) + "<td><button type=\"button\" data-chart=\"" + html(s.name) +
                "\">" + html(v.say("Chart")) + "</button></td></tr>";
    }
    // `name` goes in unescaped because it is rebuilt from the checked side letter and number, not
    // copied from the request.
    return "<form method=\"dialog\" class=\"close\"><button>" + html(v.say("Close")) +
           "</button></form><h2 id=\"circuit-title\" data-circuit=\"" + name + "\">" +
           html(v.say("Circuit")) + " " + name + "</h2>" + energy_circuit(v, side, n) +
           "<table class=\"circuit-values\"><tbody>" + rows + "</tbody></table><p class=\"note\" id=\"circuit-note\"></p><div class=\"chart-box small\">"
           "<canvas id=\"circuit-chart\"></canvas></div>";
}

}  // namespace web::page
