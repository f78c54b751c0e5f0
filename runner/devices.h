// The devices of one bus: one plug-in device per unit, its framework
// services, and the history's newest records shown before the first round.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <json/value.h>

#include "history/history.h"
#include "runner/alarm_log.h"
#include "runner/polled.h"
#include "runner/stop_token.h"
#include "standin/plugin_loader.h"

namespace ktx6host {

struct BusDevices {
    std::vector<int> units{1};  // polled in this order
    std::uint32_t data_id = 1;  // device k has data id data_id + k
    Json::Value settings{Json::objectValue};  // every device's Init settings
    AlarmLog alarms;                          // where their alarm lines go
    HistoryWriter* history = nullptr;         // their records' store, or none
};

// One device per unit, initialised. False, `error` and the exit status
// `status` (kFailure, or kUsage when the device refused its settings).
bool make_devices(const BusDevices& bus, const standin::PluginLoader& plugin, PolledList& polled,
                  std::string& error, int& status);

// The newest stored record of each device serves a snapshot before the
// first round, when it is whole and that device's; `fetch` false loads the
// records but leaves the snapshots stale (no rounds will follow). Returns
// the second it was loaded in, 0 when none was; `shown` says whether any
// snapshot is fresh. False and `error` on a database failure; `say` gets
// the notices.
bool replay_history(HistoryStore& history, PolledList& polled, bool fetch, std::time_t& second,
                    bool& shown, const std::function<void(const std::string&)>& say,
                    std::string& error);

// The device rebuilds its snapshot only when a round ends in a later second
// than the last one: the first round must not end in the cache load's
// second, or its snapshot would still show the cached record.
void wait_past(std::time_t second, const StopToken& stop);

}  // namespace ktx6host
