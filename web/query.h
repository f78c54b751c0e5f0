// A request target split into its path and its query parameters, as a
// browser encodes them (percent escapes, '+' for a space in the query).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct Target {
    std::string path;                                        // decoded
    std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
    std::size_t query_bytes = 0;                              // as sent, after '?'

    // The first value given for `key`; null when there is none.
    const std::string* param(std::string_view key) const;
};

// False when an escape is not two hex digits or the path is not absolute.
bool parse_target(std::string_view target, Target& out);

bool all_digits(std::string_view text);
// The parameter `unit`: a unit id, or in a site a cabinet's data id, digits
// an int holds; `unit` is left as it is when there is none. False when it is
// not one.
bool parse_unit(const Target& req, int& unit);

}  // namespace web
