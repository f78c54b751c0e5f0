/*
 * Opens an instrument, trying again with growing pauses if asked, until it succeeds or a stop is
 * requested.
 */
#include "runner/reconnect.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ktx6host {

std::unique_ptr<Instrument> open_with_retry(const OpenInstrument& open, bool retry,
                                            const StopToken& stop, const OpenHooks& hooks,
                                            std::string& error) {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<Instrument> instrument = open(error);
    if (!instrument && retry) {
        if (hooks.say) hooks.say(error + "; showing the history's newest record, retrying");
        if (hooks.ready) hooks.ready();
        auto wait = std::chrono::milliseconds(100);
        while (!instrument && !stop.stop_requested()) {
            const auto until = Clock::now() + wait;
            // The pause is slept in 20 ms slices, so a stop is noticed quickly and the alive hook
            // keeps being called during long waits.
            while (!stop.stop_requested() && Clock::now() < until) {
                if (hooks.alive) hooks.alive();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (stop.stop_requested()) break;
            instrument = open(error);
            if (hooks.alive) hooks.alive();
            // The pauses run 100, 200, 400 ms and so on to 3200, then stay at 5000.
            wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(5));
        }
        if (instrument && hooks.say) hooks.say("the instrument answers: " + instrument->description());
    }
    // An empty error with a null result tells the caller that the run was stopped, not that
    // opening failed.
    if (!instrument && stop.stop_requested()) error.clear();
    return instrument;
}

}  // namespace ktx6host
