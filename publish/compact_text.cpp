#include "publish/compact_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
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

// As the writer's valueToString(double): "%.17g" (or `digits`), a point for a comma
// (a locale's), ".0" when that leaves neither a point nor an exponent, and
// its stand-ins for the values JSON cannot write. snprintf, not to_chars:
// the double overload of to_chars would raise the libstdc++ the plug-in
// needs from GLIBCXX_3.4.21 to 3.4.29, past what gateways have.
void append_real(double v, int digits, std::string& out) {
    if (!std::isfinite(v)) {
        out += std::isnan(v) ? "null" : v < 0 ? "-1e+9999" : "1e+9999";
        return;
    }
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {  // never: 24 at most
        out += Json::valueToString(v, static_cast<unsigned>(digits));
        return;
    }
    char* const end = buf + n;
    std::replace(buf, end, ',', '.');
    out.append(buf, end);
    if (!std::memchr(buf, '.', n) && !std::memchr(buf, 'e', n)) out += ".0";
}

// The code point of the UTF-8 sequence at `s`, as the writer decodes it:
// U+FFFD for a sequence cut short, overlong or a surrogate; `s` is left on
// the sequence's last byte.
unsigned codepoint_at(const char*& s, const char* end) {
    constexpr unsigned kReplacement = 0xFFFD;
    const unsigned first = static_cast<unsigned char>(*s);
    auto next = [&](int i) { return static_cast<unsigned>(s[i]) & 0x3F; };
    if (first < 0x80) return first;
    if (first < 0xE0) {
        if (end - s < 2) return kReplacement;
        const unsigned cp = ((first & 0x1F) << 6) | next(1);
        s += 1;
        return cp < 0x80 ? kReplacement : cp;
    }
    if (first < 0xF0) {
        if (end - s < 3) return kReplacement;
        const unsigned cp = ((first & 0x0F) << 12) | (next(1) << 6) | next(2);
        s += 2;
        if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
        return cp < 0x800 ? kReplacement : cp;
    }
    if (first < 0xF8) {
        if (end - s < 4) return kReplacement;
        const unsigned cp = ((first & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
        s += 3;
        return cp < 0x10000 ? kReplacement : cp;
    }
    return kReplacement;
}

void append_escape(unsigned unit, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(text, sizeof text);
}

// The writer's quoting, written into `out` instead of a string of its own
// for each name (an allocation each): ASCII as it is but for the escapes,
// everything else as \u escapes of UTF-16 units, or with `utf8` as it is.
void append_quoted(const char* begin, const char* end, bool utf8, std::string& out) {
    out += '"';
    for (const char* c = begin; c != end; ++c) {
        if (utf8 && static_cast<unsigned char>(*c) >= 0x80) {
            out += *c;
            continue;
        }
        switch (*c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            unsigned cp = codepoint_at(c, end);
            if (cp < 0x20) {
                append_escape(cp, out);
            } else if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x10000) {
                append_escape(cp, out);
            } else {
                cp -= 0x10000;
                append_escape(0xD800 + ((cp >> 10) & 0x3FF), out);
                append_escape(0xDC00 + (cp & 0x3FF), out);
            }
        }
        }
    }
    out += '"';
}

}  // namespace

void append_compact(const Json::Value& value, std::string& out, const CompactStyle& style) {
    switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: append_integer(value.asLargestInt(), out); break;
    case Json::uintValue: append_integer(value.asLargestUInt(), out); break;
    case Json::realValue: append_real(value.asDouble(), style.digits, out); break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end)) append_quoted(begin, end, style.utf8, out);
        break;
    }
    case Json::arrayValue: {
        out += '[';
        const Json::ArrayIndex size = value.size();
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            if (i) out += ',';
            append_compact(value[i], out, style);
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
            append_quoted(name, end, style.utf8, out);
            out += ':';
            append_compact(*it, out, style);
        }
        out += '}';
        break;
    }
    }
}

std::string compact_text(const Json::Value& value, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint);
    append_compact(value, out);
    out += '\n';
    return out;
}

}  // namespace ktx6
