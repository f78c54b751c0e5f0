/*
 * Builds the JSON texts for the broker from plain structs. Snapshot envelopes go through
 * ktx6out::round_envelope; the other messages are put together member by member with Ordered, so
 * their members stand in the order of the calls. A snapshot that comes as text or as a shared tree
 * is first brought to one Json::Value, then sent raw or turned into engineering values. Nothing is
 * kept between calls except two constant builders for writing and reading JSON.
 */
#include "mqtt/payloads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "output/envelope.h"
#include "output/iso_time.h"

namespace ktx6mqtt {

namespace {

std::string write(const Json::Value& v) {
    // One compact line; names and texts in UTF-8 as they are, not \u escapes.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return b;
    }();
    return Json::writeString(builder, v);
}

// Members in the order given (a JSON object of the library sorts them).
class Ordered {
public:
    Ordered& add(const char* name, const Json::Value& v) { return raw(name, write(v)); }
    // The json must already be valid JSON text, as it is joined in unchanged; the name is written
    // as JSON to get its quotes and escapes.
    Ordered& raw(const char* name, const std::string& json) {
        // The text stays an open object until done(): add("a", 1) and add("b", 2) leave
        // {"a":1,"b":2 and done() puts the last brace. An empty text marks the first member.
        text_ += text_.empty() ? "{" : ",";
        text_ += write(Json::Value(name)) + ":" + json;
        return *this;
    }
    // What the catalogue says of an alarm's name, those members it has.
    Ordered& alarm(const std::string& name) {
        catalogue::Signal s;
        // An alarm the catalogue does not describe, or describes without a source, adds nothing
        // and the chain goes on, so its event still goes out with id and name.
        if (!catalogue::describe(name, s) || s.alarm.source.empty()) return *this;
        add("label", s.label).add("side", s.side).add("source", s.alarm.source);
        // Circuit 0 and level 0 count as not there, like an empty phase or kind, and are left out.
        if (s.circuit) add("circuit", s.circuit);
        if (!s.phase.empty()) add("phase", s.phase);
        if (!s.alarm.kind.empty()) add("kind", s.alarm.kind);
        if (s.alarm.level) add("level", s.alarm.level);
        return *this;
    }
    Ordered& head(const std::string& time, const DeviceRef& d) {
        if (!time.empty()) add("time", time);
        add("unit", d.unit);
        return add("data_id", Json::UInt64(d.data_id));
    }
    std::string done() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

Json::Value outbox_value(const OutboxCounts& o) {
    Json::Value v(Json::objectValue);
    v["waiting"] = Json::Int64(o.waiting);
    v["dropped"] = Json::Int64(o.dropped);
    return v;
}

}  // namespace

std::string envelope_json(const SnapshotInput& in) {
    // No age is passed on this path; a null values pointer becomes an empty object.
    return ktx6out::round_envelope({in.time, in.device.unit, in.device.data_id, in.round},
                                   in.values ? *in.values : Json::Value(Json::objectValue));
}

bool envelope_from_text(const SnapshotText& in, std::string& envelope) {
    Json::Value parsed;
    if (!in.tree) {
        static const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string why;
        if (!reader->parse(in.values.data(), in.values.data() + in.values.size(), &parsed, &why))
            return false;
    }
    const Json::Value& values = in.tree ? *in.tree : parsed;
    // The envelope is written only past this point, so a false return leaves the caller's string
    // as it was.
    if (!values.isObject()) return false;
    if (in.raw) {
        envelope = envelope_json({in.time, in.device, in.round, &values});
        return true;
    }
    // The age when it goes out: a snapshot waits while the broker is away.
    const ktx6out::RoundHeader head{in.time, in.device.unit, in.device.data_id, in.round,
                                    ktx6out::age_of(in.time)};
    envelope = ktx6out::round_envelope(head, catalogue::engineering_values(values, in.keys),
                                       ktx6out::Digits::Rounded);
    return true;
}

std::string alarm_json(const AlarmEvent& e, std::int64_t seq) {
    return Ordered()
        .head(e.time, e.device)
        .add("round", Json::UInt64(e.round))
        .add("seq", Json::Int64(seq))
        .add("event", e.raised ? "raised" : "cleared")
        .add("id", e.id)
        .add("name", e.name)
        .alarm(e.name)
        .done();
}

std::string meta_json(const DeviceRef& device, const std::vector<std::string>& names) {
    std::vector<catalogue::Signal> described;
    for (const auto& name : names) {
        catalogue::Signal s;
        // Names without a description or an id are left out; s can be moved from because it is
        // made anew for each name.
        if (catalogue::describe(name, s) && !s.id.empty()) described.push_back(std::move(s));
    }
    // In the ids' order: a feed's, then its circuits 1, 2, ... 24.
    std::sort(described.begin(), described.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    Json::Value signals(Json::arrayValue);
    for (const catalogue::Signal& s : described) {
        Json::Value v = catalogue::signal_json(s);
        v["name"] = s.name;
        signals.append(v);
    }
    return Ordered().head("", device).raw("signals", ktx6out::compact_json(signals, ktx6out::Digits::Rounded)).done();
}

std::string status_json(const StatusRecord& s, const OutboxCounts& outbox) {
    // Works on a copy, and starts from an empty object when link is not one, since a string or a
    // number cannot take members. The two members set below replace counters of the same name.
    Json::Value link = s.link.isObject() ? s.link : Json::Value(Json::objectValue);
    link["state"] = s.round_completed ? "up" : "down";
    link["last_outcome"] = s.last_outcome;
    return Ordered()
        .add("state", "online")
        .head(s.time, s.device)
        .add("round", Json::UInt64(s.round))
        .add("link", link)
        .add("bus", s.bus.isObject() ? s.bus : Json::Value(Json::objectValue))
        .add("outbox", outbox_value(outbox))
        .done();
}

std::string online_json(const DeviceRef& d, const std::string& time, const OutboxCounts& outbox) {
    return Ordered().add("state", "online").head(time, d).add("outbox", outbox_value(outbox)).done();
}

std::string offline_json(const DeviceRef& d, const std::string& time) {
    return Ordered().add("state", "offline").head(time, d).done();
}

std::string utc_now() { return ktx6out::iso_utc_now(); }

}  // namespace ktx6mqtt
