/*
 * Turns stored history rows into JSON values by loading each record into a device from the factory
 * and copying out its value tree. Both record loops share one filter that drops rows of the wrong
 * size or with a failed checksum, then pass the rest to a HistoryDecoder. The decoder makes the
 * device, attaches a quiet event sink, loads the bytes and copies from the tree before the device
 * goes. A bad row is skipped and the scan goes on, while a decoding failure ends it with an error
 * that names the row.
 */
#include "history/history_decode.h"

#include "acquisition/record.h"
#include "standin/events.h"

namespace ktx6host {

namespace {

constexpr const char* kUpdateTime = "更新时间";

// The rows of decode_history that can be decoded, each with the words that
// name it; rows that cannot go to `skipped`.
bool each_decodable(HistoryStore& store, const HistoryFilter& filter,
                    const std::function<bool(HistoryRecord&, const std::string&)>& each,
                    const std::function<void(const std::string&)>& skipped, std::string& error) {
    HistoryFilter records = filter;
    records.record_size = ktx6::kRecordSize;  // any other row's bytes are never read
    return store.scan(
        records,
        [&](HistoryRecord&& r) {
            const std::string which = "row " + std::to_string(r.row) + " (data id " +
                                      std::to_string(r.data_id) + ", saved " + r.saved_at + ")";
            // The size test comes first, because a row of another size arrives without its bytes.
            // Returning true keeps the scan going past a skipped row.
            if (r.size != static_cast<std::int64_t>(ktx6::kRecordSize)) {
                skipped(which + " has " + std::to_string(r.size) +
                        " bytes, not a record; skipped");
                return true;
            }
            // Only Failed drops a row. Any other check result is decoded, and decode_history
            // passes it on in DecodedRecord::check.
            if (r.check == RecordCheck::Failed) {
                skipped(which + " fails its checksum: its bytes are not those saved; skipped");
                return true;
            }
            return each(r, which);
        },
        error);
}

}  // namespace

// Owns the scratch device for one decode. The destructor body runs before dev is destroyed, so the
// device is already detached from quiet_ when its own teardown starts.
struct HistoryDecoder::Loaded {
    standin::DevicePtr dev;
    ~Loaded() {
        if (dev) standin::attach(*dev, nullptr);
    }
};

bool HistoryDecoder::load(const std::vector<unsigned char>& record, Loaded& loaded,
                          std::string& error) {
    loaded.dev = factory_(error);
    if (!loaded.dev) return false;
    // Attached before the load, so that events raised while loading already go to quiet_. The sink
    // is a member of the decoder and outlives the local Loaded.
    standin::attach(*loaded.dev, &quiet_);
    if (loaded.dev->LoadFromCache(record.data(), static_cast<int>(record.size())) != 1) {
        error = "the plug-in refused a record of " + std::to_string(record.size()) + " bytes";
        return false;
    }
    return true;
}

const Json::Value* HistoryDecoder::tree_of(Loaded& loaded, std::string& error) {
    // Nothing else touches the scratch device: its tree is read without its
    // lock, and stays as it is until the device goes.
    const Json::Value* tree = standin::SnapshotReader::tree(*loaded.dev);
    if (!tree) {
        error = "the plug-in gave no snapshot of the record";
        return nullptr;
    }
    // Callers look up, list and remove members by name, which JsonCpp allows only on an object or
    // null value.
    if (!tree->isObject()) {
        error = "the plug-in's snapshot is not a JSON object";
        return nullptr;
    }
    return tree;
}

bool HistoryDecoder::decode(const std::vector<unsigned char>& record, Json::Value& values,
                            std::string& error) {
    Loaded loaded;
    if (!load(record, loaded, error)) return false;
    const Json::Value* tree = tree_of(loaded, error);
    if (!tree) return false;
    // A deep copy, needed because the tree belongs to the device that loaded releases on return.
    // On failure values is left as it was.
    values = *tree;
    return true;
}

bool HistoryDecoder::decode_members(const std::vector<unsigned char>& record,
                                    const std::vector<std::string>& names, Json::Value& values,
                                    std::string& error) {
    Loaded loaded;
    if (!load(record, loaded, error)) return false;
    const Json::Value* tree = tree_of(loaded, error);
    if (!tree) return false;
    // Starting from an empty object drops old content and still gives an object when no name
    // matches. Names absent from the snapshot are left out, not set to null.
    values = Json::Value(Json::objectValue);
    for (const auto& name : names)
        if (const Json::Value* v = tree->find(name.data(), name.data() + name.size()))
            values[name] = *v;
    return true;
}

bool HistoryDecoder::signal_names(std::vector<std::string>& names, std::string& error) {
    Json::Value values;
    if (!decode(std::vector<unsigned char>(ktx6::kRecordSize, 0), values, error)) return false;
    values.removeMember(kUpdateTime);
    names = values.getMemberNames();  // in the order of the 801 text
    return true;
}

bool decode_history(HistoryStore& store, HistoryDecoder& decoder, const HistoryFilter& filter,
                    const std::vector<std::string>& signals,
                    const std::function<bool(const DecodedRecord&)>& each,
                    const std::function<void(const std::string&)>& skipped, std::string& error) {
    // Loading stamps the record with the time of this reading; the row's own
    // time is when it was saved: that member is never shown.
    std::vector<std::string> wanted;
    for (const auto& name : signals)
        if (name != kUpdateTime) wanted.push_back(name);
    // Both a decoding failure and a caller's wish to stop return false to the scan; this flag
    // tells them apart in the result.
    bool failed = false;
    const bool ok = each_decodable(
        store, filter,
        [&](HistoryRecord& r, const std::string& which) {
            DecodedRecord d;
            d.row = r.row;
            d.data_id = r.data_id;
            d.time = r.saved_at;
            d.check = r.check;
            // Only the members asked for are copied out of the tree.
            const bool decoded = signals.empty()
                                     ? decoder.decode(r.record, d.values, error)
                                     : decoder.decode_members(r.record, wanted, d.values, error);
            if (!decoded) {
                error = which + ": " + error;
                failed = true;
                return false;
            }
            d.values.removeMember(kUpdateTime);
            return each(d);
        },
        skipped, error);
    return ok && !failed;
}

bool history_points(HistoryStore& store, HistoryDecoder& decoder, const std::string& signal,
                    const HistoryFilter& filter, std::vector<HistoryPoint>& points,
                    std::size_t& skipped, std::string& error) {
    points.clear();
    skipped = 0;
    // The load time, not the saved one (see decode_history): no chart of it.
    const std::vector<std::string> wanted{signal};
    const bool want = signal != kUpdateTime;
    bool failed = false;
    const bool ok = each_decodable(
        store, filter,
        [&](HistoryRecord& r, const std::string& which) {
            // The scan still runs for the update time, so skipped is counted, but no device is
            // made and points stays empty.
            if (!want) return true;
            Json::Value values;
            if (!decoder.decode_members(r.record, wanted, values, error)) {
                error = which + ": " + error;
                failed = true;
                return false;
            }
            if (want && values.isMember(signal))
                points.push_back({r.saved_at, r.data_id, values[signal]});
            return true;
        },
        [&skipped](const std::string&) { ++skipped; }, error);
    // After a failure, points keeps what was gathered before the failing row.
    return ok && !failed;
}

}  // namespace ktx6host
