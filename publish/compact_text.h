// The snapshot's compact JSON text (801): byte for byte what jsoncpp's
// FastWriter makes of the tree, trailing newline included, since readers of
// 801 compare and store it as that text. Made without the writer's list of
// member names and its lookup of each member by name, and with numbers
// formatted by std::to_chars rather than snprintf: the writer was most of a
// rebuild's cost.
#pragma once

#include <string>

#include <json/value.h>

namespace ktx6 {

// Appends the compact text of `value`, without the trailing newline.
void append_compact(const Json::Value& value, std::string& out);

// The whole text, as Json::FastWriter().write(value) gives it.
std::string compact_text(const Json::Value& value);

}  // namespace ktx6
