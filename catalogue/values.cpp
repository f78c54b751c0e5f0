/*
 * Scales and rounds published readings and gives them their output keys. engineering does the
 * arithmetic for one reading, and engineering_values runs it over a snapshot, with each signal's
 * scale and resolution looked up in the catalogue by published name. column_heading takes its key
 * from key_of, so a column is headed by the key that its values are written under.
 */
#include "catalogue/values.h"

#include <cmath>
#include <cstdio>

namespace catalogue {

namespace {

constexpr const char* kUpdateTimeName = "更新时间";
constexpr const char* kAlertArrayName = "AlertArray";

}  // namespace

double engineering(double published, const Signal& s) {
    const double v = published * s.scale;
    // A resolution of zero or less means no rounding, which also avoids dividing by zero; NaN and
    // infinity pass through.
    if (!std::isfinite(v) || s.resolution <= 0) return v;
    // Rounds to the nearest multiple: 219.84 at resolution 0.1 is 2198.4 steps, then 2198, then
    // 219.8.
    return std::round(v / s.resolution) * s.resolution;
}

std::string engineering_text(double published, const Signal& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals(s.resolution), engineering(published, s));
    std::string text = buf;
    // "-0.0" reads as a sign that is not there.
    if (text.find_first_not_of("-0.") == std::string::npos && text[0] == '-') text.erase(0, 1);
    return text;
}

std::string key_of(const std::string& name, Keys keys) {
    if (keys == Keys::Name) return name;
    // Matched before the catalogue is asked, so the time stamp's id does not depend on an entry
    // there.
    if (name == kUpdateTimeName) return kUpdateTimeId;
    const Signal* s = described(name);
    return s && !s->id.empty() ? s->id : name;
}

Json::Value signal_json(const Signal& s) {
    Json::Value v(Json::objectValue);
    v["id"] = s.id;
    v["label"] = s.label;
    v["quantity"] = s.quantity;
    v["unit"] = s.unit;
    v["scale"] = s.scale;
    v["resolution"] = s.resolution;
    // A signal that is no alarm itself but names a source gets these members too, with "alarm"
    // false.
    if (s.is_alarm || !s.alarm.source.empty()) {
        v["alarm"] = s.is_alarm;
        v["side"] = s.side;
        v["source"] = s.alarm.source;
        if (!s.phase.empty()) v["phase"] = s.phase;
        if (!s.alarm.kind.empty()) v["kind"] = s.alarm.kind;
        if (s.alarm.level) v["level"] = s.alarm.level;
    }
    return v;
}

Json::Value catalogue_json(const std::vector<std::string>& names) {
    Json::Value out(Json::objectValue);
    for (const auto& name : names) {
        Signal s;
        if (describe(name, s)) out[name] = signal_json(s);
    }
    return out;
}

std::string column_heading(const std::string& name, Keys keys) {
    Signal s;
    const std::string key = key_of(name, keys);
    if (!describe(name, s)) return key;
    if (s.is_alarm) return key + " (alarm)";
    return s.unit.empty() ? key : key + " (" + s.unit + ")";
}

std::string label_heading(const std::string& name) {
    Signal s;
    if (!describe(name, s) || s.label.empty()) return name;
    return s.unit.empty() ? s.label : s.label + " (" + s.unit + ")";
}

Json::Value engineering_values(const Json::Value& snapshot, Keys keys) {
    Json::Value out(Json::objectValue);
    if (!snapshot.isObject()) return out;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        const std::string name = it.name();
        if (name == kAlertArrayName) continue;
        const Signal* s = described(name);
        // With ids, a signal that has none is copied unconverted; with names it is still scaled
        // and rounded.
        if (!s || (s->id.empty() && keys == Keys::Id)) {
            out[key_of(name, keys)] = *it;
            continue;
        }
        const std::string& key = keys == Keys::Id ? s->id : name;
        if (s->is_alarm && it->isString()) {
            out[key] = it->asString() == "告警";
        } else if (it->isNumeric()) {
            const double v = engineering(it->asDouble(), *s);
            // Below 9e15 the value fits Int64 and a double still holds whole numbers exactly; NaN
            // and infinity fail the test and stay doubles.
            if (s->resolution >= 1 && std::fabs(v) < 9e15)
                out[key] = static_cast<Json::Int64>(v);
            else
                out[key] = v;
        } else {
            out[key] = *it;
        }
    }
    return out;
}

}  // namespace catalogue
