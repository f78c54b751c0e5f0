#include "tools/ktx6-host/web_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>
#include <sqlite3.h>

#include "acquisition/record.h"
#include "standin/bus.h"
#include "standin/events.h"

namespace ktx6host {

namespace {

constexpr int kCodeSnapshotTree = 803;

bool parse_json(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    std::string why;
    return reader->parse(text.data(), text.data() + text.size(), &out, &why);
}

struct Db {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    ~Db() {
        sqlite3_finalize(stmt);
        if (db) sqlite3_close(db);
    }
};

}  // namespace

bool HistoryReader::decode(const std::vector<unsigned char>& record, std::uint32_t data_id,
                           std::string& text, std::string& error) {
    // A device of its own for every record: the device rebuilds its snapshot
    // only when a round ends in a later second than the last one.
    standin::DevicePtr dev = plugin_.create_device(error);
    if (!dev) return false;
    standin::HostEvents quiet;  // no alarms, no history, no records sent
    standin::attach(*dev, &quiet);
    bool ok = false;
    try {
        dev->Init(std::weak_ptr<QelController>(), data_id, Json::Value(Json::objectValue));
        standin::SnapshotReader reader;
        ok = dev->LoadFromCache(record.data(), static_cast<int>(record.size())) == 1 &&
             reader.fetch(*dev, text);
        if (!ok) error = "the plug-in refused a record of " + std::to_string(record.size()) + " bytes";
    } catch (const std::exception& e) {
        error = std::string("decoding a record: ") + e.what();
    }
    standin::attach(*dev, nullptr);
    return ok;
}

bool HistoryReader::decode_value(const std::vector<unsigned char>& record, std::uint32_t data_id,
                                 const std::string& signal, web::HistoryPoint& point,
                                 std::string& error) {
    standin::DevicePtr dev = plugin_.create_device(error);
    if (!dev) return false;
    standin::HostEvents quiet;
    standin::attach(*dev, &quiet);
    bool ok = false;
    try {
        dev->Init(std::weak_ptr<QelController>(), data_id, Json::Value(Json::objectValue));
        const Json::Value* tree = nullptr;
        int written = 0;
        ok = dev->LoadFromCache(record.data(), static_cast<int>(record.size())) == 1 &&
             dev->DeviceIoControl(kCodeSnapshotTree, nullptr, 0, &tree, sizeof tree, written) == 0 &&
             written == static_cast<int>(sizeof tree) && tree && tree->isObject();
        if (!ok) {
            error = "the plug-in refused a record of " + std::to_string(record.size()) + " bytes";
        } else if (const Json::Value* v = tree->find(signal.data(), signal.data() + signal.size())) {
            if (v->isNumeric()) {
                point.has_value = true;
                point.value = v->asDouble();
            } else if (v->isString()) {
                // An alarm state: 1 raised, 0 normal.
                point.has_value = true;
                point.value = v->asString() == "告警" ? 1 : 0;
            }
        }
    } catch (const std::exception& e) {
        error = std::string("decoding a record: ") + e.what();
        ok = false;
    }
    standin::attach(*dev, nullptr);
    return ok;
}

web::HistoryStatus HistoryReader::points(std::uint32_t data_id, const web::HistoryQuery& q,
                                         std::vector<web::HistoryPoint>& points,
                                         std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    Db d;
    if (sqlite3_open_v2(path_.c_str(), &d.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = std::string("cannot open the history: ") + (d.db ? sqlite3_errmsg(d.db) : "");
        return web::HistoryStatus::Failed;
    }
    sqlite3_busy_timeout(d.db, 2000);
    // Every n-th record of the range, n chosen so that at most max_points remain.
    const char* sql =
        "WITH r AS (SELECT saved_at, record, row_number() OVER (ORDER BY id) - 1 AS k,"
        " count(*) OVER () AS n FROM device_history"
        " WHERE data_id = ?1 AND saved_at >= ?2 AND saved_at <= ?3)"
        " SELECT saved_at, record FROM r WHERE k % ((n + ?4 - 1) / ?4) = 0 ORDER BY k";
    if (sqlite3_prepare_v2(d.db, sql, -1, &d.stmt, nullptr) != SQLITE_OK) {
        error = std::string("cannot read the history: ") + sqlite3_errmsg(d.db);
        return web::HistoryStatus::Failed;
    }
    const auto max_points = static_cast<sqlite3_int64>(std::max<std::size_t>(q.max_points, 1));
    sqlite3_bind_int64(d.stmt, 1, data_id);
    sqlite3_bind_text(d.stmt, 2, q.since.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(d.stmt, 3, q.until.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(d.stmt, 4, max_points);
    int rc;
    while ((rc = sqlite3_step(d.stmt)) == SQLITE_ROW) {
        web::HistoryPoint p;
        if (const unsigned char* t = sqlite3_column_text(d.stmt, 0))
            p.time = reinterpret_cast<const char*>(t);
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(d.stmt, 1));
        const int size = sqlite3_column_bytes(d.stmt, 1);
        std::vector<unsigned char> record;
        if (blob && size > 0) record.assign(blob, blob + size);
        std::string why;
        decode_value(record, data_id, q.signal, p, why);  // a refused record: a point with no value
        points.push_back(std::move(p));
    }
    if (rc != SQLITE_DONE) {
        error = std::string("cannot read the history: ") + sqlite3_errmsg(d.db);
        return web::HistoryStatus::Failed;
    }
    return web::HistoryStatus::Ok;
}

RunnerSource::RunnerSource(web::Facts facts, std::vector<Device> devices,
                           const standin::PluginLoader& plugin,
                           const std::string& history)
    : devices_(std::move(devices)), plugin_(plugin), facts_(std::move(facts)) {
    if (!history.empty()) history_ = std::make_unique<HistoryReader>(history, plugin);
    // The names come from the plug-in itself: an all-zero record decoded once.
    std::string text, error;
    Json::Value tree;
    HistoryReader scratch("", plugin_);
    std::vector<unsigned char> zero(ktx6::kRecordSize, 0);
    if (scratch.decode(zero, 0, text, error) && parse_json(text, tree) && tree.isObject())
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

bool RunnerSource::snapshot(int unit, std::string& text) {
    for (const Device& d : devices_) {
        if (d.unit != unit) continue;
        standin::SnapshotReader reader;  // one each: requests come from several threads
        // Before the first round the device's text is JSON null: no snapshot.
        return reader.fetch(*d.device, text) && text.compare(0, 4, "null") != 0;
    }
    return false;
}

std::vector<std::string> RunnerSource::signals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
}

web::HistoryStatus RunnerSource::history(const web::HistoryQuery& q,
                                         std::vector<web::HistoryPoint>& points,
                                         std::string& error) {
    if (!history_) {
        error = "the runner keeps no history: start it with --history FILE";
        return web::HistoryStatus::NoHistory;
    }
    const auto d = std::find_if(devices_.begin(), devices_.end(),
                                [&](const Device& x) { return x.unit == q.unit; });
    if (d == devices_.end()) {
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
    return history_->points(d->data_id, q, points, error);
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
