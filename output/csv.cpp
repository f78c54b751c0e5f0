#include "output/csv.h"

#include "output/envelope.h"

namespace ktx6out {

namespace {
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
        row += quoted(fields[i]);
    }
    return row + "\r\n";
}

std::string csv_field(const Json::Value* value) {
    if (!value || value->isNull()) return "";
    if (value->isString()) return value->asString();
    return compact_json(*value);
}

}  // namespace ktx6out
