// InitSetting with any settings document: the input is parsed as JSON and,
// when it parses, handed to a fresh device. The JSON library's own exceptions
// (a member of a value that is neither an object nor null, asString of an
// array or an object) leave InitSetting by design; anything else that
// escapes, and any difference from the expected mode, record framing or
// threshold listing, is a finding.
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <string>

#include <json/reader.h>

#include "fuzz_common.h"

namespace {

using fuzz::Recorder;
using fuzz::Rig;

constexpr std::uint32_t kDataId = 0xC0DE0107u;

// Where the library answers a member lookup: null has no members, an object
// has its own; any other value has none to ask for, and the library throws.
bool has_members(const Json::Value& v) { return v.isNull() || v.isObject(); }

const Json::Value* member(const Json::Value& v, const char* name) {
    if (!v.isObject() || !v.isMember(name)) return nullptr;
    const Json::Value& m = v[name];
    return m.isNull() ? nullptr : &m;
}

bool throws_as_string(const Json::Value& v) { return v.isArray() || v.isObject(); }

// atoi's number, saturated to int.
int leading_number(const std::string& text) {
    errno = 0;
    const long n = std::strtol(text.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// What InitSetting must do with `settings`, worked out from the document.
struct Expected {
    int mode = 1;
    bool throws = false;
    std::set<std::string> listed;  // rule keys printed, so looked up in the maps
};

Expected expect(const Json::Value& settings) {
    Expected e;
    if (!has_members(settings)) {
        e.throws = true;
        return e;
    }
    const Json::Value* app = member(settings, "appSetting");
    if (app && app->isObject()) {
        if (const Json::Value* mode = member(*app, "b_mode")) {
            if (throws_as_string(*mode)) {
                e.throws = true;
                return e;
            }
            e.mode = leading_number(mode->asString());
        }
    }
    if (e.mode != 3) return e;
    const Json::Value* rules = member(settings, "thresholdSetting");
    if (!rules) return e;
    if (!rules->isObject()) {  // no member names to list
        e.throws = true;
        return e;
    }
    for (auto it = rules->begin(); it != rules->end(); ++it) {
        if (!it->isObject()) continue;
        for (const char* field : {"NMAlarmID", "ID", "SignalNumber"}) {
            const Json::Value* v = member(*it, field);
            if (v && throws_as_string(*v)) {
                e.throws = true;
                return e;
            }
        }
        e.listed.insert(it.name());
    }
    return e;
}

template <typename Map>
void check_listed(const Map& map, const std::set<std::string>& listed) {
    FUZZ_CHECK(map.size() == listed.size());
    for (const auto& entry : map) {
        FUZZ_CHECK(listed.count(entry.first) == 1);
        FUZZ_CHECK(entry.second == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Json::CharReaderBuilder builder;
    builder["allowSpecialFloats"] = true;  // NaN and Infinity reach the device too
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value settings;
    const char* text = reinterpret_cast<const char*>(bytes);
    try {
        if (!reader->parse(text, text + size, &settings, nullptr)) return 0;
    } catch (const Json::Exception&) {
        return 0;  // the reader's own nesting limit
    }

    const Expected want = expect(settings);
    static Rig rig;
    const fuzz::Fresh fresh(rig);
    standin::Access::data_id(rig.dev()) = kDataId;
    bool threw = false;
    int result = 0;
    try {
        result = rig.dev().InitSetting(settings);
    } catch (const Json::Exception&) {
        threw = true;
    }

    FUZZ_CHECK(threw == want.throws);
    std::uint32_t id;
    std::memcpy(&id, rig.dev().record(), sizeof id);
    FUZZ_CHECK(id == kDataId);
    FUZZ_CHECK(rig.dev().b_mode() == want.mode);
    // The framework's InitSetting runs last, and only when nothing threw.
    const std::vector<Recorder::Call>& calls = rig.rec.recorded();
    if (threw) {
        FUZZ_CHECK(calls.empty());
    } else {
        FUZZ_CHECK(result == rig.rec.init_setting_result);
        FUZZ_CHECK(calls.size() == 1 && calls[0].kind == Recorder::InitSetting);
        check_listed(standin::Access::threshold_levels(rig.dev()), want.listed);
        check_listed(standin::Access::threshold_values(rig.dev()), want.listed);
    }
    return 0;
}
