/*
 * Turns stored history records back into named values: each is loaded into a scratch plug-in
 * device, whose JSON snapshot is then read and parsed. A scan of the store skips rows of the wrong
 * size or with a failed checksum and hands the others, decoded, to a callback one at a time.
 * Collecting one signal's points is a scan with a one-name signal list, while listing the signal
 * names decodes a blank record and needs no store.
 */
#include "tools/ktx6-host/history_decode.h"

#include <sstream>

#include <json/reader.h>

#include "acquisition/record.h"
#include "standin/events.h"

namespace ktx6host {

namespace {

constexpr const char* kUpdateTime = "更新时间";

// Nothing a scratch device does reaches the framework's services.
standin::HostEvents g_quiet;

}  // namespace

bool HistoryDecoder::decode(const std::vector<unsigned char>& record, Json::Value& values,
                            std::string& error) {
    standin::DevicePtr dev = factory_(error);
    if (!dev) return false;
    standin::attach(*dev, &g_quiet);
    // Declared after dev, so it is destroyed first: the device is detached while it still exists,
    // on every return path below.
    struct Detach {
        QelSPDevice& d;
        ~Detach() { standin::attach(d, nullptr); }
    } detach{*dev};
    if (dev->LoadFromCache(record.data(), static_cast<int>(record.size())) != 1) {
        error = "the plug-in refused a record of " + std::to_string(record.size()) + " bytes";
        return false;
    }
    std::string text;
    if (!reader_.fetch(*dev, text)) {
        error = "the plug-in gave no snapshot of the record";
        return false;
    }
    Json::CharReaderBuilder rb;
    std::string why;
    std::istringstream in(text);
    if (!Json::parseFromStream(rb, in, &values, &why) || !values.isObject()) {
        error = "the plug-in's snapshot is not a JSON object";
        return false;
    }
    return true;
}

bool HistoryDecoder::signal_names(std::vector<std::string>& names, std::string& error) {
    Json::Value values;
    // Only the member names are wanted, so a zero-filled record of the right size will do; its
    // values are dropped.
    if (!decode(std::vector<unsigned char>(ktx6::kRecordSize, 0), values, error)) return false;
    values.removeMember(kUpdateTime);
    names = values.getMemberNames();  // in the order of the 801 text
    return true;
}

bool decode_history(HistoryStore& store, HistoryDecoder& decoder, const HistoryFilter& filter,
                    const std::vector<std::string>& signals,
                    const std::function<bool(const DecodedRecord&)>& each,
                    const std::function<void(const std::string&)>& skipped, std::string& error) {
    // The callback returns false both when decoding fails and when each() asks to stop; this flag
    // marks only the first as an error.
    bool failed = false;
    const bool ok = store.scan(
        filter,
        [&](HistoryRecord&& r) {
            const std::string which = "row " + std::to_string(r.row) + " (data id " +
                                      std::to_string(r.data_id) + ", saved " + r.saved_at + ")";
            // Returning true moves on to the next row, so a bad row costs one skipped() message
            // and not the scan.
            if (r.record.size() != ktx6::kRecordSize) {
                skipped(which + " has " + std::to_string(r.record.size()) +
                        " bytes, not a record; skipped");
                return true;
            }
            if (r.check == RecordCheck::Failed) {
                skipped(which + " fails its checksum: its bytes are not those saved; skipped");
                return true;
            }
            DecodedRecord d;
            d.row = r.row;
            d.data_id = r.data_id;
            d.time = r.saved_at;
            d.check = r.check;
            Json::Value all;
            // Unlike a bad size or checksum, a decoding error ends the whole scan, with the row's
            // description put before the reason.
            if (!decoder.decode(r.record, all, error)) {
                error = which + ": " + error;
                failed = true;
                return false;
            }
            // Loading stamps the record with the time of this reading; the
            // row's own time is when it was saved.
            all.removeMember(kUpdateTime);
            if (signals.empty()) {
                d.values = std::move(all);
            } else {
                // Signals the record lacks are left out, not set to null: without the isMember
                // test, operator[] would insert a null member.
                d.values = Json::Value(Json::objectValue);
                for (const auto& name : signals)
                    if (all.isMember(name)) d.values[name] = all[name];
            }
            return each(d);
        },
        error);
    return ok && !failed;
}

// After a failure points still holds what was gathered before it. The skipped count covers rows of
// bad size or checksum, not rows that merely lack the signal.
bool history_points(HistoryStore& store, HistoryDecoder& decoder, const std::string& signal,
                    const HistoryFilter& filter, std::vector<HistoryPoint>& points,
                    std::size_t& skipped, std::string& error) {
    points.clear();
    skipped = 0;
    return decode_history(
        store, decoder, filter, {signal},
        [&](const DecodedRecord& d) {
            if (d.values.isMember(signal)) points.push_back({d.time, d.data_id, d.values[signal]});
            return true;
        },
        [&skipped](const std::string&) { ++skipped; }, error);
}

}  // namespace ktx6host
