#include "output/csv.h"

#include <cctype>

#include "output/envelope.h"

namespace ktx6out {

namespace {

// A JSON number, the whole text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number(const std::string& s) {
    std::size_t i = 0;
    auto digit = [&](std::size_t at) {
        return at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]));
    };
    auto run = [&] {
        const std::size_t from = i;
        while (digit(i)) ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (digit(i) && s[i] == '0') ++i;
    else if (!run()) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!run()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!run()) return false;
    }
    return i == s.size();
}

// A spreadsheet takes a cell that starts with one of these as a formula; a
// leading ' makes it text again. A number is left as it is, the minus of a
// negative one included.
std::string neutralised(const std::string& field) {
    if (field.empty() || std::string("=+-@\t\r").find(field[0]) == std::string::npos ||
        is_number(field))
        return field;
    return "'" + field;
}

std::string quoted(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

}  // namespace

std::string csv_row(const std::vector<std::string>& fields) {
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) row += ',';
        row += quoted(neutralised(fields[i]));
    }
    return row + "\r\n";
}

std::string csv_field(const Json::Value* value) {
    if (!value || value->isNull()) return "";
    if (value->isString()) return value->asString();
    return compact_json(*value);
}

}  // namespace ktx6out
