// The alarm checks a device makes, as JSON lines, and the changes of each
// alarm's state from one round to the next.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runner/alarm_event.h"

namespace ktx6host {

// The text as a JSON string literal: UTF-8 kept as it is, quotes,
// backslashes and control characters escaped.
std::string json_quote(const std::string& text);

struct AlarmState {
    std::string id;
    std::string name;
    bool state = false;
};

class AlarmTracker {
public:
    // One check of the round; returns its JSON line (no line end).
    std::string check(unsigned long round, unsigned seq, const std::string& id,
                      const std::string& name, bool state);
    // Ends the round: the events of every alarm whose state differs from the
    // previous round's (before the first round every alarm counts as clear),
    // in the order the alarms were first checked.
    std::vector<AlarmEvent> end_round(unsigned long round);
    // Alarms active after the last ended round, in the order first checked.
    std::vector<AlarmState> active() const;
    // Checks made in the last ended round.
    std::size_t last_round_checks() const { return last_checks_; }

private:
    struct Entry {
        std::string name;
        bool state = false;      // as of the last ended round
        bool pending = false;    // this round's check
        bool checked = false;    // checked in the round now running
        std::size_t order = 0;
    };
    std::map<std::string, Entry> alarms_;
    std::size_t checks_ = 0, last_checks_ = 0;
};

// Where the alarm lines go: a file, standard error, or nowhere. Each line
// starts with the time it is written and the device it is about: its unit,
// or in a site run, where unit ids repeat from bus to bus, `device`.
class AlarmLog {
public:
    FILE* file = nullptr;
    std::string name;  // for an error about writing it
    int unit = 1;
    // JSON members naming the device in a site, `"bus":…,"unit":…,"data_id":…,"cabinet":…`
    // (no braces, no trailing comma); empty: the unit alone.
    std::string device;
    bool checks = false;  // the check lines too, not only raised and cleared
    void check_line(const std::string& text) const;
    void event_line(const AlarmEvent& event) const;
    void flush() const;

private:
    void line(const std::string& text) const;
};

}  // namespace ktx6host
