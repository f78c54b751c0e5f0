#include "output/envelope.h"

#include <chrono>
#include <cmath>

#include "output/iso_time.h"
#include "publish/compact_text.h"

namespace ktx6out {

// The text jsoncpp's StreamWriter gives with indentation "", emitUTF8 and
// 15 or 17 significant digits, written directly: through the writer, a
// round's 850 values went through an ostream, a copy of every member name
// and a lookup of each. tests/compact_text_test.cpp holds the two to the
// same bytes.
std::string compact_json(const Json::Value& value, Digits digits) {
    std::string out;
    ktx6::append_compact(value, out, {true, digits == Digits::Rounded ? 15 : 17});
    return out;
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
