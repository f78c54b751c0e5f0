#include "publish/compact_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <json/writer.h>

namespace ktx6 {

namespace {

template <typename Int>
void append_integer(Int v, std::string& out) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// As the writer's valueToString(double): 17 significant digits as "%.17g"
// gives them, ".0" when that leaves neither a point nor an exponent, and
// its stand-ins for the values JSON cannot write.
void append_real(double v, std::string& out) {
    if (!std::isfinite(v)) {
        out += std::isnan(v) ? "null" : v < 0 ? "-1e+9999" : "1e+9999";
        return;
    }
    char buf[40];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17).ptr;
    const std::size_t n = static_cast<std::size_t>(end - buf);
    out.append(buf, n);
    if (!std::memchr(buf, '.', n) && !std::memchr(buf, 'e', n)) out += ".0";
}

// The writer's own quoting; its public form takes a C string, so a text with
// a NUL inside goes through the writer whole.
void append_quoted(const char* begin, const char* end, std::string& out) {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (!std::memchr(begin, '\0', n)) {
        out += Json::valueToQuotedString(begin);
        return;
    }
    std::string text = Json::FastWriter().write(Json::Value(begin, end));
    text.pop_back();  // its newline
    out += text;
}

}  // namespace

void append_compact(const Json::Value& value, std::string& out) {
    switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: append_integer(value.asLargestInt(), out); break;
    case Json::uintValue: append_integer(value.asLargestUInt(), out); break;
    case Json::realValue: append_real(value.asDouble(), out); break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end)) append_quoted(begin, end, out);
        break;
    }
    case Json::arrayValue: {
        out += '[';
        const Json::ArrayIndex size = value.size();
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            if (i) out += ',';
            append_compact(value[i], out);
        }
        out += ']';
        break;
    }
    case Json::objectValue: {
        // The members in the order of the tree's map, which is the order of
        // getMemberNames() that the writer walks.
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            append_quoted(name, end, out);
            out += ':';
            append_compact(*it, out);
        }
        out += '}';
        break;
    }
    }
}

std::string compact_text(const Json::Value& value) {
    std::string out;
    append_compact(value, out);
    out += '\n';
    return out;
}

}  // namespace ktx6
