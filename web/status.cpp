#include "web/status.h"

#include <algorithm>
#include <cstdio>

#include "web/iso_time.h"

namespace web {

Json::Value facts_json(const Facts& f) {
    Json::Value v(Json::objectValue);
    v["device"] = f.device;
    v["link"] = f.link;
    v["link_up"] = f.link_up;
    v["interval_s"] = f.interval_s;
    v["cycle_ms_median"] = f.cycle_ms_median;
    v["now"] = iso_from_unix(unix_now());
    Json::Value& units = v["units"] = Json::Value(Json::arrayValue);
    const double now = unix_now();
    for (const UnitFacts& u : f.units) {
        Json::Value j(Json::objectValue);
        j["unit"] = u.unit;
        j["data_id"] = static_cast<Json::UInt64>(u.data_id);
        j["round"] = static_cast<Json::UInt64>(u.round);
        j["last_outcome"] = u.last_outcome;
        j["have_round"] = u.have_round;
        if (u.have_round) {
            j["last_completed"] = u.last_completed;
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
            a.append(x);
        }
        units.append(j);
    }
    return v;
}

bool healthy(const Facts& f, std::string& reason) {
    const double limit = 3 * std::max(f.interval_s, f.cycle_ms_median / 1000);
    const double now = unix_now();
    for (const UnitFacts& u : f.units) {
        const std::string who = f.units.size() > 1 ? "unit " + std::to_string(u.unit) + ": " : "";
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
