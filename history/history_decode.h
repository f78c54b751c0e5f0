// Stored records read back through the plug-in itself: each record goes to a
// fresh device's LoadFromCache and comes out as that device's snapshot (the
// tree its 801 text is written from), so the meaning of the bytes stays the
// plug-in's alone. Opens no link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "history/history.h"
#include "standin/bus.h"
#include "standin/events.h"
#include "standin/plugin_loader.h"

namespace ktx6host {

// Makes the scratch devices (PluginLoader::create_device, say).
using DeviceFactory = std::function<standin::DevicePtr(std::string& error)>;

struct DecodedRecord {
    std::int64_t row = 0;
    std::uint32_t data_id = 0;
    std::string time;  // when the record was saved, UTC, ISO 8601 with milliseconds
    RecordCheck check = RecordCheck::Verified;
    Json::Value values;  // the snapshot object, or the selected members of it
};

class HistoryDecoder {
public:
    explicit HistoryDecoder(DeviceFactory factory) : factory_(std::move(factory)) {}

    // The snapshot the plug-in makes of `record`: a copy of the device's
    // value tree (803), the values its 801 text is written from with every
    // digit, with no text made and parsed again. A fresh device each time: a
    // device rebuilds its snapshot only once per second of rounds.
    bool decode(const std::vector<unsigned char>& record, Json::Value& values,
                std::string& error);
    // Only the members `names` of that snapshot, copied from the tree: less
    // than decode() when a chart wants one signal.
    bool decode_members(const std::vector<unsigned char>& record,
                        const std::vector<std::string>& names, Json::Value& values,
                        std::string& error);
    // The members of a snapshot in the plug-in's order, from an all-zero record.
    bool signal_names(std::vector<std::string>& names, std::string& error);

private:
    struct Loaded;
    // A fresh device holding `record`; false and `error` when it is refused.
    bool load(const std::vector<unsigned char>& record, Loaded& loaded, std::string& error);
    // The device's tree, read in place: the scratch device is ours alone.
    static const Json::Value* tree_of(Loaded& loaded, std::string& error);
    DeviceFactory factory_;
    // Nothing a scratch device does reaches the framework's services.
    standin::HostEvents quiet_;
};

// Every record the filter selects, oldest first, decoded; `signals` non-empty
// keeps only those members. "更新时间" is left out: a loaded record carries
// the time it was loaded, and DecodedRecord::time is when it was saved. A row
// that is not a whole record, or whose checksum fails, is not decoded:
// `skipped` gets a line naming it. Stops when `each` returns false. False and
// `error` on a database or plug-in failure.
bool decode_history(HistoryStore& store, HistoryDecoder& decoder, const HistoryFilter& filter,
                    const std::vector<std::string>& signals,
                    const std::function<bool(const DecodedRecord&)>& each,
                    const std::function<void(const std::string&)>& skipped, std::string& error);

// One signal's values over time, as a chart wants them.
struct HistoryPoint {
    std::string time;
    std::uint32_t data_id = 0;
    Json::Value value;
};
// The records as decode_history selects and skips them, through
// decode_members; a record without the signal gives no point. `filter`'s
// max_rows thins a long range before anything is decoded. Rows not decoded
// are counted in `skipped`.
bool history_points(HistoryStore& store, HistoryDecoder& decoder, const std::string& signal,
                    const HistoryFilter& filter, std::vector<HistoryPoint>& points,
                    std::size_t& skipped, std::string& error);

}  // namespace ktx6host
