/*
 * Splits a request target into a decoded path and a list of query parameters, and reads the unit
 * number from them. parse_target() cuts at the separators before decoding each piece, so an
 * encoded "&" or "=" stays part of its key or value. A bad escape anywhere rejects the whole
 * target, and `out` may then be partly filled.
 */
#include "web/query.h"

#include <algorithm>

namespace web {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decode(std::string_view in, bool plus_is_space, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            const int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
            // A cut-off or non-hex escape such as "%4" or "%zz" fails; "%41" gives 4 * 16 + 1 =
            // 65, the letter A.
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += plus_is_space && c == '+' ? ' ' : c;
        }
    }
    return true;
}

}  // namespace

// The first of several equal keys wins. The pointer is valid only while `params` is unchanged.
const std::string* Target::param(std::string_view key) const {
    for (const auto& [k, v] : params)
        if (k == key) return &v;
    return nullptr;
}

bool parse_target(std::string_view target, Target& out) {
    out = Target{};
    const auto q = target.find('?');
    if (!decode(target.substr(0, q), false, out.path)) return false;
    if (out.path.empty() || out.path.front() != '/') return false;
    if (q == std::string_view::npos) return true;
    std::string_view query = target.substr(q + 1);
    out.query_bytes = query.size();
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Skips the gap in "a=1&&b=2". A key without "=" gets an empty value, and "a=b=c" gives
        // "b=c", as only the first "=" splits.
        if (item.empty()) continue;
        const auto eq = item.find('=');
        std::string key, value;
        if (!decode(item.substr(0, eq), true, key)) return false;
        if (eq != std::string_view::npos && !decode(item.substr(eq + 1), true, value)) return false;
        out.params.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

// True for empty text, so parse_unit() tests for that separately.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// With no unit given, `unit` is left untouched, so the caller must set its default beforehand.
bool parse_unit(const Target& req, int& unit) {
    const std::string* given = req.param("unit");
    if (!given) return true;  // the first unit
    const std::string& t = *given;
    // A site names its cabinets by their data ids, which an int holds.
    if (t.empty() || t.size() > 10 || !all_digits(t)) return false;
    // At most ten digits reach this point, so stoll can't overflow; the next test keeps the value
    // within an int.
    const long long n = std::stoll(t);
    if (n > 2147483647) return false;
    unit = static_cast<int>(n);
    return true;
}

}  // namespace web
