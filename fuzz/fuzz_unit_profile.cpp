// The unit profile (`--units FILE`): any bytes as the file, read by its path
// (a memory file) against a dozen names the plug-in publishes, of different
// quantities, feeds and circuits, both sides, as the runner passes them all.
// A model of the rows says what the catalogue must give after a profile is
// taken: for every signal, the default description with the scale,
// resolution and unit of each row whose pattern matches its id, in the
// order of the rows, the last one winning; the named bits of a state word.
// A profile that is refused names the file, and changes nothing.
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>

#include "catalogue/catalogue.h"
#include "catalogue/profile.h"
#include "fuzz_common.h"
#include "fuzz_file.h"

namespace {

using catalogue::Signal;

// The scalar members of a snapshot: what the runner checks a profile against.
std::vector<std::string> published_names() {
    fuzz::Rig rig;
    std::vector<unsigned char> record(ktx6::kRecordSize, 0);
    FUZZ_CHECK(rig.dev().LoadFromCache(record.data(), static_cast<int>(record.size())) == 1);
    const Json::Value* tree = nullptr;
    int written = 0;
    FUZZ_CHECK(rig.dev().DeviceIoControl(803, nullptr, 0, &tree, sizeof tree, written) == 0);
    std::vector<std::string> names;
    for (const std::string& name : tree->getMemberNames())
        if (!(*tree)[name].isObject()) names.push_back(name);
    FUZZ_CHECK(names.size() > 800);
    // Signals of different quantities, of feeds and of circuits, four of side
    // A and two of side B each: the reader describes every name it is given,
    // and all 900 would make an input cost milliseconds.
    std::set<std::string> seen;      // side, feed or circuit, quantity
    std::map<std::string, int> kept;  // side, feed or circuit
    std::vector<std::string> some;
    for (const std::string& name : names) {
        Signal s;
        if (!catalogue::describe(name, s) || s.id.empty()) continue;
        const std::string group = s.side + s.id.substr(0, 4);
        if (!seen.insert(group + s.quantity).second) continue;
        if (++kept[group] > (s.side == "A" ? 4 : 2)) continue;
        some.push_back(name);
        if (std::getenv("KTX6_FUZZ_TRACE")) std::fprintf(stderr, "%s\n", s.id.c_str());
    }
    return some;
}

// A pattern's match, by parts between dots: a part of the pattern matches a
// part of the id when each '*' stands for any run of its characters.
bool part_matches(const std::string& p, const std::string& s) {
    // reach[j]: the pattern so far matches the first j characters of s.
    std::vector<bool> reach(s.size() + 1, false);
    reach[0] = true;
    for (char c : p) {
        std::vector<bool> next(s.size() + 1, false);
        for (std::size_t j = 0; j <= s.size(); ++j) {
            if (c == '*')
                next[j] = reach[j] || (j > 0 && next[j - 1]);
            else
                next[j] = j > 0 && reach[j - 1] && s[j - 1] == c;
        }
        reach.swap(next);
    }
    return reach[s.size()];
}

std::vector<std::string> parts(const std::string& text) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '.')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool model_matches(const std::string& pattern, const std::string& id) {
    const auto p = parts(pattern), s = parts(id);
    if (p.size() != s.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!part_matches(p[i], s[i])) return false;
    return true;
}

struct Expected {
    std::vector<std::string> names;
    std::vector<Signal> defaults;  // describe() under the default profile
};

// What a profile changes of a description.
struct Units {
    std::string unit;
    double scale, resolution, prom_scale;
    explicit Units(const Signal& s)
        : unit(s.unit), scale(s.scale), resolution(s.resolution), prom_scale(s.prom_scale) {}
    bool operator==(const Units& o) const {
        return unit == o.unit && scale == o.scale && resolution == o.resolution &&
               prom_scale == o.prom_scale;
    }
};

// What the model gives a signal under the rows of `doc`.
Units modelled(const Signal& d, const Json::Value& rows) {
    Units u(d);
    for (const std::string& pattern : rows.getMemberNames()) {
        if (!model_matches(pattern, d.id)) continue;
        const Json::Value& row = rows[pattern];
        if (row.isMember("scale")) {
            u.prom_scale *= row["scale"].asDouble() / u.scale;
            u.scale = row["scale"].asDouble();
        }
        if (row.isMember("resolution")) u.resolution = row["resolution"].asDouble();
        if (row.isMember("unit")) u.unit = row["unit"].asString();
    }
    return u;
}

// What the catalogue says now, for every name: describe() is the default
// description with apply_profile(), and the defaults are known. Only the
// fields a profile sets are put back into the copies, so that the strings
// of the others are not made anew for every input.
std::vector<Units> described(const std::vector<Signal>& defaults) {
    static std::vector<Signal> work = defaults;
    std::vector<Units> out;
    out.reserve(defaults.size());
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        Signal& s = work[i];
        s.unit = defaults[i].unit;
        s.scale = defaults[i].scale;
        s.resolution = defaults[i].resolution;
        s.prom_scale = defaults[i].prom_scale;
        catalogue::apply_profile(s);
        FUZZ_CHECK(s.id == defaults[i].id && s.name == defaults[i].name);
        out.emplace_back(s);
    }
    return out;
}

// The input as the profile reader's own settings read it, for the model.
// One reader for the process: a reader keeps nothing of one text for the
// next, and its builder's settings are a tree of their own to make.
std::optional<Json::Value> parsed(const std::uint8_t* bytes, std::size_t size) {
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    Json::Value doc;
    std::string why;
    const char* text = reinterpret_cast<const char*>(bytes);
    if (!reader->parse(text, text + size, &doc, &why)) return std::nullopt;
    return doc;
}

constexpr unsigned kStateWords[] = {0x0000u, 0x0001u, 0x0100u, 0x8000u, 0xffffu};

// The names the state bits of a taken profile give each of kStateWords.
std::vector<std::vector<std::string>> state_bits_of(const Json::Value& doc) {
    std::map<int, std::string> bits;
    if (doc.isMember("state_bits"))
        for (const std::string& key : doc["state_bits"].getMemberNames())
            bits[std::stoi(key)] = doc["state_bits"][key].asString();
    std::vector<std::vector<std::string>> out;
    for (unsigned word : kStateWords) {
        std::vector<std::string>& want = out.emplace_back();
        for (const auto& [bit, name] : bits)
            if (word & (1u << bit)) want.push_back("bit " + std::to_string(bit) + ": " + name);
    }
    return out;
}

void check_state_bits(const std::vector<std::vector<std::string>>& want) {
    for (std::size_t i = 0; i < want.size(); ++i)
        FUZZ_CHECK(catalogue::state_bit_names(kStateWords[i]) == want[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const Expected expected = [] {
        Expected e;
        e.names = published_names();
        e.defaults.resize(e.names.size());
        for (std::size_t i = 0; i < e.names.size(); ++i)
            FUZZ_CHECK(catalogue::describe(e.names[i], e.defaults[i]));
        return e;
    }();
    static fuzz::ScratchFile file("unit-profile");
    static std::vector<Units> before = described(expected.defaults);  // the profile in force
    // The state bits' names of the profile in force, made when it is taken.
    static std::vector<std::vector<std::string>> in_force = state_bits_of(Json::objectValue);

    file.write(bytes, size);
    std::string error;
    const bool ok = catalogue::load_profile(file.path(), expected.names, error);
    const std::vector<Units> now = described(expected.defaults);
    if (!ok) {
        FUZZ_CHECK(error.find(file.path()) != std::string::npos);
        for (std::size_t i = 0; i < now.size(); ++i) FUZZ_CHECK(now[i] == before[i]);
        check_state_bits(in_force);
        return 0;
    }
    // Taken: an object of the two known keys, each an object, whose rows
    // the model applies to the default descriptions.
    const std::optional<Json::Value> doc = parsed(bytes, size);
    FUZZ_CHECK(doc && doc->isObject());
    for (const std::string& key : doc->getMemberNames())
        FUZZ_CHECK((key == "signals" || key == "state_bits") && (*doc)[key].isObject());
    const Json::Value rows = doc->isMember("signals") ? (*doc)["signals"] : Json::objectValue;
    for (const std::string& pattern : rows.getMemberNames()) {
        bool any = false;
        for (const Signal& d : expected.defaults) any = any || model_matches(pattern, d.id);
        FUZZ_CHECK(any);
        for (const std::string& key : rows[pattern].getMemberNames()) {
            const Json::Value& v = rows[pattern][key];
            if (key == "unit") {
                FUZZ_CHECK(v.isString());
            } else {
                FUZZ_CHECK(key == "scale" || key == "resolution");
                FUZZ_CHECK(v.isNumeric() && std::isfinite(v.asDouble()) && v.asDouble() > 0);
            }
        }
    }
    for (std::size_t i = 0; i < now.size(); ++i)
        FUZZ_CHECK(now[i] == modelled(expected.defaults[i], rows));
    before = now;
    in_force = state_bits_of(*doc);
    check_state_bits(in_force);
    return 0;
}
