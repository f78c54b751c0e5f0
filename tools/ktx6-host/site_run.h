// ktx6-host --config FILE: the buses of a site file, each polled by a poll
// loop of its own in a thread of its own, so that one bus's faults never
// delay another's round.
#pragma once

#include "runner/stop_token.h"
#include "tools/ktx6-host/options.h"

namespace ktx6host {

// Runs the site in `opt.config` at the file's interval, with the other
// options (--output, --keys, --raw, --rounds, --alarms, ...) as one bus
// takes them; those of one bus (--tcp, --unit, ...) are refused. Returns the
// exit status: kUsage for a bad site file, kNoRound when a unit completed no
// round, as for one bus.
int run_site(const Options& opt, const StopToken& stop);

}  // namespace ktx6host
