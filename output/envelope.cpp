#include "output/envelope.h"

#include <memory>
#include <sstream>

#include <json/writer.h>

namespace ktx6out {

namespace {

const Json::StreamWriterBuilder& compact_builder() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return b;
    }();
    return builder;
}

}  // namespace

std::string compact_json(const Json::Value& value) {
    return Json::writeString(compact_builder(), value);
}

std::string round_envelope(const RoundHeader& h, const Json::Value& values) {
    // Members in this order, for a reader's eye; the values as one object.
    return "{\"time\":" + compact_json(Json::Value(h.time)) + ",\"unit\":" + std::to_string(h.unit) +
           ",\"data_id\":" + std::to_string(h.data_id) + ",\"round\":" + std::to_string(h.round) +
           ",\"values\":" + compact_json(values) + "}";
}

}  // namespace ktx6out
