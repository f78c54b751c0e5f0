// What the poll loop polls through: a link to one bus (serial or TCP), or a
// simulated instrument. One per bus; the loop knows nothing of how it opens.
#pragma once

#include <atomic>
#include <csignal>
#include <string>

#include "standin/transport.h"

namespace ktx6host {

class Instrument {
public:
    virtual ~Instrument() = default;
    virtual standin::Transport& transport() = 0;
    // One line saying how the instrument is reached.
    virtual std::string description() const = 0;
    // The unit id the following requests go to (several devices on one link).
    virtual void set_unit(int unit) = 0;
    // Called before each round; the demo moves its readings on.
    virtual void before_round(unsigned long round) { (void)round; }
    // Something the user should know about the opened link, or "".
    virtual std::string notice() const { return ""; }
    // A waiting request gives up once *flag is set (the run's stop flag).
    virtual void set_interrupt(const std::atomic<int>* flag) = 0;
    // Extra counters of the link, as JSON members (",\"reconnects\":1"), or "".
    virtual std::string link_stats_json() const { return ""; }
};

}  // namespace ktx6host
