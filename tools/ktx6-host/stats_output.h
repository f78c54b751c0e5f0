// --stats: each device's bus counters and round times as one JSON line on
// standard error at the end of the run; with several devices, then the pass.
// A site's bus prints the same lines, named by the bus and each cabinet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "standin/bus.h"
#include "history/history.h"
#include "runner/polled.h"

namespace ktx6host {

// A bus of a site file, as its other outputs name it: the bus's name, and
// beside each device the cabinet the file gives it ("" for none).
struct SiteStatsNames {
    std::string bus;
    std::vector<std::string> cabinets;
};

// The JSON members that name a site's device in its lines (stats, alarms):
// `"bus":"row-3","unit":2,"data_id":302,"cabinet":"Row 3 / Rack 12"`, the
// texts escaped as JSON with their UTF-8 kept; no braces, no trailing comma.
std::string site_device_members(const std::string& bus, int unit, std::uint32_t data_id,
                                const std::string& cabinet);

// `link_json`: the link's own counters as JSON members (",\"reconnects\":1"), or "".
// With `history`, each device's line ends with its records saved and lost.
// With `site`, every device's line names its bus, unit, data id and cabinet
// and the pass's line follows with the bus's name, whatever the units' count.
void print_stats(FILE* to, const PolledList& polled, const standin::RoundTimes& pass,
                 const std::string& link_json, const HistoryWriter* history = nullptr,
                 const SiteStatsNames* site = nullptr);

}  // namespace ktx6host
