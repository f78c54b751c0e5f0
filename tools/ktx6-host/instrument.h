// The instrument the runner polls: a real link (serial or TCP), or the demo,
// a simulated instrument inside the process on a pseudo-terminal pair.
#pragma once

#include <csignal>
#include <memory>
#include <string>

#include "standin/transport.h"
#include "tools/ktx6-host/options.h"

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
    // A waiting request gives up once *flag is set (the runner's signal flag).
    virtual void set_interrupt(const volatile std::sig_atomic_t* flag) = 0;
    // Extra counters of the link, as JSON members (",\"reconnects\":1"), or "".
    virtual std::string link_stats_json() const { return ""; }
};

// Opens what the options ask for; nullptr and a one-line reason on failure.
std::unique_ptr<Instrument> open_instrument(const Options& options, std::string& error);

}  // namespace ktx6host
