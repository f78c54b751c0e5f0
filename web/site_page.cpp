/*
 * Builds the first page of a site and the JSON list behind it. units_json() turns each unit's
 * facts, latest snapshot and counted energy into one object; render_site_page() makes a card of
 * each object and, from the separate status JSON, a banner for the newest alarm. Missing readings
 * travel as null until the markup is made, where they become a dash or a few words. The helpers
 * differ in what they return: some give plain text, which the caller must pass through html(),
 * others finished markup.
 */
#include "web/site_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "web/energy_view.h"
#include "web/page.h"
#include "web/page_parts.h"
#include "web/iso_time.h"
#include "web/status.h"

namespace web {

namespace {

// The published name of a catalogue id; "" when the snapshot has none.
const catalogue::Signal* by_id(const std::vector<catalogue::Signal>& signals, const std::string& id) {
    // Null when no signal has the id, which feed_power() takes as no reading. The result points
    // into `signals`, which must outlive it.
    for (const catalogue::Signal& s : signals)
        if (s.id == id) return &s;
    return nullptr;
}

Json::Value snapshot_of(Source& source, int key) {
    Json::Value tree;
    if (!source.snapshot_tree(key, tree)) tree = Json::Value();
    return tree;
}

Json::Value feed_power(const Json::Value& snapshot, const catalogue::Signal* s) {
    // The object test comes first because indexing a JSON array or string by name is an error; a
    // name that is not there yields null, which is not numeric.
    if (!s || !snapshot.isObject() || !snapshot[s->name].isNumeric()) return Json::Value();
    Json::Value p(Json::objectValue);
    // A raw 123456 with scale 0.1 gives 12345.6, shown by power_text() as 12.35 kW.
    p["value"] = snapshot[s->name].asDouble() * s->scale;
    p["unit"] = s->unit;
    return p;
}

// "850 W", "12.35 kW".
std::string power_text(const Json::Value& p) {
    if (!p.isObject()) return "–";
    const double w = p["value"].asDouble();
    char buf[48];
    // The absolute value picks the unit, so -1500 reads -1.50 kW and not -1500 W.
    if (std::fabs(w) < 1000)
        std::snprintf(buf, sizeof buf, "%.0f W", w);
    else
        std::snprintf(buf, sizeof buf, "%.2f kW", w / 1000);
    return buf;
}

std::string count_text(Lang lang, std::size_t n) {
    return std::to_string(n) + " " + say(lang, n == 1 ? "active alarm" : "active alarms");
}

// Plain text, to be escaped by the caller. units_json() gives three link states; the last return
// serves "down" and adds the poll's outcome.
std::string link_words(Lang lang, const Json::Value& u) {
    const std::string link = u["link"].asString();
    if (link == "up") return say(lang, "link up");
    if (link == "not polled") return say(lang, "link down") + ": " + say(lang, "not polled yet");
    return say(lang, "link down") + ": " + u["last_outcome"].asString();
}

// "today 12 kWh": a day's amount as /api/energy gives it, null for a day
// without records. Both feeds are counted in whole kWh.
std::string energy_words(Lang lang, const Json::Value& a, bool today) {
    std::string out = html(say(lang, today ? "today" : "yesterday")) + " <span class=\"kwh\" data-energy=\"" +
                      (today ? "today" : "yesterday") + "\">";
    if (!a.isObject()) return out + html(say(lang, "no records")) + "</span>";
    EnergyAmount e;
    e.kwh = a["kwh"].asDouble();
    e.coverage = a["coverage"].asDouble();
    e.resets = a["resets"].asInt64();
    e.flagged = a["flagged"].asInt64();
    e.gaps = a["gaps"].asInt64();
    e.gap_kwh = a["gap_kwh"].asDouble();
    return out + html(energy_text(lang, e, 0, today)) + "</span>";
}

// One cabinet's card. The energy of today and yesterday goes after the power.
std::string card(const Json::Value& u, Lang lang) {
    // A bare & here; html() escapes the whole address where it is written into an attribute.
    const std::string href = u["href"].asString() + "&lang=" + lang_code(lang);
    const std::string name = u["cabinet"].asString().empty()
                                 ? say(lang, "data id") + " " + u["data_id"].asString()
                                 : u["cabinet"].asString();
    const std::size_t alarms = u["alarms"].asUInt();
    // A unit polled with success but gone stale is marked stale too, so an old success does not
    // look current.
    const bool up = u["link"].asString() == "up" && !u["stale"].asBool();
    std::string out = "<li class=\"card" + std::string(alarms ? " alarm" : "") + (up ? "" : " stale") +
                      "\" data-id=\"" + u["data_id"].asString() + "\"><h3><a href=\"" + html(href) + "\">" +
                      html(name) + "</a></h3><p class=\"where\">" + html(say(lang, "bus")) + " <b>" +
                      html(u["bus"].asString()) + "</b> · " + html(say(lang, "unit")) + " <b>" +
                      u["unit"].asString() + "</b> · " + html(say(lang, "data id")) + " <b>" +
                      u["data_id"].asString() + "</b></p><p><span class=\"badge " +
                      (up ? "up" : "down") + "\">" + html(link_words(lang, u)) + "</span> <span class=\"age\">" +
                      (u.isMember("age_s") ? html(page::age_text(lang, u["age_s"].asDouble()))
                                           : html(say(lang, "no round yet"))) +
                      "</span> <a class=\"badge " + (alarms ? "on" : "none") + "\" href=\"" + html(href) +
                      "#alarms-section\">" + html(count_text(lang, alarms)) + "</a></p><dl class=\"power\">";
    for (const char* side : {"A", "B"})
        out += "<dt>" + html(say(lang, std::string("Feed ") + side)) + " " + html(say(lang, "Power")) +
               "</dt><dd class=\"num\" data-feed=\"" + side + "\">" + power_text(u["power"][side]) + "</dd>";
    out += "</dl>";
    // Null until the cabinet has been counted; the row is then left out.
    const Json::Value& energy = u["energy"];
    if (energy.isObject())
        out += "<p class=\"energy-days\" title=\"" + html(say(lang, "Cabinet energy, both feeds")) + "\">" +
               energy_words(lang, energy["today"], true) + " · " + energy_words(lang, energy["yesterday"], false) +
               "</p>";
    return out + "</li>";
}

// Every cabinet's active alarms, the newest first, with the cabinet's name.
std::string banner(const Json::Value& status, Lang lang, std::size_t& count) {
    // Pairs of unit and alarm, pointing into `status`, so nothing is copied and the unit is at
    // hand for the name and link.
    std::vector<std::pair<const Json::Value*, const Json::Value*>> list;
    for (const Json::Value& u : status["units"])
        for (const Json::Value& a : u["alarms"]) list.emplace_back(&u, &a);
    // Newest first by comparing the stamps as text, which is right only while they share one fixed
    // format. An alarm without a stamp sorts last, and equal stamps keep the order of the units.
    std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
        return (*x.second)["raised"].asString() > (*y.second)["raised"].asString();
    });
    // Set before the early return, so the caller gets 0 when there are no alarms.
    count = list.size();
    if (list.empty()) return "";
    const Json::Value& u = *list.front().first;
    const Json::Value& a = *list.front().second;
    const std::string who = u["cabinet"].asString().empty()
                                ? say(lang, "data id") + " " + u["data_id"].asString()
                                : u["cabinet"].asString();
    const std::string label = a["label"].asString();
    // The label is shown before the name only outside Chinese; there, or without a label, the name
    // stands alone.
    const std::string what = lang == Lang::Zh || label.empty()
                                 ? html(a["name"].asString())
                                 : html(label) + " <span class=\"name\">" + html(a["name"].asString()) + "</span>";
    const std::string since = a["raised"].asString().empty() ? ""
        : " — " + html(say(lang, "since")) + " " + page::time_html(a["raised"].asString(), false);
    return "<b class=\"count\">" + html(count_text(lang, count)) + "</b> <span>" + html(say(lang, "newest")) +
           ": <a href=\"/?unit=" + u["unit"].asString() + "&amp;lang=" + lang_code(lang) + "\">" + html(who) +
           "</a>: " + what + since + "</span>";
}

}  // namespace

Json::Value units_json(const Facts& facts, Source& source, const std::vector<catalogue::Signal>& signals) {
    const catalogue::Signal* power[] = {by_id(signals, "feed_a.total.active_power"),
                                        by_id(signals, "feed_b.total.active_power")};
    // One reading of the clock for the whole list, so ages and staleness are judged alike.
    const double now = unix_now();
    Json::Value list(Json::arrayValue);
    for (const UnitFacts& u : facts.units) {
        Json::Value j(Json::objectValue);
        j["data_id"] = static_cast<Json::UInt64>(u.data_id);
        j["cabinet"] = u.cabinet;
        j["bus"] = u.bus;
        // With a bus the number shown is bus_unit, while href keeps u.unit, the key the source is
        // asked with. With bus_unit 3 and unit 70012 the card says 3 and links to /?unit=70012.
        j["unit"] = u.bus.empty() ? u.unit : u.bus_unit;
        j["href"] = "/?unit=" + std::to_string(u.unit);
        j["link"] = u.last_outcome.empty() ? "not polled" : u.last_outcome == "ok" ? "up" : "down";
        j["last_outcome"] = u.last_outcome;
        const bool stale = unit_stale(facts, u, now);
        j["stale"] = stale;
        if (u.have_round) {
            j["last_completed"] = u.last_completed;
            // A round that ended after `now` was read, or a clock set back, would give a negative
            // age; it becomes 0.
            j["age_s"] = std::max(0.0, now - u.last_completed_unix);
        }
        j["alarms"] = static_cast<Json::UInt64>(u.alarms.size());
        // A stale unit gets no readings, so its feeds show a dash and not old power as if it were
        // current.
        const Json::Value snapshot = stale ? Json::Value() : snapshot_of(source, u.unit);
        Json::Value& p = j["power"] = Json::Value(Json::objectValue);
        p["A"] = feed_power(snapshot, power[0]);
        p["B"] = feed_power(snapshot, power[1]);
        // From the cabinet's last count; null until it has been counted once.
        const CabinetEnergy e = cabinet_energy(source, u.unit);
        Json::Value& energy = j["energy"] = Json::Value(Json::nullValue);
        if (e.known) {
            energy = Json::Value(Json::objectValue);
            energy["zone"] = e.zone;
            energy["computed"] = e.computed;
            // Each day has its own null, so a cabinet without records yesterday still shows today.
            energy["today"] = e.today_known ? amount_value(e.today) : Json::Value(Json::nullValue);
            energy["yesterday"] = e.yesterday_known ? amount_value(e.yesterday) : Json::Value(Json::nullValue);
        }
        list.append(j);
    }
    return list;
}

std::string render_site_page(const Json::Value& units, const Json::Value& status, Lang lang) {
    std::size_t alarms = 0;
    // Made first because it fills in `alarms`, which the title, the badge and the hidden attribute
    // below depend on.
    const std::string top = banner(status, lang, alarms);
    std::string buses;
    // A set of bus names kept in one string, each between newlines so that bus1 is not found
    // inside bus10. Two names leave four newlines, and halving gives 2.
    for (const Json::Value& u : units)
        if (buses.find("\n" + u["bus"].asString() + "\n") == std::string::npos) buses += "\n" + u["bus"].asString() + "\n";
    const auto bus_count = std::count(buses.begin(), buses.end(), '\n') / 2;
    const Lang other = lang == Lang::Zh ? Lang::En : Lang::Zh;
    std::string out = std::string("<!DOCTYPE html>\n<html lang=\"") + lang_code(lang) +
        "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n<title>" + html((alarms ? "(" + std::to_string(alarms) + ") " : "") + say(lang, "KTX6 site")) +
        "</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body class=\"site\">\n<header>\n  <h1>" +
        html(say(lang, "KTX6 site")) + "</h1>\n  <span id=\"site-size\">" + std::to_string(units.size()) + " " +
        html(say(lang, "cabinets")) + ", " + std::to_string(bus_count) + " " + html(say(lang, "buses")) +
        "</span>\n  <a id=\"alarm-count\" class=\"badge " + (alarms ? "on" : "none") + "\" href=\"#banner\">" +
        html(count_text(lang, alarms)) + "</a>\n  <span class=\"switches\"><a href=\"/?lang=" + lang_code(other) +
        "\" lang=\"" + lang_code(other) + "\" id=\"lang-switch\">" + (other == Lang::Zh ? "中文" : "English") +
        "</a></span>\n</header>\n<div id=\"banner\" class=\"banner\" role=\"alert\"" + (alarms ? "" : " hidden") + ">" +
        top + "</div>\n<main>\n  <section id=\"cabinets-section\">\n    <h2>" + html(say(lang, "Cabinets")) +
        "</h2>\n    <ul id=\"cabinets\" class=\"cabinets\">";
    for (const Json::Value& u : units) out += card(u, lang);
    Json::Value data(Json::objectValue);
    // Written before the script tag, so the element is in the document when /site.js runs.
    data["interval_s"] = status["interval_s"];
    out += "</ul>\n  </section>\n</main>\n<script type=\"application/json\" id=\"site-data\">" + script_json(data) +
           "</script>\n<script src=\"/site.js\"></script>\n</body>\n</html>\n";
    return out;
}

}  // namespace web
