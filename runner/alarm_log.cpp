/*
 * Turns the alarm checks of a round into change events and writes checks and events as JSON lines.
 * AlarmTracker::check only notes a state as pending; end_round compares it with the settled state,
 * commits it and returns the changes, so it must run after the round's last check. AlarmLog
 * completes each line with time and unit as it writes it.
 */
#include "runner/alarm_log.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/catalogue.h"
#include "runner/output_error.h"
#include "output/iso_time.h"

namespace ktx6host {

std::string json_quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // Where char is signed, the bytes of UTF-8 text are negative and would pass the c < 0x20
        // test; as unsigned they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string AlarmTracker::check(unsigned long round, unsigned seq, const std::string& id,
                                const std::string& name, bool state) {
    auto [it, added] = alarms_.try_emplace(id);
    Entry& e = it->second;
    // The size already counts the new entry, so the first alarm gets 1, the next 2; later checks
    // keep that number.
    if (added) e.order = alarms_.size();
    e.name = name;
    // A second check in the same round overwrites the first: with a settled false, true followed
    // by false gives no event.
    e.pending = state;
    e.checked = true;
    ++checks_;
    return "{\"round\":" + std::to_string(round) + ",\"seq\":" + std::to_string(seq) +
           ",\"id\":" + json_quote(id) + ",\"name\":" + json_quote(name) +
           ",\"state\":" + (state ? "true" : "false") + "}";
}

namespace {

// What the catalogue tells of an alarm, as members after its name: label,
// side, source, phase, kind and level, those that it has; "" for a name it
// does not know.
std::string alarm_fields(const std::string& name) {
    catalogue::Signal s;
    if (!catalogue::describe(name, s) || s.alarm.source.empty()) return "";
    std::string out = ",\"label\":" + json_quote(s.label) + ",\"side\":" + json_quote(s.side) +
                      ",\"source\":" + json_quote(s.alarm.source);
    // Circuit 0 means the alarm has none, so the member is left out; level below works the same
    // way.
    if (s.circuit) out += ",\"circuit\":" + std::to_string(s.circuit);
    if (!s.phase.empty()) out += ",\"phase\":" + json_quote(s.phase);
    if (!s.alarm.kind.empty()) out += ",\"kind\":" + json_quote(s.alarm.kind);
    if (s.alarm.level) out += ",\"level\":" + std::to_string(s.alarm.level);
    return out;
}

}  // namespace

std::string alarm_event_json(const AlarmEvent& e) {
    return "{\"round\":" + std::to_string(e.round) + ",\"event\":" +
           (e.raised ? "\"raised\"" : "\"cleared\"") + ",\"id\":" + json_quote(e.id) +
           ",\"name\":" + json_quote(e.name) + alarm_fields(e.name) + "}";
}

std::vector<AlarmEvent> AlarmTracker::end_round(unsigned long round) {
    std::vector<std::pair<std::size_t, AlarmEvent>> events;
    for (auto& [id, e] : alarms_) {
        if (!e.checked) continue;  // not reported this round: its state stands
        e.checked = false;
        if (e.pending == e.state) continue;
        e.state = e.pending;
        events.emplace_back(e.order, AlarmEvent{round, e.state, id, e.name});
    }
    // Events come out in the order the alarms were first checked, whatever order alarms_ is walked
    // in.
    std::sort(events.begin(), events.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AlarmEvent> out;
    out.reserve(events.size());
    for (auto& ev : events) out.push_back(std::move(ev.second));
    last_checks_ = checks_;
    checks_ = 0;
    return out;
}

// Reads the settled state, so a check made since the last end_round does not show here yet.
std::vector<AlarmState> AlarmTracker::active() const {
    std::vector<std::pair<std::size_t, AlarmState>> on;
    for (const auto& [id, e] : alarms_)
        if (e.state) on.push_back({e.order, AlarmState{id, e.name, true}});
    std::sort(on.begin(), on.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AlarmState> out;
    for (auto& a : on) out.push_back(std::move(a.second));
    return out;
}

void AlarmLog::check_line(const std::string& text) const {
    if (checks) line(text);
}

void AlarmLog::event_line(const AlarmEvent& event) const { line(alarm_event_json(event)); }

void AlarmLog::line(const std::string& text) const {
    // The text must be a JSON object, because its opening brace is dropped and the new members go
    // in front: {"round":5} for unit 2 becomes {"time":"...","unit":2,"round":5}.
    if (!file || text.size() < 2 || text[0] != '{') return;
    // device goes in as it stands, so it must hold complete JSON members, quotes included.
    const std::string who = device.empty() ? "\"unit\":" + std::to_string(unit) : device;
    std::fprintf(file, "{\"time\":\"%s\",%s,%s\n", ktx6out::iso_utc_now().c_str(), who.c_str(),
                 text.c_str() + 1);
}

void AlarmLog::flush() const {
    if (file) flush_checked(file, name);
}

}  // namespace ktx6host
