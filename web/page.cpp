/*
 * Builds the page by filling a map of named parts and putting them into the template.
 * render_page() sets placeholders, lets header(), banner(), stale_note(), alarms() and page_data()
 * write their parts, takes the remaining sections as finished markup and calls fill() last. Parts
 * go into the page as they are, so text must be escaped before it is stored as one. All content
 * comes from the PageInput, reached through the View.
 */
#include "web/page.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "catalogue/profile.h"
#include "web/energy_view.h"
#include "web/page_parts.h"
#include "web/reply.h"

namespace web {

// Works byte by byte, which suits UTF-8: the five characters are ASCII and never occur inside a
// longer sequence. Apply it once only, as a second pass would escape the ampersands of the first.
std::string html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Replacing after the JSON is written works because these characters can only stand inside its
// strings, where the escape reads back as the same character.
std::string script_json(const Json::Value& v) {
    std::string out;
    for (char c : json_text(v)) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

namespace page {
namespace {

using Parts = std::map<std::string, std::string>;

// Every unit's active alarms, the newest first.
std::vector<const Json::Value*> active(const View& v) {
    // Pointers into v.in.status, not copies: banner() finds the unit an alarm belongs to by
    // comparing addresses.
    std::vector<const Json::Value*> out;
    for (const Json::Value& u : v.in.status["units"])
        for (const Json::Value& a : u["alarms"]) out.push_back(&a);
    // Compares the times as text, which puts the newest first while they share one ISO form. An
    // alarm without a raised time has an empty string and goes last; equal ones keep the order of
    // the status.
    std::stable_sort(out.begin(), out.end(), [](const Json::Value* a, const Json::Value* b) {
        return (*a)["raised"].asString() > (*b)["raised"].asString();
    });
    return out;
}

// An alarm for people: its label and, for matching it with the framework,
// its published name; in Chinese the name alone.
std::string alarm_words(const View& v, const Json::Value& a) {
    const std::string name = a["name"].asString(), label = a["label"].asString();
    // The result is already escaped markup and must not go through html() again. An alarm without
    // a label shows its name alone in any language.
    if (v.lang == Lang::Zh || label.empty()) return html(name);
    return html(label) + " <span class=\"name\">" + html(name) + "</span>";
}

std::string count_text(const View& v, std::size_t n) {
    return std::to_string(n) + " " + v.say(n == 1 ? "active alarm" : "active alarms");
}

void banner(const View& v, Parts& p) {
    const auto list = active(v);
    p["alarm_count"] = html(count_text(v, list.size()));
    p["count_class"] = list.empty() ? "none" : "on";
    // With two alarms the title begins with "(2) ", with none it is the words alone.
    p["title"] = html((list.empty() ? "" : "(" + std::to_string(list.size()) + ") ") + v.say("KTX6 cabinet"));
    if (list.empty()) {
        p["banner_hidden"] = " hidden";
        // The "banner" part stays unset here, and fill() writes nothing for it.
        return;
    }
    const Json::Value& a = *list.front();
    const double age = a["age_s"].asDouble();
    // An alarm found active when the runner started has no raised time.
    const std::string since = a["raised"].asString().empty() ? ""
        : " — " + html(v.say("since")) + " " + time_html(a["raised"].asString(), false) +
              " (<span class=\"ago\">" + html(age_text(v, age)) + "</span>)";
    // In a site the newest may be another cabinet's: named, with a link to it.
    std::string whose;
    if (v.in.status["site"].asBool())
        for (const Json::Value& u : v.in.status["units"])
            for (const Json::Value& x : u["alarms"])
                if (&x == &a && u["unit"].asInt() != v.in.unit)
                    whose = "<a href=\"/?unit=" + u["unit"].asString() + "&amp;lang=" + lang_code(v.lang) + "\">" +
                            html(u["cabinet"].asString().empty() ? v.say("data id") + " " + u["unit"].asString()
                                                                 : u["cabinet"].asString()) +
                            "</a>: ";
    p["banner"] = "<b class=\"count\">" + html(count_text(v, list.size())) + "</b> <span>" +
                  html(v.say("newest")) + ": " + whose + alarm_words(v, a) + since + "</span>";
}

void header(const View& v, Parts& p) {
    const Json::Value& s = v.in.status;
    p["device"] = html(s["device"].asString());
    std::string options;
    for (const Json::Value& u : s["units"]) {
        const std::string n = std::to_string(u["unit"].asInt());
        // A site's cabinet by its name, with its data id.
        const std::string label = u["cabinet"].asString().empty() ? n : u["cabinet"].asString() + " (" + n + ")";
        options += "<option value=\"" + n + "\"" + (u["unit"].asInt() == v.in.unit ? " selected" : "") + ">" +
                   html(label) + "</option>";
    }
    const std::string site = s["site"].asBool() ? "<a id=\"site-link\" href=\"/?lang=" +
                             std::string(lang_code(v.lang)) + "\">" + html(v.say("Site")) + "</a> " : "";
    p["unit_picker"] = site + "<form method=\"get\" class=\"unit\"><input type=\"hidden\" name=\"lang\" value=\"" +
                       std::string(lang_code(v.lang)) + "\"><label>" + html(v.say("Unit")) +
                       " <select id=\"unit\" name=\"unit\">" + options + "</select></label> "
                       "<noscript><button>" + html(v.say("show")) + "</button></noscript></form>";
    const Lang other = v.lang == Lang::Zh ? Lang::En : Lang::Zh;
    p["lang_other"] = lang_code(other);
    // The circuit goes into the other language's link only as one to three letters or digits, such
    // as A5; otherwise the link is made without it. The cast is needed because isalnum is
    // undefined for negative char values.
    const std::string& cv = v.in.circuit;
    const bool circuit = !cv.empty() && cv.size() <= 3 &&
                         std::all_of(cv.begin(), cv.end(), [](char x) { return std::isalnum(static_cast<unsigned char>(x)); });
    p["lang_other_href"] = html(v.href_in(other, circuit ? "circuit=" + cv : ""));
    p["lang_other_name"] = other == Lang::Zh ? "中文" : "English";
    // Without the unit's status, the data id, last round and age keep the dashes render_page() set
    // before this call.
    if (!v.unit_status) return;
    const Json::Value& u = *v.unit_status;
    p["data_id"] = html(u["data_id"].asString());
    const bool up = u["last_outcome"].asString() == "ok";
    // The class needs a last outcome of ok and values that are not stale, while the text below
    // looks at the outcome alone. So "link up" can stand beside the class "down".
    p["link_class"] = up && !v.stale ? "up" : "down";
    p["link_title"] = html(s["link"].asString());
    p["link_text"] = html(up ? v.say("link up") : v.say("link down") + ": " +
                                  (u["last_outcome"].asString().empty() ? v.say("not polled yet")
                                                                        : u["last_outcome"].asString()));
    if (u["have_round"].asBool()) {
        p["last_round"] = time_html(u["last_completed"].asString(), false);
        p["age"] = html(age_text(v, u["age_s"].asDouble()));
    } else {
        p["last_round"] = "–";
        p["age"] = html(v.say("no round yet"));
    }
    const Json::Value& c = u["counters"];
    // Collected as plain text and escaped as a whole at the end, so the pieces must not be escaped
    // here.
    std::string counters = v.say("round") + " " + u["round"].asString();
    for (const char* k : {"requests", "replies", "timeouts", "exceptions"})
        counters += ", " + v.say(k) + " " + c[k].asString();
    counters += ", CRC " + c["crc_errors"].asString() + ", " + v.say("length") + " " +
                c["length_errors"].asString() + ", " + v.say("link") + " " + c["link_errors"].asString() +
                ", " + v.say("rounds done") + " " + c["rounds_completed"].asString() + ", " +
                v.say("abandoned") + " " + c["rounds_abandoned"].asString();
    p["counters"] = html(counters);
}

void stale_note(const View& v, Parts& p) {
    if (!v.stale) {
        p["stale_hidden"] = " hidden";
        return;
    }
    p["body_class"] = "stale";
    const Json::Value* u = v.unit_status;
    // Without a complete round there is no time to name, so the note says that instead.
    std::string since = u && (*u)["have_round"].asBool()
                            ? html(v.say("stale since")) + " " + time_html((*u)["last_completed"].asString(), true) +
                                  ": " + html(v.say("the values are those of the last complete round"))
                            : html(v.say("no complete round yet"));
    p["stale_note"] = "<b>" + html(v.say("Not live")) + "</b> " + since;
}

void alarms(const View& v, Parts& p) {
    std::string out;
    // Lists the alarms of v.unit_status alone, whereas the banner counts those of every unit.
    if (v.unit_status)
        for (const Json::Value& a : (*v.unit_status)["alarms"])
            out += "<li data-id=\"" + html(a["id"].asString()) + "\">" + alarm_words(v, a) +
                   (a["raised"].asString().empty() ? ""
                        : " — " + html(v.say("since")) + " " + time_html(a["raised"].asString(), true)) +
                   "</li>";
    p["alarms"] = out.empty() ? "<li class=\"none\">" + html(v.say("none")) + "</li>" : out;
    std::string log;
    const Json::Value& entries = v.in.status["log"];
    // Walks backwards, so the last entry of the log comes first on the page. The test reads i
    // before lowering it: three entries give 2, 1, 0, and an empty log gives none although the
    // index is unsigned.
    for (Json::ArrayIndex i = entries.size(); i-- > 0;) {
        const Json::Value& e = entries[i];
        if (e["unit"].asInt() != v.in.unit) continue;
        const std::string ev = e["event"].asString();
        log += "<li class=\"" + html(ev) + "\">" + time_html(e["time"].asString(), true) + " <b>" +
               html(v.say(ev)) + "</b> " + alarm_words(v, e);
        // Present only where log_alarm() in the hub had seen the raising; a clearing without it
        // shows no duration.
        if (e.isMember("lasted_s"))
            log += " — " + html(v.say("lasted")) + " <span class=\"lasted\">" +
                   html(duration_text(v, e["lasted_s"].asDouble())) + "</span>";
        log += "</li>";
    }
    p["log"] = log;
}

void page_data(const View& v, Parts& p) {
    Json::Value d(Json::objectValue);
    d["lang"] = lang_code(v.lang);
    d["unit"] = v.in.unit;
    d["history"] = v.in.history;
    // Left out until there is a count, so that missing energy is not given as zero.
    if (v.in.energy_known) d["energy"] = energy_value(v.in.energy);
    d["words"] = words_json(v.lang);
    Json::Value& bits = d["state_bits"] = Json::Value(Json::objectValue);
    // Asks for one bit at a time, so that the bit's number can be the key; of each name the part
    // after the first ": " is kept.
    for (unsigned b = 0; b < 16; ++b)
        for (const std::string& n : catalogue::state_bit_names(1u << b))
            bits[std::to_string(b)] = n.substr(n.find(": ") + 2);
    p["page_data"] = script_json(d);
    const catalogue::Signal* first = v.id("feed_a.phase_a.voltage");
    // Empty when the lookup finds no such signal.
    p["chart_signal"] = first ? html(first->name) : "";
    const Json::Value& chart = v.in.status["chart"];
    if (chart.isString()) p["chart_note"] = html(chart.asString());
}

// Goes through the template once and never scans inserted text again. A cabinet named {{banner}}
// therefore appears as those characters and is not expanded.
std::string fill(std::string_view tmpl, const View& v, const Parts& parts) {
    std::string out;
    out.reserve(tmpl.size() * 4);
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = tmpl.find("{{", at);
        const std::size_t close = open == std::string_view::npos ? open : tmpl.find("}}", open);
        // No further opening, or one without its closing braces: the rest is copied unchanged
        // after the loop.
        if (close == std::string_view::npos) break;
        out.append(tmpl.substr(at, open - at));
        const std::string key(tmpl.substr(open + 2, close - open - 2));
        if (key.compare(0, 2, "t:") == 0) {
            out += html(v.say(key.substr(2)));
        } else if (auto it = parts.find(key); it != parts.end()) {
            out += it->second;
        }
        at = close + 2;
    }
    out.append(tmpl.substr(at));
    return out;
}

}  // namespace
}  // namespace page

std::string render_page(std::string_view tmpl, const PageInput& in) {
    const page::View v(in);
    page::Parts p;
    // These defaults must come before header(), which overwrites the dashes only when it has
    // something to show.
    p["lang"] = lang_code(in.lang);
    p["data_id"] = "–";
    p["last_round"] = "–";
    p["age"] = "–";
    page::header(v, p);
    page::banner(v, p);
    page::stale_note(v, p);
    page::alarms(v, p);
    page::page_data(v, p);
    p["feeds"] = page::feeds(v);
    p["cabinet"] = page::cabinet(v);
    p["energy"] = page::energy_cabinet(v);
    p["circuits"] = page::circuits(v);
    p["circuit_view"] = page::circuit_view(v);
    // Depends on the part made just above: the view is marked open only when it has content.
    if (!p["circuit_view"].empty()) p["circuit_open"] = " open";
    return page::fill(tmpl, v, p);
}

}  // namespace web
