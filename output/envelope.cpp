#include "output/envelope.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>

#include <json/writer.h>

#include "output/iso_time.h"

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
    std::string age;
    if (h.age_s >= 0) age = ",\"age_s\":" + compact_json(std::round(h.age_s * 1000) / 1000, Digits::Rounded);
    return "{\"time\":" + compact_json(Json::Value(h.time)) + ",\"unit\":" + std::to_string(h.unit) +
           ",\"data_id\":" + std::to_string(h.data_id) + ",\"round\":" + std::to_string(h.round) +
           age + ",\"values\":" + compact_json(values, digits) + "}";
}

double age_of(const std::string& iso) {
    long long at = 0;
    if (!iso_ms(iso, at)) return -1;
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    return now < at ? 0 : static_cast<double>(now - at) / 1000;
}

}  // namespace ktx6out
