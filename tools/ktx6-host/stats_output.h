// --stats: each device's bus counters and round times as one JSON line on
// standard error at the end of the run; with several devices, then the pass.
#pragma once

#include <cstdio>
#include <string>

#include "standin/bus.h"
#include "history/history.h"
#include "runner/polled.h"

namespace ktx6host {

// `link_json`: the link's own counters as JSON members (",\"reconnects\":1"), or "".
// With `history`, each device's line ends with its records saved and lost.
void print_stats(FILE* to, const PolledList& polled, const standin::RoundTimes& pass,
                 const std::string& link_json, const HistoryWriter* history = nullptr);

}  // namespace ktx6host
