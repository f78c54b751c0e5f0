/*
 * Asks the plug-in which signals it publishes, and turns its snapshots into JSON trees and CSV
 * cells. The names come from a scratch device fed a zero record; a unit's snapshot comes from the
 * tree it already holds or, failing that, from parsing its text. A null JSON value stands for a
 * snapshot that is not an object.
 */
#include "tools/ktx6-host/signal_names.h"

#include <sstream>

#include <json/reader.h>

#include "acquisition/record.h"
#include "catalogue/values.h"
#include "output/csv.h"
#include "standin/bus.h"

namespace ktx6host {

Json::Value parse_snapshot(const std::string& text) {
    Json::CharReaderBuilder rb;
    std::string why;
    std::istringstream src(text);
    Json::Value parsed;
    if (!Json::parseFromStream(rb, src, &parsed, &why) || !parsed.isObject()) return Json::Value();
    return parsed;
}

std::shared_ptr<const Json::Value> snapshot_tree(const standin::Unit& unit) {
    // One shared null value serves the calls that find a tree of the wrong kind, so callers can
    // dereference the result without a test.
    static const auto none = std::make_shared<const Json::Value>();
    if (auto tree = unit.tree()) return tree->isObject() ? tree : none;
    return std::make_shared<const Json::Value>(parse_snapshot(unit.snapshot));
}

std::string engineering_cell(const std::string& name, const Json::Value* v) {
    const catalogue::Signal* s = v ? catalogue::described(name) : nullptr;
    if (!s) return ktx6out::csv_field(v);
    // Exactly this text counts as raised; another string in an alarm member gives 0. An alarm
    // published as a number falls through to the numeric case.
    if (s->is_alarm && v->isString()) return v->asString() == "告警" ? "1" : "0";
    if (v->isNumeric()) return catalogue::engineering_text(v->asDouble(), *s);
    return ktx6out::csv_field(v);
}

std::vector<std::string> published_signals(const standin::PluginLoader& plugin,
                                           const Json::Value& settings, std::string& error) {
    standin::DevicePtr dev = plugin.create_device(error);
    if (!dev) return {};
    const Json::Value* snapshot = nullptr;
    try {
        dev->Init(std::weak_ptr<QelController>(), 0, settings);
        const std::string zero(ktx6::kRecordSize, '\0');
        // The scratch device is ours alone: its tree is read in place.
        if (dev->LoadFromCache(zero) != 1 || !(snapshot = standin::SnapshotReader::tree(*dev))) {
            error = "the plug-in gave no snapshot of a scratch record";
            return {};
        }
    } catch (const std::exception& e) {
        error = std::string("the device refused its settings: ") + e.what();
        return {};
    }
    std::vector<std::string> names;
    if (snapshot->isObject())
        for (auto it = snapshot->begin(); it != snapshot->end(); ++it)
            if (!it->isObject() && !it->isArray()) names.push_back(it.name());
    // Also reached when the snapshot is not an object. Callers take an empty list as failure, so
    // it needs a reason.
    if (names.empty()) error = "the plug-in's snapshot has no signals";
    return names;
}

}  // namespace ktx6host
