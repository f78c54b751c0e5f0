// ktx6-host --config FILE: the buses of a site file, each polled by a poll
// loop of its own in a thread of its own, so that one bus's faults never
// delay another's round. SIGHUP reads the file again: the buses added,
// removed or changed start or stop, the others poll on undisturbed.
#pragma once

#include <atomic>
#include <functional>

#include "runner/polled.h"
#include "runner/stop_token.h"
#include "site/site.h"
#include "tools/ktx6-host/options.h"

namespace ktx6host {

// What the site's outputs follow: a unit's device made and about to be
// polled, or its bus stopped and the device about to go. Called on the
// run's main thread; the bus's thread runs only between the two.
struct SiteHooks {
    std::function<void(const site::Bus&, const site::Unit&, Polled&)> unit_started;
    std::function<void(const site::Bus&, const site::Unit&, Polled&)> unit_stopped;
};

// Runs the site in `opt.config` at the file's interval, with the other
// options (--output, --keys, --raw, --rounds, --alarms, --control-socket,
// ...) as one bus takes them; those of one bus (--tcp, --unit, ...) are
// refused. Once `*reload` is set (nullptr: never) the file is read again and
// the flag cleared. Returns the exit status: kUsage for a bad site file,
// kNoRound when a unit completed no round, as for one bus.
int run_site(const Options& opt, const StopToken& stop, std::atomic<int>* reload = nullptr,
             const SiteHooks& hooks = {});

}  // namespace ktx6host
