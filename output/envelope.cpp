#include "output/envelope.h"

#include <memory>
#include <sstream>

#include <json/writer.h>

namespace ktx6out {

namespace {

Json::StreamWriterBuilder compact_builder(Digits digits) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    // 15 significant digits write a rounded 219.8 as 219.8, not 219.80000000000001.
    if (digits == Digits::Rounded) b["precision"] = 15;
    return b;
}

const Json::StreamWriterBuilder& builder_for(Digits digits) {
    static const Json::StreamWriterBuilder all = compact_builder(Digits::All);
    static const Json::StreamWriterBuilder rounded = compact_builder(Digits::Rounded);
    return digits == Digits::Rounded ? rounded : all;
}

}  // namespace

std::string compact_json(const Json::Value& value, Digits digits) {
    return Json::writeString(builder_for(digits), value);
}

std::string round_envelope(const RoundHeader& h, const Json::Value& values, Digits digits) {
    // Members in this order, for a reader's eye; the values as one object.
    return "{\"time\":" + compact_json(Json::Value(h.time)) + ",\"unit\":" + std::to_string(h.unit) +
           ",\"data_id\":" + std::to_string(h.data_id) + ",\"round\":" + std::to_string(h.round) +
           ",\"values\":" + compact_json(values, digits) + "}";
}

}  // namespace ktx6out
