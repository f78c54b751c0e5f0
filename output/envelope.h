// One device's round as one line of JSON, the form jsonl output and any
// publisher of rounds share:
//   {"time":"…","unit":1,"data_id":1,"round":3,"values":{…}}
// or with an age, {"time","unit","data_id","round","age_s","values"}.
// UTF-8 is written as it is, never escaped.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace ktx6out {

struct RoundHeader {
    std::string time;  // ISO 8601 UTC with milliseconds (iso_time.h)
    int unit = 1;
    std::uint32_t data_id = 0;
    unsigned long round = 0;  // 0: the history's newest record, before any round
    double age_s = -1;        // how old the values are, written as "age_s" when >= 0
};

// The seconds from an ISO time (iso_time.h) to now, to the millisecond; -1
// for a text that is no such time.
double age_of(const std::string& iso);

// How many digits a number is written with: all that tell the double apart
// (the plug-in's values, as they are), or 15, for values already rounded to
// their resolution, so they read as the decimals they are.
enum class Digits { All, Rounded };

// The envelope, without a line end.
std::string round_envelope(const RoundHeader& header, const Json::Value& values,
                           Digits digits = Digits::All);

// A value as compact JSON text, UTF-8 as it is.
std::string compact_json(const Json::Value& value, Digits digits = Digits::All);

}  // namespace ktx6out
