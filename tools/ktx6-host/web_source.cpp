#include "tools/ktx6-host/web_source.h"

#include <algorithm>

#include <json/value.h>

#include "acquisition/record.h"
#include "output/envelope.h"
#include "standin/bus.h"

namespace ktx6host {

std::string web_alarm_json(long long unit, const std::string& time, const AlarmEvent& e) {
    Json::Value out(Json::objectValue);
    out["unit"] = static_cast<Json::Int64>(unit);
    out["time"] = time;
    out["round"] = static_cast<Json::UInt64>(e.round);
    out["event"] = e.raised ? "raised" : "cleared";
    out["id"] = e.id;
    out["name"] = e.name;
    return ktx6out::compact_json(out);
}

RunnerSource::RunnerSource(web::Facts facts, std::vector<Device> devices,
                           const standin::PluginLoader& plugin, const std::string& history)
    : devices_(std::move(devices)),
      history_path_(history),
      decoder_([&plugin](std::string& e) { return plugin.create_device(e); }),
      facts_(std::move(facts)) {
    // The names come from the plug-in itself: an all-zero record decoded once.
    // Every member but the alert object, "更新时间" too: it is in the snapshot.
    Json::Value tree;
    std::string error;
    if (decoder_.decode(std::vector<unsigned char>(ktx6::kRecordSize, 0), tree, error))
        for (const std::string& name : tree.getMemberNames())
            if (!tree[name].isObject()) signals_.push_back(name);
}

void RunnerSource::update(const std::vector<web::UnitFacts>& units, bool link_up,
                          double cycle_ms_median, std::string metrics) {
    std::lock_guard<std::mutex> lock(mutex_);
    facts_.units = units;
    facts_.link_up = link_up;
    facts_.cycle_ms_median = cycle_ms_median;
    metrics_ = std::move(metrics);
}

void RunnerSource::set_devices(std::vector<Device> devices) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    devices_ = std::move(devices);
}

bool RunnerSource::find(int unit, Device& out) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    for (const Device& d : devices_)
        if (d.unit == unit) {
            out = d;
            return true;
        }
    return false;
}

bool RunnerSource::snapshot(int unit, std::string& text) {
    // Under the devices' lock, so that a device set_devices() drops is no
    // longer read once it returns.
    std::lock_guard<std::mutex> lock(devices_mutex_);
    for (const Device& d : devices_) {
        if (d.unit != unit) continue;
        standin::SnapshotReader reader;  // one each: requests come from several threads
        // Before the first round the device's text is JSON null: no snapshot.
        return reader.fetch(*d.device, text) && text.compare(0, 4, "null") != 0;
    }
    return false;
}

bool RunnerSource::snapshot_tree(int unit, Json::Value& tree) {
    {
        std::lock_guard<std::mutex> lock(devices_mutex_);
        for (const Device& d : devices_) {
            if (d.unit != unit || !d.bus) continue;
            // The tree taken with the last snapshot on the poll thread; the
            // device's own may be rebuilt by that thread at any time.
            const auto last = d.bus->tree();
            if (!last) break;  // none taken yet: the device's text
            if (last->isNull()) return false;  // no round yet, as the text "null"
            tree = *last;
            return true;
        }
    }
    return web::Source::snapshot_tree(unit, tree);
}

std::vector<std::string> RunnerSource::signals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
}

web::HistoryStatus RunnerSource::history(const web::HistoryQuery& q,
                                         std::vector<web::HistoryPoint>& points,
                                         std::size_t& skipped, std::string& error) {
    skipped = 0;
    if (history_path_.empty()) {
        error = "the runner keeps no history: start it with --history FILE";
        return web::HistoryStatus::NoHistory;
    }
    Device d{};
    if (!find(q.unit, d)) {
        error = "unit " + std::to_string(q.unit) + " is not polled";
        return web::HistoryStatus::UnknownUnit;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(signals_.begin(), signals_.end(), q.signal) == signals_.end()) {
            error = "no signal named " + q.signal;
            return web::HistoryStatus::UnknownSignal;
        }
    }
    std::lock_guard<std::mutex> lock(history_mutex_);
    if (!history_) {
        auto store = std::make_unique<HistoryStore>();
        if (!store->open(history_path_, error, HistoryStore::Mode::ReadOnly))
            return web::HistoryStatus::Failed;
        history_ = std::move(store);
    }
    HistoryFilter filter;
    filter.data_id = d.data_id;
    filter.since = q.since;
    filter.until = q.until;
    filter.max_rows = std::max<std::size_t>(q.max_points, 1);
    filter.stop = q.stop;
    std::vector<HistoryPoint> found;
    if (!history_points(*history_, decoder_, q.signal, filter, found, skipped, error)) {
        if (q.stop && q.stop()) return web::HistoryStatus::Stopped;  // the file is sound
        history_.reset();  // opened and checked again by the next query
        return web::HistoryStatus::Failed;
    }
    points.reserve(points.size() + found.size());
    for (const HistoryPoint& f : found) {
        web::HistoryPoint p;
        p.time = f.time;
        if (f.value.isNumeric()) {
            p.has_value = true;
            p.value = f.value.asDouble();
        } else if (f.value.isString() && (f.value == "告警" || f.value == "正常")) {
            // An alarm state: 1 raised, 0 normal.
            p.has_value = true;
            p.value = f.value == "告警" ? 1 : 0;
        }
        points.push_back(std::move(p));
    }
    return web::HistoryStatus::Ok;
}

std::string RunnerSource::metrics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return metrics_;
}

web::Facts RunnerSource::facts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return facts_;
}

}  // namespace ktx6host
