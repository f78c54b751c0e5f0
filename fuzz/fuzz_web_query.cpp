// The web view's request target, any bytes: web::parse_target decodes the
// path and the query, and refuses a malformed escape or a path that is not
// absolute. What it accepts is written out again with every byte escaped that
// could mean something in a target; that text must read back to the same
// path and parameters. The connection's own bounds (head, headers, target
// length) live in the server's session on a socket and are not reached here.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "web/query.h"

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every '%' starts two hex digits. An escape's digits are never '%', '&',
// '=' or '?', so this holds for the whole target exactly when it holds for
// each part the parser splits it into.
bool escapes_well_formed(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] == '%' && !(i + 2 < t.size() && is_hex(t[i + 1]) && is_hex(t[i + 2])))
            return false;
    return true;
}

// The first byte of the decoded path, or -1 when the path is empty.
int first_path_byte(std::string_view t) {
    if (t.empty() || t[0] == '?') return -1;
    if (t[0] != '%') return static_cast<unsigned char>(t[0]);
    return static_cast<int>(std::strtol(std::string(t.substr(1, 2)).c_str(), nullptr, 16));
}

void escape(std::string& out, std::string_view in, bool query) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                           b == '~' || (!query && b == '/');
        if (plain) {
            out += c;
        } else if (query && b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
}

std::string write_target(const web::Target& t) {
    std::string out;
    escape(out, t.path, false);
    if (t.params.empty()) return out;
    out += '?';
    for (std::size_t i = 0; i < t.params.size(); ++i) {
        if (i) out += '&';
        escape(out, t.params[i].first, true);
        out += '=';
        escape(out, t.params[i].second, true);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    web::Target t;
    const bool ok = web::parse_target(text, t);
    FUZZ_CHECK(ok == (escapes_well_formed(text) && first_path_byte(text) == '/'));
    if (!ok) return 0;

    const std::size_t q = text.find('?');
    FUZZ_CHECK(t.query_bytes == (q == std::string_view::npos ? 0 : size - q - 1));
    // Decoding never makes a text longer.
    std::size_t decoded = t.path.size();
    for (const auto& [key, value] : t.params) decoded += key.size() + value.size();
    FUZZ_CHECK(decoded <= size);
    // The first value given for a key is the one read.
    for (std::size_t i = 0; i < t.params.size(); ++i) {
        std::size_t first = 0;
        while (t.params[first].first != t.params[i].first) ++first;
        FUZZ_CHECK(t.param(t.params[i].first) == &t.params[first].second);
    }

    const std::string again = write_target(t);
    web::Target back;
    FUZZ_CHECK(web::parse_target(again, back));
    FUZZ_CHECK(back.path == t.path);
    FUZZ_CHECK(back.params == t.params);
    return 0;
}
