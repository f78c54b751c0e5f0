// The signals the plug-in publishes, asked of the plug-in itself: a scratch
// device, a zero record through LoadFromCache, then its 801 text. No link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "standin/bus.h"
#include "standin/plugin_loader.h"

namespace ktx6host {

// The snapshot's scalar members, in the snapshot's order; empty and a reason
// on failure.
std::vector<std::string> published_signals(const standin::PluginLoader& plugin,
                                           const Json::Value& settings, std::string& error);

// Parses an 801 text; null when it is not a JSON object.
Json::Value parse_snapshot(const std::string& text);

// The unit's last snapshot as a tree: the one taken with its text, or the
// text parsed when none was; null when it is not a JSON object. Never null
// itself.
std::shared_ptr<const Json::Value> snapshot_tree(const standin::Unit& unit);

// A member as an engineering CSV cell: a reading at its resolution, an alarm
// 1 or 0, anything else as the snapshot has it (csv_field); "" when absent.
std::string engineering_cell(const std::string& name, const Json::Value* v);

}  // namespace ktx6host
