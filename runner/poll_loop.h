// The rounds of one bus: a pass over its devices every interval, with the
// link's reconnection backoff while it is down, and each failure told once
// while it repeats. One PollLoop per bus, each with its own devices,
// instrument and counters: two buses are two loops, in one thread or two.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "runner/instrument.h"
#include "runner/polled.h"
#include "runner/stop_token.h"
#include "runner/unit_backoff.h"
#include "runner/write_queue.h"
#include "standin/bus.h"

namespace ktx6host {

struct PollSettings {
    double interval = 1.0;     // seconds between pass starts
    unsigned long rounds = 1;  // 0: for ever
    // The number of the first pass: a loop that takes over the devices of
    // another goes on counting where it stopped.
    unsigned long first_round = 1;
    // The line's rate, for the note that rounds take longer than the
    // interval; 0 on TCP, where no rate applies.
    int baud = 0;
    // On a bus of several units, the longest wait before a unit that went
    // down is tried again, seconds; 0 polls every unit every round.
    double unit_backoff_max = kDefaultUnitBackoffMax;
    // Writes asked for during the run, carried at the next request boundary;
    // nullptr for none. The owner closes it once run() has returned.
    WriteQueue* writes = nullptr;
};

// What the owner of the loop does around it. Every hook may be empty.
struct PollHooks {
    // The loop is alive: after each round, and while it waits (a watchdog).
    std::function<void()> alive;
    // One device's round ended, whatever its outcome (--mqtt's counters).
    std::function<void(Polled&)> after_round;
    // A pass ended and its snapshots are fresh: the outputs show them.
    // Returning false ends the run (an output that cannot be written).
    std::function<bool(const PolledList&)> after_pass;
    // Where the loop's lines go ("round 3 failed: ..."); standard error if empty.
    std::function<void(const std::string&)> say;
    // Where a unit's down and up lines go (": down after ..."), to be said
    // with its name; if empty, through `say` after "unit 3".
    std::function<void(const Polled&, const std::string&)> unit_line;
};

class PollLoop {
public:
    // `progress`: the terminal that shows a round's progress, or nullptr.
    // `pass_times`: the passes' times, which outputs may read between passes.
    PollLoop(PolledList& polled, Instrument& instrument, standin::RoundTimes& pass_times,
             PollSettings settings, PollHooks hooks, FILE* progress = nullptr);

    // Polls until the rounds asked for are done, an output fails or `stop`
    // is set. Returns the run's exit status: kOk, kNoRound when a device
    // completed no round, 128 + the reason when stopped before any did.
    int run(const StopToken& stop);

private:
    class Wiring;
    void say(const std::string& line) const;
    void warn_if_interval_short(double round_ms) const;
    int status(const StopToken& stop) const;
    PolledList& polled_;
    Instrument& instrument_;
    standin::RoundTimes& pass_times_;
    PollSettings settings_;
    PollHooks hooks_;
    FILE* progress_;
};

}  // namespace ktx6host
