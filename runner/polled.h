// One device the runner polls, and how the outputs see it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "standin/bus.h"
#include "standin/plugin_loader.h"
#include "runner/runner_events.h"

namespace ktx6host {

struct Polled {
    standin::DevicePtr device;
    standin::Unit bus;     // unit id, data id, counters, round times, the last 801 text
    RunnerEvents events;
    unsigned long round = 0;  // rounds started
    unsigned long ended_round = 0;  // the last that ended, with any outcome; not one a stop interrupted
    std::string link;         // how its instrument is reached
    // In a site run, the JSON members that name it in its lines (bus, unit,
    // data id, cabinet: as its alarm log's `device`); empty otherwise.
    std::string names;
    double completed_at = 0;  // when its last round completed, seconds since the epoch
    std::string snapshot_time;  // ISO 8601 UTC: when its snapshot was taken (or saved)
    // Left out of the passes after failed rounds, until a try succeeds:
    // its values are not live.
    bool down = false;

    Polled() = default;
    Polled(const Polled&) = delete;
    Polled& operator=(const Polled&) = delete;
    ~Polled() {
        if (device) standin::attach(*device, nullptr);  // before the device goes
    }
};

using PolledList = std::vector<std::unique_ptr<Polled>>;

// What the runner shows after each pass over the devices (and after the
// history's newest records are loaded): each device's fresh snapshot.
class Output {
public:
    virtual ~Output() = default;
    virtual void show(const PolledList& polled) = 0;
};

}  // namespace ktx6host
