// The parts of the page (web/page.h), each rendered from one View.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "catalogue/catalogue.h"
#include "web/page.h"

namespace web::page {

struct View {
    const PageInput& in;
    Lang lang;
    const std::vector<catalogue::Signal>& signals;         // described, in order
    std::map<std::string, const catalogue::Signal*> by_id;
    const Json::Value* unit_status = nullptr;              // this unit's facts in the status
    std::map<std::string, std::string> marked;             // reading → label of its alarm
    bool stale = true;

    explicit View(const PageInput& input);
    std::string say(const std::string& en) const { return web::say(lang, en); }
    const catalogue::Signal* id(const std::string& id) const;
    // A link to this page with its language and unit, and `extra` parameters.
    std::string href(const std::string& extra = "") const { return href_in(lang, extra); }
    std::string href_in(Lang l, const std::string& extra) const;
};

// A published value as the page shows it: "219.8 V", "0.972", "ok",
// "alarm (0x0100)"; "–" when the snapshot has none.
std::string shown(const View& v, const catalogue::Signal& s);
// An element holding one reading, kept live by the script.
std::string reading(const View& v, const char* tag, const catalogue::Signal* s,
                    const std::string& cls = "num");
// A time for people: <time datetime="ISO">, in UTC until the script shows it
// in the browser's zone.
std::string time_html(const std::string& iso, bool with_date);
std::string duration_text(const View& v, double seconds);  // "12.3 s", "5 min"
std::string age_text(const View& v, double seconds);       // "12.3 s ago"
std::string duration_text(Lang lang, double seconds);
std::string age_text(Lang lang, double seconds);

std::string feeds(const View& v);
std::string cabinet(const View& v);
std::string circuits(const View& v);
std::string circuit_view(const View& v);

// Today's and yesterday's energy (web/page_energy.cpp): a feed's line, the
// cabinet's with the zone (or the line saying energy needs the history), a
// circuit cell's compact figure and a circuit view's rows. Empty without a
// history file, but for the cabinet's line.
std::string energy_feed(const View& v, char side);
std::string energy_cabinet(const View& v);
std::string energy_cell(const View& v, char side, int n);
std::string energy_circuit(const View& v, char side, int n);

}  // namespace web::page
