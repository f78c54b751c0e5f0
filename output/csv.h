// Rows of comma-separated values as RFC 4180 has them: fields with a comma,
// a double quote or a line break in double quotes, quotes doubled, CRLF
// after each row. A field that starts with = + - @, a tab or a carriage
// return and is not a number gets a leading ' first, so that a spreadsheet
// shows it as text and never runs it as a formula.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

namespace ktx6out {

std::string csv_row(const std::vector<std::string>& fields);

// A snapshot member as a field: numbers as the snapshot writes them,
// strings as they are, nothing for a member that is absent.
std::string csv_field(const Json::Value* value);

}  // namespace ktx6out
