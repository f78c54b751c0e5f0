// The JSON texts that go to the broker, built from plain data: the snapshot
// envelope, an alarm event and a status record. UTF-8 goes out as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include <json/value.h>

#include "catalogue/values.h"

namespace ktx6mqtt {

// Where the messages of one device come from.
struct DeviceRef {
    std::uint32_t data_id = 0;
    int unit = 1;
};

// One completed round's values, as the device's snapshot has them.
struct SnapshotInput {
    std::string time;       // end of the round, ISO 8601 UTC with milliseconds
    DeviceRef device;
    unsigned long round = 0;
    const Json::Value* values = nullptr;  // the snapshot object
};

// {"time","unit","data_id","round","values":{...}}, one line, no line end.
std::string envelope_json(const SnapshotInput& in);

// The same with the values as the device's snapshot text (code 801, which
// escapes every non-ASCII character): parsed, then written with UTF-8 as it
// is; or, when `tree` is given, that snapshot's tree with no text to parse.
// False when the values are not a JSON object.
struct SnapshotText {
    std::string time;
    DeviceRef device;
    unsigned long round = 0;
    std::string values;
    // Engineering values under ids or names (catalogue/values.h), or with
    // raw the snapshot's members as they are.
    bool raw = false;
    catalogue::Keys keys = catalogue::Keys::Id;
    // Shared, never changed: read on the forwarder's thread as it is.
    std::shared_ptr<const Json::Value> tree = nullptr;
};
bool envelope_from_text(const SnapshotText& in, std::string& envelope);

// An alarm that changed state between two rounds.
struct AlarmEvent {
    std::string time;       // end of the round that saw the change
    DeviceRef device;
    unsigned long round = 0;
    bool raised = false;    // false: cleared
    std::string id;         // the alarm identifier
    std::string name;       // the alarm's name
};

// The event with its per-device sequence number, and after the name what the
// catalogue says of the alarm: label, side, source, circuit, phase, kind and
// level, as it has them.
std::string alarm_json(const AlarmEvent& event, std::int64_t seq);

// {"data_id","unit","signals":[{"id","name","label","quantity","unit",
// "scale","resolution",...},...]}: what the snapshots' values are, for the
// signals named (catalogue::signal_json with the name).
std::string meta_json(const DeviceRef& device, const std::vector<std::string>& names);

// After each round: the link, the bus counters and what waits for the broker.
struct StatusRecord {
    std::string time;
    DeviceRef device;
    unsigned long round = 0;
    bool round_completed = false;
    std::string last_outcome;   // "ok", "timeout", ...
    Json::Value bus;            // counters by name
    Json::Value link;           // the link's own counters by name (may be null)
};

struct OutboxCounts {
    std::int64_t waiting = 0;   // events not yet confirmed by the broker
    std::int64_t dropped = 0;   // events dropped at the bound, since the outbox was made
};

// {"state":"online",...}: the retained status of a device after a round.
std::string status_json(const StatusRecord& status, const OutboxCounts& outbox);
// {"state":"online",...} before the first round.
std::string online_json(const DeviceRef& device, const std::string& time,
                        const OutboxCounts& outbox);
// {"state":"offline",...}; `time` empty for the will, which the broker sends
// when the runner is gone and no one can say when that was.
std::string offline_json(const DeviceRef& device, const std::string& time);

// The current time as the payloads carry it: 2026-12-18T17:35:02.123Z.
std::string utc_now();

}  // namespace ktx6mqtt
