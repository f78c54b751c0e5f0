// A line of JSON as the end-to-end tests read the tools' output: null when
// it does not parse, so that the assertion on its members says what is wrong.
#pragma once

#include <string>

#include <json/reader.h>
#include <json/value.h>

namespace testsupport {

inline Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::Reader r;
    if (!r.parse(text, v, false)) return Json::Value();
    return v;
}

}  // namespace testsupport
