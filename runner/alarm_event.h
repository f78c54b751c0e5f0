// An alarm that changed state between two rounds of one device: the value
// every output of alarms takes (the alarm log, the web view, MQTT), each
// writing it in its own format.
#pragma once

#include <string>

namespace ktx6host {

struct AlarmEvent {
    unsigned long round = 0;  // the round that saw the change
    bool raised = false;      // false: cleared
    std::string id;           // the alarm's identifier
    std::string name;         // its published name
};

// The alarm log's line of the event, without time and unit:
// {"round","event","id","name"} and what the catalogue says of the alarm.
std::string alarm_event_json(const AlarmEvent& event);

}  // namespace ktx6host
