/*
 * Turns the runner's facts into the status JSON and into a yes-or-no health verdict. Both measure
 * a unit's age against the limit from stale_after(), so they agree on how old is too old. They
 * differ on a failed round: unit_stale() marks the unit at once, while healthy() waits until the
 * last completed round passes the limit. No state is kept between calls; the age comes from the
 * clock at the time of the call.
 */
#include "web/status.h"

#include <algorithm>
#include <cstdio>

#include "output/iso_time.h"
#include "web/iso_time.h"

namespace web {

// The interval is in seconds and the median pass in milliseconds, hence the division. With a 1 s
// interval, a 400 ms pass gives 3 s and a 2500 ms pass gives 7.5 s, so a slow bus is not called
// stale merely for being slow.
double stale_after(const Facts& f) {
    return 3 * std::max(f.interval_s, f.cycle_ms_median / 1000);
}

bool unit_stale(const Facts& f, const UnitFacts& u, double now) {
    return !u.have_round || u.last_outcome != "ok" || now - u.last_completed_unix > stale_after(f);
}

Json::Value facts_json(const Facts& f) {
    Json::Value v(Json::objectValue);
    v["device"] = f.device;
    v["link"] = f.link;
    v["link_up"] = f.link_up;
    v["interval_s"] = f.interval_s;
    v["cycle_ms_median"] = f.cycle_ms_median;
    v["stale_after_s"] = stale_after(f);
    if (f.site) v["site"] = true;
    v["now"] = iso_from_unix(unix_now());
    Json::Value& units = v["units"] = Json::Value(Json::arrayValue);
    // One clock reading serves every unit and alarm below, so their ages can be compared with each
    // other.
    const double now = unix_now();
    for (const UnitFacts& u : f.units) {
        Json::Value j(Json::objectValue);
        j["unit"] = u.unit;
        j["data_id"] = static_cast<Json::UInt64>(u.data_id);
        if (!u.bus.empty()) {
            j["bus"] = u.bus;
            j["cabinet"] = u.cabinet;
            j["bus_unit"] = u.bus_unit;
        }
        j["round"] = static_cast<Json::UInt64>(u.round);
        j["last_outcome"] = u.last_outcome;
        j["have_round"] = u.have_round;
        j["stale"] = unit_stale(f, u, now);
        if (u.have_round) {
            j["last_completed"] = u.last_completed;
            // Held at 0 in case the clock was set back after the round was stamped.
            j["age_s"] = std::max(0.0, now - u.last_completed_unix);
        }
        j["round_ms_last"] = u.round_ms_last;
        j["round_ms_median"] = u.round_ms_median;
        Json::Value& c = j["counters"] = Json::Value(Json::objectValue);
        for (const auto& counter : ktx6counters::kBusCounters)
            c[counter.name] = static_cast<Json::UInt64>(u.counters.*counter.field);
        Json::Value& a = j["alarms"] = Json::Value(Json::arrayValue);
        for (const ActiveAlarm& al : u.alarms) {
            Json::Value x(Json::objectValue);
            x["id"] = al.id;
            x["name"] = al.name;
            x["raised"] = al.raised;
            long long ms = 0;
            // An alarm whose time does not parse keeps its raised text but gets no age_s.
            if (ktx6out::iso_ms(al.raised, ms)) x["age_s"] = std::max(0.0, now - ms / 1000.0);
            a.append(x);
        }
        units.append(j);
    }
    return v;
}

// Stops at the first unit that fails, so the reason names that one only. On true the reason is
// left as the caller passed it, and an empty list of units counts as healthy.
bool healthy(const Facts& f, std::string& reason) {
    const double limit = stale_after(f);
    const double now = unix_now();
    for (const UnitFacts& u : f.units) {
        const std::string who = !u.bus.empty() ? "data id " + std::to_string(u.data_id) + ": "
                                : f.units.size() > 1 ? "unit " + std::to_string(u.unit) + ": " : "";
        if (!u.have_round) {
            reason = who + "no round completed yet";
            return false;
        }
        const double age = now - u.last_completed_unix;
        if (age > limit) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "last completed round %.1f s ago, more than three intervals (%.1f s)",
                          age, limit);
            reason = who + buf;
            return false;
        }
    }
    return true;
}

}  // namespace web
