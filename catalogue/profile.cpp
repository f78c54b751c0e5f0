#include "catalogue/profile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

namespace catalogue {

namespace {

constexpr std::size_t kMaxProfileBytes = 1024 * 1024;

struct Row {
    std::string pattern;
    std::optional<double> scale, resolution;
    std::optional<std::string> unit;
};

struct Profile {
    std::vector<Row> rows;
    std::map<int, std::string> bits;  // state word bit -> its name
};

Profile& loaded() {
    static Profile p;
    return p;
}

std::atomic<unsigned> generation{0};

// One part of a pattern between dots against one of an id: '*' stands for
// any run of its characters. Only the last '*' is gone back to, so that a
// pattern of many '*'s costs its length times the part's, not the number of
// ways to split the part among them.
bool part_matches(const std::string& pattern, std::size_t p, std::size_t p_end,
                  const std::string& id, std::size_t s, std::size_t s_end) {
    std::size_t star = std::string::npos, mark = s;
    while (s < s_end) {
        if (p < p_end && pattern[p] == '*') {
            star = p++;
            mark = s;
        } else if (p < p_end && pattern[p] == id[s]) {
            ++p;
            ++s;
        } else if (star != std::string::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < p_end && pattern[p] == '*') ++p;
    return p == p_end;
}

// '*' matches a run of letters, digits and '_' (never a dot): part by part,
// the whole of both texts (a NUL in a key is no end to it).
bool matches(const std::string& pattern, const std::string& id) {
    std::size_t p = 0, s = 0;
    for (;;) {
        const std::size_t p_dot = pattern.find('.', p), s_dot = id.find('.', s);
        const std::size_t p_end = p_dot == std::string::npos ? pattern.size() : p_dot;
        const std::size_t s_end = s_dot == std::string::npos ? id.size() : s_dot;
        if (!part_matches(pattern, p, p_end, id, s, s_end)) return false;
        if (p_dot == std::string::npos || s_dot == std::string::npos)
            return p_dot == std::string::npos && s_dot == std::string::npos;
        p = p_dot + 1;
        s = s_dot + 1;
    }
}

struct Reader {
    const std::string& path;
    const std::string& text;
    std::string& error;

    int line_of(const Json::Value& v) const {
        const auto at = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, v.getOffsetStart()));
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + std::min(at, text.size()), '\n'));
    }
    bool fail(const Json::Value& where, const std::string& key, const std::string& why) const {
        error = path + ":" + std::to_string(line_of(where)) + ": " + key + ": " + why;
        return false;
    }
    bool positive(const Json::Value& v, const std::string& key, std::optional<double>& out) const {
        if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() <= 0)
            return fail(v, key, "expected a number greater than 0");
        out = v.asDouble();
        return true;
    }
};

bool read_row(const Reader& r, const std::string& pattern, const Json::Value& v,
              const std::vector<std::string>& ids, Row& row) {
    if (!v.isObject()) return r.fail(v, pattern, "expected an object of scale, resolution, unit");
    if (std::none_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return matches(pattern, id); }))
        return r.fail(v, pattern, "matches no signal id (docs/signals.md lists them)");
    row.pattern = pattern;
    for (const std::string& key : v.getMemberNames()) {
        const Json::Value& x = v[key];
        const std::string where = pattern + "." + key;
        if (key == "scale") {
            if (!r.positive(x, where, row.scale)) return false;
        } else if (key == "resolution") {
            if (!r.positive(x, where, row.resolution)) return false;
        } else if (key == "unit") {
            if (!x.isString()) return r.fail(x, where, "expected a text");
            row.unit = x.asString();
        } else {
            return r.fail(x, where, "not a key of a row (scale, resolution, unit)");
        }
    }
    return true;
}

bool read_bits(const Reader& r, const Json::Value& v, std::map<int, std::string>& bits) {
    if (!v.isObject()) return r.fail(v, "state_bits", "expected an object of bit numbers");
    for (const std::string& key : v.getMemberNames()) {
        const Json::Value& x = v[key];
        char* end = nullptr;
        errno = 0;
        const long bit = std::strtol(key.c_str(), &end, 10);
        if (key.empty() || end != key.c_str() + key.size() || errno || bit < 0 || bit > 15)
            return r.fail(x, "state_bits." + key, "expected a bit number 0-15");
        if (!x.isString() || x.asString().empty())
            return r.fail(x, "state_bits." + key, "expected the bit's name");
        bits[static_cast<int>(bit)] = x.asString();
    }
    return true;
}

bool read_text(const std::string& path, std::string& text, std::string& error) {
    // The file's descriptor, not a stream: a stream's buffer and locale cost
    // more than reading a profile of a few hundred bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read unit profile " + path + ": " + std::strerror(errno);
        return false;
    }
    // A piece at a time up to one byte past the bound: a file of a few
    // hundred bytes does not fill a buffer of the whole bound first. A read
    // that fails (a directory) ends the text, as the end of the file does.
    char piece[16 * 1024];
    while (text.size() <= kMaxProfileBytes) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > kMaxProfileBytes) {
        error = "unit profile " + path + ": larger than 1 MiB";
        return false;
    }
    return true;
}

// Strict JSON; made once, since its settings are a tree of their own.
const Json::CharReaderBuilder& strict_builder() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        return b;
    }();
    return builder;
}

}  // namespace

bool load_profile(const std::string& path, const std::vector<std::string>& names,
                  std::string& error) {
    std::string text;
    if (!read_text(path, text, error)) return false;
    const std::unique_ptr<Json::CharReader> parser(strict_builder().newCharReader());
    Json::Value doc;
    std::string why;
    if (!parser->parse(text.data(), text.data() + text.size(), &doc, &why)) {
        // "* Line 3, Column 5\n  Missing ',' ..." as one line.
        std::replace(why.begin(), why.end(), '\n', ' ');
        error = "unit profile " + path + " is not valid JSON: " + why;
        while (!error.empty() && error.back() == ' ') error.pop_back();
        return false;
    }
    const Reader r{path, text, error};
    if (!doc.isObject()) return r.fail(doc, "(top)", "expected an object");
    std::vector<std::string> ids;
    for (const auto& n : names) {
        Signal s;
        if (describe(n, s) && !s.id.empty()) ids.push_back(s.id);
    }
    Profile p;
    for (const std::string& key : doc.getMemberNames()) {
        const Json::Value& v = doc[key];
        if (key == "signals") {
            if (!v.isObject()) return r.fail(v, key, "expected an object of rows by signal id");
            for (const std::string& pattern : v.getMemberNames()) {
                Row row;
                if (!read_row(r, pattern, v[pattern], ids, row)) return false;
                p.rows.push_back(std::move(row));
            }
        } else if (key == "state_bits") {
            if (!read_bits(r, v, p.bits)) return false;
        } else {
            return r.fail(v, key, "not a key of a unit profile (signals, state_bits)");
        }
    }
    loaded() = std::move(p);
    generation.fetch_add(1);
    return true;
}

unsigned profile_generation() { return generation.load(); }

void apply_profile(Signal& s) {
    for (const Row& row : loaded().rows) {
        if (s.id.empty() || !matches(row.pattern, s.id)) continue;
        if (row.scale) {
            s.prom_scale *= *row.scale / s.scale;
            s.scale = *row.scale;
        }
        if (row.resolution) s.resolution = *row.resolution;
        if (row.unit) s.unit = *row.unit;
    }
}

std::vector<std::string> state_bit_names(unsigned word) {
    std::vector<std::string> out;
    for (const auto& [bit, name] : loaded().bits)
        if (word & (1u << bit)) out.push_back("bit " + std::to_string(bit) + ": " + name);
    return out;
}

}  // namespace catalogue
